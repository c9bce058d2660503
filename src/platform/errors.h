// Classes of failed system calls, so that code outside platform/ reacts to
// what went wrong without comparing errno values. The predicates read the
// base::SystemError values the platform functions return.
//
// isNotFound, isExists and isPathMissing look at the first system error in
// err's tree (base::errnoOf), the one the failed call itself gave. The other
// classes look through the whole tree, every member of a join included,
// since they also judge the outcome of a whole run of steps (an install
// attempt).
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// ---- files -----------------------------------------------------------------

bool isNotFound(const base::Error& err);  // ENOENT
bool isExists(const base::Error& err);    // EEXIST
// The path does not lead to anything: a missing component, or a file
// standing where a folder should be (ENOENT, ENOTDIR).
bool isPathMissing(const base::Error& err);

// lockFile found the byte-range lock held by another open file description
// (EAGAIN, or EACCES on systems that report it so).
bool isWouldBlock(const base::Error& err);
// A file busy in another process (EBUSY, ETXTBSY), or a held lock.
bool isFileInUse(const base::Error& err);
// The call was refused for lack of rights (EACCES, EPERM). A held lock,
// which fcntl may also report as EACCES, is in use, not denied.
bool isPermissionDenied(const base::Error& err);

// Errors for paths refused before any call is made, read as the system's
// own: "<op> <path>: Invalid argument" and "<op> <path>: Is a directory".
base::Error invalidPathError(std::string op, std::string path);
base::Error folderPathError(std::string op, std::string path);

// ---- sockets ---------------------------------------------------------------

// A socket errno meaning the connection could not be made or was lost:
// refused, reset, aborted, host or network down or unreachable, timed out.
bool isConnectionLostErrno(int errnum);
// A socket errno meaning the peer did not answer in time (ETIMEDOUT).
bool isTimedOutErrno(int errnum);

// What a failed accept says about its listener.
enum class AcceptErrno {
  // Only the pending connection failed, or the call was interrupted: the
  // next accept may succeed at once (ECONNABORTED, EINTR, EAGAIN, EPERM, and
  // the network errors Linux hands on from the new connection).
  retry,
  // The process or the system ran out of descriptors or kernel memory
  // (EMFILE, ENFILE, ENOBUFS, ENOMEM): worth trying again after a pause.
  exhausted,
  // The listener is closed or unusable (EBADF, ENOTSOCK, EINVAL, and
  // ECANCELED for an accept that closing the listener ended).
  closed,
  other,
};
AcceptErrno acceptErrnoClass(int errnum);

}  // namespace platform
