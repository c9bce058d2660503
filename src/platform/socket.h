// The socket calls the network layer makes beside its I/O library.
#pragma once

namespace platform {

// For a connected socket descriptor: true when nothing waits to be read and
// the peer has not closed its end, told by a peek that never waits or
// consumes a byte. False for a socket that is closed, readable or failed.
bool socketQuiet(int socket);

}  // namespace platform
