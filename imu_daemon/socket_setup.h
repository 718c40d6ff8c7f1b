// Taking the socket path safely. Any local account can create files in /tmp,
// so the path may hold a stale socket, an impostor's socket or something
// else entirely, and a second daemon may be starting at the same time.
#pragma once

#include <memory>
#include <string>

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
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

// A listening Unix stream socket at `path`, mode 0666. It is bound under a
// private temporary name in the same directory and moved onto `path` with a
// single rename, which replaces whatever socket or file lay there: there is
// no moment at which `path` is free for another account to bind. Returns the
// descriptor, or -1 after reporting the failing call through perror.
int listenAt(const std::string& path, int backlog);

}  // namespace socket_setup
