/*
 * Pins down how errors behave as values: a null Error stands for success, and others form a tree
 * through their causes. The helpers that add context or combine errors build that tree; is
 * searches it by identity, as by type, and errnoOf for a system error. Message text and tree are
 * checked apart, because an error can hold a cause that its text does not mention.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace base {
namespace {

// Made once at namespace scope, so that the tests all refer to the same object, which is what
// identity needs.
const Error ErrTestSentinel = newError("sentinel");
const Error ErrOther = newError("sentinel");  // same text, different identity

// A caller-defined error type with a field of its own. message() includes the cause's text, but
// the searches depend on causes(): without that override the sentinel inside would be printed yet
// never found.
class ChunkError : public ErrorImpl {
 public:
  ChunkError(std::string digest, Error cause) : digest_(std::move(digest)), cause_(cause) {}
  std::string message() const override { return "chunk " + digest_ + ": " + cause_.message(); }
  std::vector<Error> causes() const override { return {cause_}; }
  const std::string& digest() const { return digest_; }

 private:
  std::string digest_;
  Error cause_;
};

TEST(ErrorTest, NullError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none, Error());
  EXPECT_EQ(none.impl(), nullptr);
  // Wrapping or joining nothing but null stays null, so a caller can add context to a result
  // without first asking whether it failed.
  EXPECT_FALSE(wrap(none, "reading"));
  EXPECT_FALSE(join({none, none}));
  EXPECT_EQ(as<ChunkError>(none), nullptr);
  EXPECT_EQ(errnoOf(none), 0);
  // Null matches null, but neither finds nor is found in a real error.
  EXPECT_TRUE(is(none, Error()));
  EXPECT_FALSE(is(none, ErrTestSentinel));
  EXPECT_FALSE(is(ErrTestSentinel, none));
  EXPECT_EQ(fmt::format("[{}]", none), "[]");
}

TEST(ErrorTest, Texts) {
  struct Case {
    std::string name;
    Error err;
    std::string text;
  };
  // wrap puts its text before the cause's, while withCause shows its own text alone. join skips
  // null members without leaving an empty line, and sysError without a path leaves no stray space
  // before the colon.
  std::vector<Case> cases = {
      {"plain", newError("boom"), "boom"},
      {"errorf", errorf("bad size {} of {}", 3, "a.pak"), "bad size 3 of a.pak"},
      {"wrap", wrap(ErrTestSentinel, "reading manifest"), "reading manifest: sentinel"},
      {"wrap chain", wrap(wrap(ErrTestSentinel, "b"), "a"), "a: b: sentinel"},
      {"withCause", withCause("download failed", ErrTestSentinel), "download failed"},
      {"withCause null", withCause("alone", Error()), "alone"},
      {"join", join({newError("one"), Error(), newError("two")}), "one\ntwo"},
      {"sysError", sysError("open", "/x", ENOENT), "open /x: No such file or directory"},
      {"sysError no path", sysError("fsync", "", EIO), "fsync: Input/output error"},
      {"typed", Error::make<ChunkError>("ab12", newError("short read")), "chunk ab12: short read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

TEST(ErrorTest, IsFindsSentinelsByIdentity) {
  Error typed = Error::make<ChunkError>("ab12", ErrTestSentinel);
  struct Case {
    std::string name;
    Error err;
    bool found;
  };
  // The withCause row finds a cause that the message hides, and the "same text only" row shows
  // that equal text is not a match.
  std::vector<Case> cases = {
      {"itself", ErrTestSentinel, true},
      {"same text only", ErrOther, false},
      {"wrapped twice", wrap(wrap(ErrTestSentinel, "b"), "a"), true},
      {"withCause", withCause("failed", ErrTestSentinel), true},
      {"in join", join({newError("x"), wrap(ErrTestSentinel, "y")}), true},
      {"join of others", join({newError("x"), ErrOther}), false},
      {"wrapped join", wrap(join({newError("x"), ErrTestSentinel}), "all"), true},
      {"through typed", wrap(typed, "install"), true},
      {"unrelated", wrap(newError("x"), "y"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is(c.err, ErrTestSentinel), c.found);
  }
}

TEST(ErrorTest, AsFindsTypedErrors) {
  Error typed = Error::make<ChunkError>("ab12", ErrTestSentinel);
  // The typed error sits below a wrap, inside a join, below another wrap, and is not the first
  // member, so the search has to go on past "other".
  Error chain = wrap(join({newError("other"), wrap(typed, "worker 2")}), "install");
  const ChunkError* found = as<ChunkError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->digest(), "ab12");
  // The same address shows that wrapping shares the error object and that as returns a pointer
  // into the tree, not to a copy.
  EXPECT_EQ(found, typed.impl());
  EXPECT_EQ(as<ChunkError>(wrap(ErrTestSentinel, "x")), nullptr);
  EXPECT_EQ(as<SystemError>(chain), nullptr);
}

TEST(ErrorTest, JoinKeepsOrDropsMembers) {
  EXPECT_FALSE(join({}));
  Error only = newError("only");
  EXPECT_EQ(join({Error(), only, Error()}), only);  // the member itself, not a copy
  Error a = newError("a"), b = newError("b");
  Error both = join({a, b});
  EXPECT_TRUE(is(both, a));
  EXPECT_TRUE(is(both, b));
  // Joining a join reads as one flat list of lines.
  EXPECT_EQ(join({both, newError("c")}).message(), "a\nb\nc");
}

TEST(ErrorTest, SystemErrorCarriesItsParts) {
  Error err = wrap(sysError("open", "/x", ENOENT), "load settings");
  EXPECT_EQ(err.message(), "load settings: open /x: No such file or directory");
  EXPECT_EQ(errnoOf(err), ENOENT);
  const SystemError* sys = as<SystemError>(err);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->op(), "open");
  EXPECT_EQ(sys->path(), "/x");
  // Zero means that no system error is in the tree, the same answer as for a null Error.
  EXPECT_EQ(errnoOf(newError("plain")), 0);
  // The first system error in the tree wins.
  EXPECT_EQ(errnoOf(join({newError("x"), sysError("read", "a", EIO), sysError("b", "", EPERM)})),
            EIO);
}

}  // namespace
}  // namespace base
