#include "imu_daemon/socket_setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/move_aside.h"
#include "common/unique_fd.h"
#include "imu_daemon/console.h"

namespace socket_setup {
namespace {

// How often a name is tried: a free temporary name, or the socket path once
// a directory has been moved off it. An account that takes the path again
// faster than that makes this start fail; the service manager starts the
// daemon again a moment later.
constexpr int kAttempts = 8;

// The listen backlog: the system's maximum. The kernel clamps any larger
// value to net.core.somaxconn, so asking for the most an int holds gets
// exactly that, without reading /proc/sys (which the unit's sandbox hides).
// A small backlog lets a storm of connections from other accounts fill the
// queue, and root's connect then waits for seconds.
constexpr int kBacklog = INT_MAX;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Binds `fd` under a fresh name beside `path`; the name, or "" after a
// message. bind never follows or replaces what is at a name: one that is
// taken (by chance or by another account) is answered EADDRINUSE.
std::string bindTemporary(int fd, const std::string& path) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string temporary = path + ".new-" + kova::randomSuffix();
        if (temporary.size() >= sizeof(sockaddr_un::sun_path)) {
            errno = ENAMETOOLONG;
            console::failed("bind");
            return "";
        }
        const sockaddr_un address = addressOf(temporary);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return temporary;
        if (errno != EADDRINUSE) break;
    }
    console::failed("bind");
    return "";
}

// After a rename onto `path` or off it failed with `error`: when the entry
// there is another account's, which this process may not replace or move
// in the sticky /tmp (the daemon's own account, without CAP_FOWNER), one
// more line says what is in the way and who can clear it.
void explainTakenPath(const std::string& path, int error) {
    if (error != EPERM && error != EACCES) return;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || info.st_uid == geteuid()) return;
    const char* what = S_ISDIR(info.st_mode)    ? "a directory"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                       : S_ISLNK(info.st_mode)  ? "a symbolic link"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                                                : "a file";
    console::err(kova::Priority::Error, "imu_daemon: " + path + " is " + what + " of uid " +
                                            std::to_string(info.st_uid) + ", which uid " + std::to_string(geteuid()) +
                                            " may not replace; the daemon serves once root removes it (rm -r " +
                                            path + ")");
}

// Moves the directory at `path` aside (common/move_aside.h). In the sticky
// /tmp, renaming another account's entry takes CAP_FOWNER.
bool moveAside(const std::string& path) {
    const std::string aside = kova::moveAside(AT_FDCWD, path);
    if (!aside.empty()) {
        console::err(kova::Priority::Warning,
                     "imu_daemon: a directory was in the way at " + path + "; moved it to " + aside);
        return true;
    }
    if (errno == ENOENT) return true;  // gone already: the path is free
    const int error = errno;
    console::failed("rename");
    explainTakenPath(path, error);
    return false;
}

// The decimal number in environment variable `name`: digits only, no sign,
// below 2^31; -1 when unset or anything else.
long environmentNumber(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return -1;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
    }
    return value;
}

bool socketOption(int fd, int option, int expected) {
    int value = 0;
    socklen_t size = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 && value == expected;
}

}  // namespace

HandedSocket takeHandedSocket() {
    // The descriptors the service manager passes start here.
    constexpr int kFirst = 3;
    const long pid = environmentNumber("LISTEN_PID");
    const long count = environmentNumber("LISTEN_FDS");
    // Meant for this process alone: nothing it starts may take them for its own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");

    HandedSocket handed;
    // Unset, or left over from a parent that was handed sockets itself.
    if (pid != static_cast<long>(getpid()) || count == 0) return handed;
    if (count < 0) {
        console::err(kova::Priority::Error, "imu_daemon: LISTEN_FDS does not hold a number of descriptors");
        handed.state = HandedSocket::State::Unusable;
        return handed;
    }
    if (count != 1) {
        console::err(kova::Priority::Error, "imu_daemon: the service manager handed over " + std::to_string(count) +
                     " sockets; expected one (ListenStream= of imu_daemon.socket)");
        handed.state = HandedSocket::State::Unusable;
        return handed;
    }
    if (!socketOption(kFirst, SO_DOMAIN, AF_UNIX) || !socketOption(kFirst, SO_TYPE, SOCK_STREAM) ||
        !socketOption(kFirst, SO_ACCEPTCONN, 1)) {
        console::err(kova::Priority::Error, "imu_daemon: descriptor 3, handed over by the service manager, is not a listening Unix "
                     "stream socket");
        handed.state = HandedSocket::State::Unusable;
        return handed;
    }
    // Handed over open across exec; the daemon starts nothing that should keep it.
    if (fcntl(kFirst, F_SETFD, FD_CLOEXEC) != 0) {
        console::failed("fcntl");
        handed.state = HandedSocket::State::Unusable;
        return handed;
    }
    handed.state = HandedSocket::State::Taken;
    handed.socket.reset(kFirst);
    return handed;
}

