// Taking the socket path safely. Any local account can create files in /tmp,
// so the path may hold a stale socket, an impostor's socket or something
// else entirely, and a second daemon may be starting at the same time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "common/unique_fd.h"

namespace socket_setup {

// An exclusive lock that only one imu_daemon can hold at a time, in a
// directory only root can write to (so that no other account can take it
// first). Released when the process ends, however it ends.
class InstanceLock {
public:
    static constexpr const char* kDirectory = "/run/imu_daemon";
    static constexpr const char* kPath = "/run/imu_daemon/lock";

    // The lock, or nullptr after a message on standard error when another
    // daemon holds it or it cannot be taken.
    static std::unique_ptr<InstanceLock> acquire();

private:
    explicit InstanceLock(kova::UniqueFd fd) : fd_(std::move(fd)) {}
    kova::UniqueFd fd_;
};

// The file a listening socket was bound to: the daemon removes the path on
// its way out only while it still names this very file.
struct SocketFile {
    bool bound = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// A listening Unix stream socket at `path`, mode 0666, with the system's
// largest listen backlog. It is bound under a temporary name of its own in
// the same directory and moved onto `path` with a single rename, which
// replaces whatever socket, file, FIFO or symbolic link lay there: there is
// no moment at which `path` is free for another account to bind. A directory
// at `path`, which rename cannot replace, is moved aside under a new name
// (contents untouched) and reported on standard error; the move is retried a
// few times if `path` is taken again in between. Returns the descriptor and
// fills `file`, or returns none after reporting the failing call on standard
// error; nothing that was already at `path` is removed then.
kova::UniqueFd listenAt(const std::string& path, SocketFile& file);

// Moves a directory that stands at `path` aside, as listenAt does, and
// leaves anything else there (a socket, a file, a link) for whoever binds the
// path to replace. For imu_daemon.socket, whose socket systemd binds: it
// replaces all but a directory. False after reporting the failing call.
bool freePath(const std::string& path);

// Removes `path` if it is still the socket file `file`; anything else found
// there (another daemon's socket, another account's file) is left alone.
void removeIfOurs(const std::string& path, const SocketFile& file);

// The listening socket a service manager hands over (socket activation, as
// systemd does it): descriptor 3, when LISTEN_PID is this process and
// LISTEN_FDS is 1. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed
// from the environment in any case.
struct HandedSocket {
    enum class State {
        None,      // nothing handed over: the daemon binds its own socket
        Taken,     // `socket` is the handed listening socket, close-on-exec
        Unusable,  // not one listening Unix stream socket; reported on standard error
    };
    State state = State::None;
    kova::UniqueFd socket;
};
HandedSocket takeHandedSocket();

// The address a Unix socket is bound to, for the log: its path, or "@" and
// the name of an abstract one.
std::string nameOf(int fd);

}  // namespace socket_setup
