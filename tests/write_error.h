// SPDX-License-Identifier: Apache-2.0
// The write-error fixture: the service resets the connection while the
// program under test, stopped, cannot go on, and lets it go on only once
// the reset has reached its end of the connection. Its next write then
// fails for certain, whatever the timing.
#pragma once

#include <sys/types.h>

#include <vector>

namespace service {

// The test process's children (the program under test), stopped: each is
// in the stopped state when this returns.
std::vector<pid_t> stopChildren();

// Lets stopped processes go on.
void continueProcesses(const std::vector<pid_t>& stopped);

// The port of the peer of a connected socket, or -1.
int peerPort(int fd);

// Waits until the peer's end of the connection from `port` has seen the
// service's FIN (it is no longer established).
void waitUntilHalfClosed(int port);

// Waits until the peer's end of the connection from `port` is neither
// established nor half closed, that is, until the reset has reached it.
void waitUntilClosed(int port);

}  // namespace service