std::string nameOf(int fd) {
    sockaddr_un address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX) {
        return "(unknown address)";
    }
    const size_t length = size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
    if (length == 0) return "(unnamed)";
    if (address.sun_path[0] == '\0') return "@" + std::string(address.sun_path + 1, length - 1);
    return std::string(address.sun_path, strnlen(address.sun_path, length));
}

std::unique_ptr<InstanceLock> InstanceLock::acquire() {
    // Created by the service manager (RuntimeDirectory=) or here.
    if (mkdir(kDirectory, 0755) != 0 && errno != EEXIST) {
        console::err(kova::Priority::Error,
                     std::string("imu_daemon: cannot create ") + kDirectory + ": " + std::strerror(errno));
        return nullptr;
    }
    // 0600 and no symbolic links: only root can open it, so only root can
    // hold the lock.
    kova::UniqueFd fd(open(kPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        console::err(kova::Priority::Error,
                     std::string("imu_daemon: cannot open the lock ") + kPath + ": " + std::strerror(errno));
        return nullptr;
    }
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            console::err(kova::Priority::Error,
                         std::string("imu_daemon: another imu_daemon is running (lock ") + kPath + " is held)");
        } else {
            console::err(kova::Priority::Error,
                         std::string("imu_daemon: cannot take the lock ") + kPath + ": " + std::strerror(errno));
        }
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

kova::UniqueFd listenAt(const std::string& path, SocketFile& file) {
    kova::UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server) {
        console::failed("socket");
        return server;
    }
    const std::string temporary = bindTemporary(server.get(), path);
    if (temporary.empty()) return kova::UniqueFd();
    // From here on the temporary name is ours alone (root's entry in the
    // sticky /tmp): removed again if the set-up fails.
    struct Cleanup {
        const std::string& name;
        bool keep = false;
        ~Cleanup() {
            if (!keep) unlink(name.c_str());
        }
    } cleanup{temporary};

    // Open to every account; set on the path, since a socket's own mode
    // (fchmod) is not what connect checks.
    chmod(temporary.c_str(), 0666);
    if (listen(server.get(), kBacklog) < 0) {
        console::failed("listen");
        return kova::UniqueFd();
    }
    struct stat bound {};
    if (lstat(temporary.c_str(), &bound) != 0) {
        console::failed("stat");
        return kova::UniqueFd();
    }
    // The socket already listens when it appears at the path.
    for (int attempt = 0;; ++attempt) {
        if (rename(temporary.c_str(), path.c_str()) == 0) break;
        if (errno != EISDIR || attempt + 1 >= kAttempts) {
            const int error = errno;
            console::failed("rename");
            explainTakenPath(path, error);
            return kova::UniqueFd();
        }
        if (!moveAside(path)) return kova::UniqueFd();
    }
    cleanup.keep = true;
    file = SocketFile{true, bound.st_dev, bound.st_ino};
    return server;
}

bool freePath(const std::string& path) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
        if (!moveAside(path)) return false;
    }
    errno = EEXIST;
    console::failed("rename");
    return false;
}

void removeIfOurs(const std::string& path, const SocketFile& file) {
    if (!file.bound) return;
    struct stat info {};
    // Only root can replace root's entry in the sticky /tmp, so what is
    // checked here is still what is removed.
    if (lstat(path.c_str(), &info) == 0 && info.st_dev == file.device && info.st_ino == file.inode) {
        unlink(path.c_str());
    }
}

}  // namespace socket_setup
