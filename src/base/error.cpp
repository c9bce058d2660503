/*
 * Builds the nodes behind Error and searches the trees they form. A wrapping or joined node holds
 * references to its causes and hands them out through causes(), which is how is() and findImpl()
 * walk depth first from the outer error inwards. is() compares node identity, while findImpl()
 * asks a caller's match function, which is how errnoOf() finds a SystemError below any wrapping.
 */
#include "base/error.h"

#include <cstring>

namespace base {

std::vector<Error> ErrorImpl::causes() const { return {}; }

namespace {

class PlainError : public ErrorImpl {
 public:
  explicit PlainError(std::string m) : message_(std::move(m)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError : public ErrorImpl {
 public:
  WrappedError(std::string m, Error cause) : message_(std::move(m)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  std::vector<Error> causes() const override { return {cause_}; }

 private:
  std::string message_;
  Error cause_;
};

class JoinedError : public ErrorImpl {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override {
    std::string out;
    for (const Error& e : errs_) {
      // Tests the text so far, not the position, so leading members with empty messages add no
      // blank lines.
      if (!out.empty()) out += '\n';
      out += e.message();
    }
    return out;
  }
  std::vector<Error> causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error newError(std::string message) { return Error::make<PlainError>(std::move(message)); }

Error wrap(Error cause, std::string_view prefix) {
  if (!cause) return {};
  // The text is built before the next line moves cause away.
  std::string text = fmt::format("{}: {}", prefix, cause.message());
  return Error::make<WrappedError>(std::move(text), std::move(cause));
}

Error withCause(std::string message, Error cause) {
  // Unlike wrap(), a null cause still gives an error here, only one without causes.
  if (!cause) return newError(std::move(message));
  return Error::make<WrappedError>(std::move(message), std::move(cause));
}

Error join(std::vector<Error> errors) {
  // Nulls go first, so the size checks below count real errors only.
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  return Error::make<JoinedError>(std::move(errors));
}

namespace detail {
const ErrorImpl* findImpl(const Error& err, bool (*match)(const ErrorImpl*)) {
  if (!err) return nullptr;
  if (match(err.impl())) return err.impl();
  for (const Error& c : err.impl()->causes()) {
    if (const ErrorImpl* found = findImpl(c, match)) return found;
  }
  return nullptr;
}
}  // namespace detail

bool is(const Error& err, const Error& target) {
  // Two null errors match each other; a null and a real one do not.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const Error& c : err.impl()->causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

std::string SystemError::message() const {
  char buf[256];
  // Relies on the GNU strerror_r, which returns the text and may leave buf unused.
  const char* text = strerror_r(errnum_, buf, sizeof buf);
  if (path_.empty()) return fmt::format("{}: {}", op_, text);
  return fmt::format("{} {}: {}", op_, path_, text);
}

Error sysError(std::string op, std::string path, int errnum) {
  return Error::make<SystemError>(std::move(op), std::move(path), errnum);
}

int errnoOf(const Error& err) {
  const SystemError* s = as<SystemError>(err);
  return s ? s->errnum() : 0;
}

}  // namespace base
