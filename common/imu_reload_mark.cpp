#include "common/imu_reload_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kova {
namespace {

constexpr off_t kGate = 0;
constexpr off_t kWrites = 1;

struct flock byteOf(short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

std::string failure(const std::string& path) { return path + ": " + std::strerror(errno); }

// Takes `byte` exclusively, trying until `deadline`.
bool takeByte(int fd, off_t byte, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        struct flock lock = byteOf(F_WRLCK, byte);
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR && errno != EACCES && errno != EAGAIN) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Whether another descriptor holds `byte` in a way that conflicts with `type`.
bool heldAgainst(int fd, off_t byte, short type) {
    struct flock lock = byteOf(type, byte);
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

ReloadHold ReloadHold::take(const std::string& path, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ReloadHold hold;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        hold.why_ = errno == ELOOP ? path + " is a symbolic link" : failure(path);
        return hold;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        hold.why_ = failure(path);
        return hold;
    }
    if (!S_ISREG(info.st_mode)) {
        hold.why_ = path + " is not a regular file";
        return hold;
    }
    if (info.st_uid != geteuid()) {
        hold.why_ = path + " belongs to uid " + std::to_string(info.st_uid) + ", not to uid " +
                    std::to_string(geteuid());
        return hold;
    }
    // Whoever can open it can take a lock on it: its owner, and the
    // daemon's group to read.
    if ((info.st_mode & 027) != 0 && fchmod(fd.get(), info.st_mode & 07750) != 0) {
        hold.why_ = failure(path);
        return hold;
    }
    if (!takeByte(fd.get(), kGate, deadline)) {
        hold.why_ = errno == EINTR || errno == EACCES || errno == EAGAIN
                        ? path + ": its gate is held by another process"
                        : failure(path);
        return hold;
    }
    hold.fd_ = std::move(fd);
    if (!takeByte(hold.fd_.get(), kWrites, deadline)) {
        hold.why_ = errno == EINTR || errno == EACCES || errno == EAGAIN
                        ? "timer starts still under way after " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) +
                              " ms"
                        : failure(path);
        return hold;
    }
    hold.held_ = true;
    return hold;
}

TimerStartPass TimerStartPass::ask(const std::string& path) {
    TimerStartPass pass;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // No mark: no loader has reloaded the driver since boot.
        if (errno != ENOENT) pass.why_ = failure(path);
        return pass;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        pass.why_ = path + " is not a regular file";
        return pass;
    }
    pass.verdict_ = Verdict::Reloading;
    if (heldAgainst(fd.get(), kGate, F_WRLCK)) return pass;
    struct flock writes = byteOf(F_RDLCK, kWrites);
    while (fcntl(fd.get(), F_OFD_SETLK, &writes) != 0) {
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) return pass;
        pass.verdict_ = Verdict::Go;
        pass.why_ = failure(path);
        return pass;
    }
    // The gate taken in between: the loader is about to wait for this start.
    if (heldAgainst(fd.get(), kGate, F_WRLCK)) return pass;
    pass.verdict_ = Verdict::Go;
    pass.fd_ = std::move(fd);
    return pass;
}

std::string makeReloadMark(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd) return "";
    const int error = errno;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) return "";  // there, if not ours to open
    errno = error;
    return failure(path);
}

}  // namespace kova
