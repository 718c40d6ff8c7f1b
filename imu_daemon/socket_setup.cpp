#include "imu_daemon/socket_setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace socket_setup {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A private directory beside the socket path, removed with whatever is left
// in it when the set-up ends.
class PrivateDirectory {
public:
    explicit PrivateDirectory(const std::string& parent) {
        std::string pattern = parent + "/imu_daemon.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // mkdtemp creates it with mode 0700, owned by us: nobody else can
        // put anything in it or reach the socket bound inside.
        if (mkdtemp(name.data()) != nullptr) path_ = name.data();
    }
    ~PrivateDirectory() {
        if (path_.empty()) return;
        unlink(socketPath().c_str());
        rmdir(path_.c_str());
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    bool made() const { return !path_.empty(); }
    std::string socketPath() const { return path_ + "/socket"; }

private:
    std::string path_;
};

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire() {
    // Created by the service manager (RuntimeDirectory=) or here.
    if (mkdir(kDirectory, 0755) != 0 && errno != EEXIST) {
        std::cerr << "imu_daemon: cannot create " << kDirectory << ": " << std::strerror(errno)
                  << std::endl;
        return nullptr;
    }
    // 0600 and no symbolic links: only root can open it, so only root can
    // hold the lock.
    Descriptor fd(open(kPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        std::cerr << "imu_daemon: cannot open the lock " << kPath << ": " << std::strerror(errno)
                  << std::endl;
        return nullptr;
    }
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            std::cerr << "imu_daemon: another imu_daemon is running (lock " << kPath
                      << " is held)" << std::endl;
        } else {
            std::cerr << "imu_daemon: cannot take the lock " << kPath << ": "
                      << std::strerror(errno) << std::endl;
        }
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd.release()));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

int listenAt(const std::string& path, int backlog) {
    Descriptor server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.get() < 0) {
        perror("socket");
        return -1;
    }
    PrivateDirectory directory(parentOf(path));
    if (!directory.made()) {
        perror("mkdtemp");
        return -1;
    }

    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string temporary = directory.socketPath();
    if (temporary.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        perror("bind");
        return -1;
    }
    std::strncpy(address.sun_path, temporary.c_str(), sizeof address.sun_path - 1);
    if (bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        perror("bind");
        return -1;
    }
    // Open to every account; set on the path, since a socket's own mode
    // (fchmod) is not what connect checks.
    chmod(temporary.c_str(), 0666);
    if (listen(server.get(), backlog) < 0) {
        perror("listen");
        return -1;
    }
    // The socket already listens when it appears at the path. rename()
    // cannot replace a directory: something made there has to be removed by
    // an operator, and the start fails so that one sees it.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        perror("rename");
        return -1;
    }
    return server.release();
}

}  // namespace socket_setup
