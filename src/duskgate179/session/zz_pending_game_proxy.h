// TEMPORARY, until the relay arrives: what the stand-in relay below was
// asked to do, so sign-in's tests can see it started and stopped.
#pragma once

namespace duskgate {

// Relays started and stop functions run since the process began.
int pendingGameProxyStarts();
int pendingGameProxyStops();

}  // namespace duskgate
