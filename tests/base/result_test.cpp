/*
 * Checks Result as a holder of either a value or an Error, using a one-digit parser as the source
 * of both outcomes. The tests read the two sides directly, chain steps with and_then, fall back
 * with value_or, and move values out that can't be copied.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace base {
namespace {

const Error ErrParse = newError("parse failed");

// Both returns convert implicitly to Result. For "7" the value is '7' - '0' = 7; for "x" wrap puts
// the text in front, giving "x: parse failed", while is() still finds ErrParse inside. An empty
// string fails the size test first.
Result<int> parseDigit(const std::string& s) {
  if (s.size() != 1 || s[0] < '0' || s[0] > '9') return wrap(ErrParse, s);
  return s[0] - '0';
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = parseDigit("7");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), 7);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());

  Result<int> bad = parseDigit("x");
  EXPECT_FALSE(bad);
  EXPECT_FALSE(bad.has_value());
  EXPECT_TRUE(is(bad.error(), ErrParse));
  EXPECT_EQ(bad.error().message(), "x: parse failed");
}

TEST(ResultTest, ConvertsFromConstructibleValues) {
  Result<std::string> r = "text";
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4u);
}

TEST(ResultTest, AndThenChainsAndPassesErrorsThrough) {
  auto twice = [](int v) -> Result<std::string> { return std::string(v, '*'); };
  int calls = 0;
  auto counted = [&](int v) -> Result<std::string> {
    ++calls;
    return twice(v);
  };

  Result<std::string> ok = parseDigit("3").and_then(counted);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "***");

  Result<std::string> bad = parseDigit("?").and_then(counted);
  // The one call is from the "3" above, so the failed parse never reached the step.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(is(bad.error(), ErrParse));

  // A failure in the middle of a chain is what comes out at its end.
  Error late = newError("late");
  Result<int> chained = parseDigit("1")
                            .and_then([&](int) -> Result<int> { return late; })
                            .and_then([&](int v) -> Result<int> { return v + ++calls; });
  EXPECT_EQ(chained.error(), late);
  EXPECT_EQ(calls, 1);
}

TEST(ResultTest, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 5);
  // The Result must be an rvalue here, since value() on an lvalue could not hand over a unique_ptr
  // without copying it.
  std::unique_ptr<int> taken = std::move(r).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);

  Result<std::unique_ptr<int>> src = std::make_unique<int>(6);
  Result<int> doubled =
      std::move(src).and_then([](std::unique_ptr<int> p) -> Result<int> { return *p * 2; });
  EXPECT_EQ(doubled.value(), 12);

  Result<std::unique_ptr<int>> failed = ErrParse;
  EXPECT_EQ(std::move(failed).value_or(nullptr), nullptr);
  Result<std::unique_ptr<int>> held = std::make_unique<int>(8);
  EXPECT_EQ(*std::move(held).value_or(nullptr), 8);
}

TEST(ResultTest, ValueOr) {
  EXPECT_EQ(parseDigit("4").value_or(-1), 4);
  EXPECT_EQ(parseDigit("").value_or(-1), -1);
  Result<std::string> none = ErrParse;
  EXPECT_EQ(none.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace base
