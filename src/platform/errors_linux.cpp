/*
 * Sorts errno values into classes callers can act on. The predicates for missing and existing
 * paths compare the one value base::errnoOf gives, while those for locked, busy and denied files
 * test system errors throughout the tree. The socket functions take a bare errno instead of an
 * error object.
 */
#include <cerrno>

#include "platform/errors.h"

namespace platform {
namespace {

template <class Match>
bool anySystemError(const base::Error& err, Match match) {
  return base::anyOfType<base::SystemError>(err, match);
}

// lockFile names its operation "lock"; fcntl reports a held OFD lock as
// EAGAIN or, on some systems, EACCES.
bool lockHeld(const base::SystemError& s) {
  // The operation name separates a held lock from a plain refusal: EACCES from "open" does not
  // match here and so counts as denied.
  return s.op() == "lock" && (s.errnum() == EAGAIN || s.errnum() == EACCES);
}

}  // namespace

bool isNotFound(const base::Error& err) { return base::errnoOf(err) == ENOENT; }
bool isExists(const base::Error& err) { return base::errnoOf(err) == EEXIST; }

bool isPathMissing(const base::Error& err) {
  int e = base::errnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

bool isWouldBlock(const base::Error& err) { return anySystemError(err, lockHeld); }

bool isFileInUse(const base::Error& err) {
  return anySystemError(err, [](const base::SystemError& s) {
    return s.errnum() == EBUSY || s.errnum() == ETXTBSY || lockHeld(s);
  });
}

bool isPermissionDenied(const base::Error& err) {
  return anySystemError(err, [](const base::SystemError& s) {
    // Each error is judged by itself, so a join of a "lock" EACCES and an "open" EPERM is both in
    // use and denied.
    return (s.errnum() == EACCES || s.errnum() == EPERM) && !lockHeld(s);
  });
}

base::Error invalidPathError(std::string op, std::string path) {
  return base::sysError(std::move(op), std::move(path), EINVAL);
}

base::Error folderPathError(std::string op, std::string path) {
  return base::sysError(std::move(op), std::move(path), EISDIR);
}

bool isConnectionLostErrno(int errnum) {
  switch (errnum) {
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case ENETUNREACH:
    // Also matched by isTimedOutErrno, so a caller that treats timeouts differently has to test
    // for them first.
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool isTimedOutErrno(int errnum) { return errnum == ETIMEDOUT; }

AcceptErrno acceptErrnoClass(int errnum) {
  switch (errnum) {
    // accept(2) on Linux reports errors of the new connection itself; its
    // manual asks callers to treat those like EAGAIN.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
      return AcceptErrno::retry;
    // Kept apart from retry because accepting again at once would probably fail the same way and
    // spin.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrno::exhausted;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case ECANCELED:
      return AcceptErrno::closed;
    default:
      return AcceptErrno::other;
  }
}

}  // namespace platform
