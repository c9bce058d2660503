// Error values: a message with an optional cause chain, found by identity
// (sentinels) or by type. No exception crosses a module boundary; functions
// that can fail return base::Error (empty when all went well) or
// base::Result<T>.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error;

// The shared, immutable node behind an Error. Typed errors derive from it.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The full text shown for this error, causes included where they belong.
  virtual std::string message() const = 0;
  // The errors this one wraps (one for a wrapper, several for a join).
  virtual std::vector<Error> causes() const;
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Empty for no error.
  std::string message() const { return impl_ ? impl_->message() : std::string(); }
  const ErrorImpl* impl() const { return impl_.get(); }
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

  // Builds a typed error: Error::make<ChunkDownloadError>(args...).
  template <class T, class... Args>
  static Error make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with a fixed text. Define sentinels once at namespace scope
// (inline const Error ErrX = newError("...")) and compare them with is().
Error newError(std::string message);

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return newError(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: <cause text>", with the cause kept reachable for is() and as().
// A null cause gives a null error.
Error wrap(Error cause, std::string_view prefix);
// An error whose whole text is `message` and whose cause is `cause`; for
// texts that place or omit the cause themselves.
Error withCause(std::string message, Error cause);

// All non-null members, printed one message a line; null when none is set,
// the member itself when only one is.
Error join(std::vector<Error> errors);

// True when err or any error in its cause tree is target (by identity).
bool is(const Error& err, const Error& target);

// The first error of type T in err's cause tree (err included), or nullptr.
// The pointer lives as long as err.
template <class T>
const T* as(const Error& err);

// A failed system call: "<op> <path>: <strerror>" (path left out when
// empty). Carries op, path and errno.
class SystemError : public ErrorImpl {
 public:
  SystemError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  std::string message() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

Error sysError(std::string op, std::string path, int errnum);
// errno of the first SystemError in err's tree, else 0.
int errnoOf(const Error& err);

namespace detail {
const ErrorImpl* findImpl(const Error& err, bool (*match)(const ErrorImpl*));
}

// True when err or any error in its cause tree satisfies pred, which is
// called with each const ErrorImpl& in depth-first order until one matches.
template <class Pred>
bool anyOf(const Error& err, Pred&& pred) {
  if (!err) return false;
  if (pred(*err.impl())) return true;
  for (const Error& c : err.impl()->causes()) {
    if (anyOf(c, pred)) return true;
  }
  return false;
}

// True when err's tree holds a T for which pred(const T&) holds.
template <class T, class Pred>
bool anyOfType(const Error& err, Pred&& pred) {
  return anyOf(err, [&](const ErrorImpl& e) {
    const T* t = dynamic_cast<const T*>(&e);
    return t != nullptr && pred(*t);
  });
}

template <class T>
const T* as(const Error& err) {
  const ErrorImpl* found = detail::findImpl(
      err, [](const ErrorImpl* e) { return dynamic_cast<const T*>(e) != nullptr; });
  return static_cast<const T*>(found);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
