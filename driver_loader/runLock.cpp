/*
 * Takes the lock that keeps two bring-ups apart, in two stages. The lock file is first opened
 * under a flock on its directory, so that runs take turns at checking, moving aside and creating
 * the entry. A record lock on that file is then tried again and again until it is had, the bound
 * passes or a stop is requested. The descriptor that carries the lock moves into the returned
 * RunLock; the other outcomes return an empty descriptor, after one line on standard error, and
 * leave it to the caller not to run.
 */
#include "driver_loader/runLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/move_aside.h"
#include "driver_loader/debug.h"
#include "driver_loader/runDirectory.h"
#include "driver_loader/stopRequest.h"

namespace {

constexpr char kName[] = "lock";

// The whole file, for writing.
struct flock wholeFile() {
    // A length of 0 reaches to the end of the file however far that is, so even an empty lock file
    // can be locked. A write lock needs a descriptor open for writing.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Cuts to whole seconds: 120000 ms gives "120 s", 1500 ms gives "1 s".
std::string seconds(std::chrono::milliseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// What the entry `name` in `dir` is, when it is not a lock this run would
// have made; "" when it is one, or is missing.
std::string strangeness(int dir, const std::string& path) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link show as itself, not as the file it points to.
    if (fstatat(dir, kName, &info, AT_SYMLINK_NOFOLLOW) != 0) return "";
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (S_ISDIR(info.st_mode)) return "a directory";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    std::string why;
    const kova::UniqueFd fd(openat(dir, kName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // ownedAndPrivate begins `why` with the path; the path and the one character after it are cut
    // off, so that the rest fits into openLock's sentence. This descriptor closes on return,
    // before the record lock is taken: closing any descriptor of a file drops the process's record
    // locks on it.
    if (fd && !runDirectory::ownedAndPrivate(fd.get(), path, why)) return "a file that " + why.substr(path.size() + 1);
    return "";
}

// The lock file in `dir`, made when missing; whatever else stands at its
// name is moved aside first, saying so. Another run doing the same at the
// same moment waits for this one (the directory's own lock), so that both
// end up with the same file.
kova::UniqueFd openLock(int dir, const std::string& directory, std::string& why) {
    const std::string path = directory + "/" + kName;
    while (flock(dir, LOCK_EX) != 0) {
        if (errno != EINTR) {
            why = directory + ": " + std::strerror(errno);
            return kova::UniqueFd();
        }
    }
    const std::string strange = strangeness(dir, path);
    if (!strange.empty()) {
        const std::string aside = kova::moveAside(dir, kName);
        // ENOENT means that the entry went away after the check, so the name is free and the open
        // below can go on.
        if (aside.empty() && errno != ENOENT) {
            why = path + " is " + strange + ", and cannot be moved aside: " + std::strerror(errno);
            flock(dir, LOCK_UN);
            return kova::UniqueFd();
        }
        if (!aside.empty()) {
            Debug::errorLine(kova::Priority::Warning, "driver_loader: " + path + " was " + strange +
                                                          ", not the loader's lock; moved it to " + directory + "/" +
                                                          aside);
        }
    }
    // Without O_EXCL an existing lock file is opened as it is: two runs exclude each other only
    // when they lock the same file. O_RDWR is what F_WRLCK needs.
    kova::UniqueFd fd(openat(dir, kName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) why = path + ": " + std::strerror(errno);
    flock(dir, LOCK_UN);
    return fd;
}

}  // namespace

RunLock RunLock::acquire(const std::string& directory, std::chrono::milliseconds bound, const StopRequest& stop) {
    const std::string path = directory + "/" + kName;
    std::string why;
    kova::UniqueFd fd;
    if (directory.empty()) {
        why = std::string("no place for it (") + runDirectory::kNoPlace + ")";
    } else if (const kova::UniqueFd dir = runDirectory::open(directory, runDirectory::Use::Write, why)) {
        fd = openLock(dir.get(), directory, why);
    }

    // With no descriptor the loop is skipped, and `why`, already set, goes into the last message.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    pid_t waitingFor = 0;
    while (fd) {
        struct flock lock = wholeFile();
        // The lock is tried before the stop and the deadline are looked at, so a bound of 0 still
        // gets one try, and a free lock is taken even when a stop was requested.
        if (fcntl(fd.get(), F_SETLK, &lock) == 0) return RunLock(State::Held, std::move(fd));
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) {
            why = path + ": " + std::strerror(errno);
            break;
        }
        // F_GETLK takes the lock this run wants and overwrites it with one that stands in its way,
        // or sets only l_type to F_UNLCK when none does.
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
        // No process has id 0, so the first round that waits prints the line; later rounds print
        // it only when the holder has changed.
        if (holder.l_pid != waitingFor) {
            waitingFor = holder.l_pid;
            Debug::errorLine(kova::Priority::Notice, "driver_loader: waiting for the bring-up of process " + std::to_string(waitingFor) +
                             " to end (lock " + path + ", at most " + seconds(bound) + ")");
        }
        // The holder's end is seen by trying again; a stop at once.
        pollfd wake{stop.wakeFd(), POLLIN, 0};
        // Without a wake descriptor the count is 0 and poll just sleeps its 50 ms. Its result is
        // not needed, since the next round asks everything again.
        poll(&wake, stop.wakeFd() >= 0 ? 1 : 0, 50);
    }
    Debug::errorLine(kova::Priority::Error,
                     "driver_loader: no bring-up lock: " + why + "; this bring-up does not run, since another could "
                     "run at the same time");
    return RunLock(State::Unavailable, kova::UniqueFd());
}
