// Messages to the service manager over $NOTIFY_SOCKET (READY=1, STATUS=...).
//
// A few lines of our own rather than libsystemd's sd_notify: the programs are
// cross-built for arm64, and linking libsystemd would need the foreign
// architecture's -dev package on the build host, which must then match the
// host's own libsystemd0 version exactly; the protocol itself is one datagram.
#pragma once

#include <string>

namespace kova {

// Sends `state` ("READY=1", "STATUS=...", lines separated by '\n') to the
// socket named by NOTIFY_SOCKET: a path, or an abstract name written with a
// leading '@'. Without NOTIFY_SOCKET, outside a service manager, does nothing
// and returns false; also false when the message could not be sent, at once
// and without waiting when the manager's queue is full.
bool notifyServiceManager(const std::string& state);

}  // namespace kova
