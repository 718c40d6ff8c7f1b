/*
 * Takes a write lock on a file in the loader's directory so that bring-ups run one after another,
 * and reports the outcome as a state. acquire() opens and checks the file, then tries the lock
 * again and again until it has it, a stop is requested, the bound passes or an error occurs. The
 * lock lives as long as the returned object keeps its descriptor open.
 */
#include "driver_loader/runLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver_loader/debug.h"
#include "driver_loader/runDirectory.h"
#include "driver_loader/stopRequest.h"

namespace {

// The whole file, for writing.
struct flock wholeFile() {
    // A length of 0 reaches to the end of the file however large it is, so an empty lock file can
    // be locked too.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

std::string seconds(std::chrono::milliseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

}  // namespace

// A failure to open leaves `fd` empty, which skips the loop and ends in Unavailable. POSIX drops a
// process's record locks when it closes any descriptor of the file, so this process must not open
// and close "lock" elsewhere while it holds it.
RunLock RunLock::acquire(const std::string& directory, std::chrono::milliseconds bound, const StopRequest& stop) {
    const std::string path = directory + "/lock";
    std::string why;
    kova::UniqueFd fd;
    if (directory.empty()) {
        why = std::string("no place for it (") + runDirectory::kNoPlace + ")";
    } else if (const kova::UniqueFd dir = runDirectory::open(directory, runDirectory::Use::Write, why)) {
        // Opened for writing because a write lock demands it.
        fd.reset(openat(dir.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat info {};
        if (!fd) {
            why = path + ": " + std::strerror(errno);
        } else if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            why = path + " is not a regular file";
            fd.reset();
        } else if (!runDirectory::ownedAndPrivate(fd.get(), path, why)) {
            fd.reset();
        }
    }

    // The steady clock keeps a clock change during the bring-up from stretching or cutting the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The holder already announced, so that the notice comes once per holder and not at each
    // retry.
    pid_t waitingFor = 0;
    while (fd) {
        struct flock lock = wholeFile();
        // Tried before the stop and the deadline are looked at, so a free lock is taken even with
        // a bound of 0.
        if (fcntl(fd.get(), F_SETLK, &lock) == 0) return RunLock(State::Held, std::move(fd));
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) {
            why = path + ": " + std::strerror(errno);
            break;
        }
        // A fresh structure, as F_GETLK overwrites it with the lock that stands in the way.
        struct flock holder = wholeFile();
        if (fcntl(fd.get(), F_GETLK, &holder) != 0) {
            why = path + ": " + std::strerror(errno);
            break;
        }
        if (holder.l_type == F_UNLCK) continue;  // released in between
        if (stop.requested()) {
            Debug::errorLine(kova::Priority::Notice, "driver_loader: stopped by " + signalName(stop.signal()) +
                                                         " while waiting for process " +
                                                         std::to_string(holder.l_pid) + "; this bring-up does not run");
            return RunLock(State::Stopped, kova::UniqueFd());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Debug::errorLine(kova::Priority::Error, "driver_loader: process " + std::to_string(holder.l_pid) + " still holds " + path +
                             " after " + seconds(bound) + "; this bring-up does not run");
            return RunLock(State::TimedOut, kova::UniqueFd());
        }
        if (holder.l_pid != waitingFor) {
            waitingFor = holder.l_pid;
            Debug::errorLine(kova::Priority::Notice, "driver_loader: waiting for the bring-up of process " + std::to_string(waitingFor) +
                             " to end (lock " + path + ", at most " + seconds(bound) + ")");
        }
        // The holder's end is seen by trying again; a stop at once.
        pollfd wake{stop.wakeFd(), POLLIN, 0};
        // Without a wake descriptor the count is 0 and poll() is a plain pause of 50 ms. Its
        // result is not needed, since the loop asks for the lock and the stop again.
        poll(&wake, stop.wakeFd() >= 0 ? 1 : 0, 50);
    }
    Debug::debugPrint(kova::Priority::Warning, "[KOVA-T Daemon] Bring-up lock not taken: %s; running without it\n", why.c_str());
    return RunLock(State::Unavailable, kova::UniqueFd());
}
