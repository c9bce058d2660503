/*
 * Peeks at one byte without waiting; a result of 0 means end of stream, not quiet.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket.h"

namespace platform {

bool socketQuiet(int socket) {
  char c;
  ssize_t r = ::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace platform
