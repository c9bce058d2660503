// Result<T>: a value or an Error, shaped like std::expected<T, Error> so it
// can become that type later. Construct from a T or from a non-null Error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "Result<Error> is meaningless");

 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& v)
      : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  // err must be set: a Result holds a value or a real error.
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) { assert(std::get<1>(v_)); }

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; a null Error when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }
  // Moves the value out, so it works for move-only T.
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(*this).value() : T(std::forward<U>(fallback));
  }

  // f(T) must return a Result<U>; an error passes through unchanged.
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const T&>;
    if (!has_value()) return R(error());
    return std::forward<F>(f)(value());
  }
  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    if (!has_value()) return R(error());
    return std::forward<F>(f)(std::move(*this).value());
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
