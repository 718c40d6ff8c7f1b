#include "driver_loader/shellRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/unique_fd.h"
#include "driver_loader/debug.h"
#include "driver_loader/stopRequest.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How often the runner looks whether the shell has ended, where the kernel
// cannot say so through a descriptor (no pidfd_open).
constexpr int kExitTickMs = 100;

// How long a stopped command's output is read after its shell ended.
constexpr int kDrainMs = 100;

// `fd` moved above the standard descriptors, close-on-exec, so that making
// it the child's standard output can never be a no-op that leaves it
// close-on-exec (the loader started with descriptor 1 closed).
kova::UniqueFd aboveStandard(int fd) {
    kova::UniqueFd owned(fd);
    if (fd > STDERR_FILENO) return owned;
    return kova::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// posix_spawn's settings, destroyed with their owner.
struct SpawnSettings {
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// /bin/sh -c COMMAND LINE, as popen starts it, in a process group of its own
// (the group's id is the shell's pid) with no signal blocked, its standard
// output a pipe to this process and everything else inherited. The shell is
// reaped only by reap(), so that its group id cannot be reused by another
// process while this one may still signal it; the destructor kills the
// group and reaps a shell that nobody reaped.
class Shell {
public:
    explicit Shell(const std::string& commandLine) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        kova::UniqueFd readEnd = aboveStandard(ends[0]);
        const kova::UniqueFd writeEnd = aboveStandard(ends[1]);
        if (!readEnd || !writeEnd) return;

        SpawnSettings spawn;
        sigset_t none;
        sigemptyset(&none);
        // dup2 clears close-on-exec on the copy only: the pipe's own
        // descriptors, and every other one of the loader's, stay behind.
        posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDOUT_FILENO);
        posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&spawn.attributes, 0);
        posix_spawnattr_setsigmask(&spawn.attributes, &none);
        char shell[] = "sh", dashC[] = "-c";
        std::string line = commandLine;
        char* argv[] = {shell, dashC, &line[0], nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", &spawn.actions, &spawn.attributes, argv, environ) != 0) return;
        pid_ = pid;
        output_ = std::move(readEnd);
#ifdef SYS_pidfd_open
        exitFd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
#endif
    }
    ~Shell() {
        if (pid_ > 0 && !reaped_) {
            signalGroup(SIGKILL);
            reap();
        }
    }
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    bool started() const { return pid_ > 0; }
    int output() const { return output_.get(); }
    void closeOutput() { output_.reset(); }
    // Readable once the shell has ended; -1 where the kernel has no pidfd.
    int exitFd() const { return exitFd_.get(); }

    // Ended (and not yet reaped).
    bool ended() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    void signalGroup(int signal) const { kill(-pid_, signal); }
    // The shell's wait status; -1 when none was obtained.
    int reap() {
        reaped_ = true;
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        return waited == pid_ ? status : -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    kova::UniqueFd output_, exitFd_;
};

// Failed as the logging rule counts it: no wait status, or an exit code
// other than 0. A shell ended by a signal has exit code 0 in bits 8-15, so
// it does not count as failed here.
bool commandFailed(int waitStatus) { return waitStatus == -1 || WEXITSTATUS(waitStatus) != 0; }

// What a command wrote, as fgets with a 256-byte buffer delivers it: chunks
// that end at a line end or after 255 bytes, each cut at its first zero
// byte. Kept up to kOutputKept bytes; from the chunk that crosses the limit
// on, bytes are only counted.
class Capture {
public:
    void add(const char* data, size_t size) {
        size_t i = 0;
        while (i < size && dropped_ == 0) {
            const char c = data[i++];
            chunk_ += c;
            if (c == '\n' || chunk_.size() == kChunk) flush();
        }
        dropped_ += size - i;
    }
    // At the end of the output: the last chunk, without a line end.
    void end() {
        if (dropped_ == 0 && !chunk_.empty()) flush();
    }

    std::string output;
    unsigned long long dropped() const { return dropped_; }

private:
    static constexpr size_t kChunk = 255;

    void flush() {
        const size_t length = strnlen(chunk_.data(), chunk_.size());
        const size_t room = kOutputKept - output.size();
        output.append(chunk_, 0, std::min(length, room));
        if (length > room) dropped_ = length - room;
        chunk_.clear();
    }

    std::string chunk_;
    unsigned long long dropped_ = 0;
};

int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(0, left));
}

// Runs the command to its end, or as `stop` and `onStop` say (no stop when
// `stop` is null).
CommandResult runShell(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                       bool onlyOnError, const OutputPriority& priority, const StopRequest* stop, OnStop onStop) {
    CommandResult result;
    Shell shell("cd " + workingDir + " && " + shellCommand + " 2>&1");
    if (!shell.started()) return result;

    Capture capture;
    std::vector<char> buffer(64 * 1024);
    const auto readOutput = [&] {
        const ssize_t n = read(shell.output(), buffer.data(), buffer.size());
        if (n > 0) {
            capture.add(buffer.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            shell.closeOutput();
        }
    };
    bool stopSeen = false, killed = false;
    Clock::time_point killAt;
    for (;;) {
        const bool ended = shell.ended();
        if (stop != nullptr && !stopSeen && stop->requested()) {
            stopSeen = true;
            if (onStop == OnStop::End) {
                if (!ended) {
                    shell.signalGroup(SIGTERM);
                    result.ended = true;
                }
                killAt = Clock::now() + std::chrono::milliseconds(kEndGraceMs);
            } else {
                killAt = Clock::now() + std::chrono::milliseconds(stop->millisecondsLeft());
            }
        }
        if (stopSeen && !killed && !ended && Clock::now() >= killAt) {
            shell.signalGroup(SIGKILL);
            result.ended = killed = true;
        }
        // Done when the output is closed and the shell has ended; after a
        // stop, other holders of the output are not waited for.
        if (ended && (shell.output() < 0 || stopSeen)) break;

        pollfd fds[3];
        nfds_t count = 0;
        int timeout = -1;
        if (shell.output() >= 0) fds[count++] = {shell.output(), POLLIN, 0};
        if (stop != nullptr && !stopSeen) {
            if (stop->wakeFd() >= 0) {
                fds[count++] = {stop->wakeFd(), POLLIN, 0};
            } else {
                timeout = kExitTickMs;
            }
        }
        if (shell.output() < 0 || stopSeen) {
            if (shell.exitFd() >= 0) {
                fds[count++] = {shell.exitFd(), POLLIN, 0};
            } else {
                timeout = kExitTickMs;
            }
        }
        if (stopSeen && !killed) {
            const int untilKill = millisecondsUntil(killAt);
            timeout = timeout < 0 ? untilKill : std::min(timeout, untilKill);
        }
        if (poll(fds, count, timeout) < 0 && errno != EINTR) {
            // Nothing left to wait with: wait for the shell itself.
            break;
        }
        if (shell.output() >= 0 && fds[0].revents != 0) readOutput();
    }
    if (stopSeen) {
        // A stopped command's group goes with it, whatever its shell left.
        shell.signalGroup(SIGKILL);
        // The loop may have seen the shell's end before reading the last of
        // its output, which is in the pipe already (an insmod let finish
        // says there why it failed): read it. A job outside the group that
        // keeps the pipe full is not read for longer than kDrainMs.
        const Clock::time_point drainUntil = Clock::now() + std::chrono::milliseconds(kDrainMs);
        while (shell.output() >= 0 && Clock::now() < drainUntil) {
            pollfd readable{shell.output(), POLLIN, 0};
            if (poll(&readable, 1, 0) <= 0 || readable.revents == 0) break;
            readOutput();
        }
    }
    capture.end();
    result.waitStatus = shell.reap();
    result.output = std::move(capture.output);

    if (outputShouldBeLogged(printOutput, onlyOnError, result.output, result.waitStatus)) {
        // A command the stop ended did not fail: its output is no error.
        kova::Priority rated = kova::Priority::Info;
        if (!result.ended) {
            rated = priority                           ? priority(result.waitStatus, result.output)
                    : commandFailed(result.waitStatus) ? kova::Priority::Error
                                                       : kova::Priority::Info;
        }
        Debug::debugPrint(rated, "[KOVA-T Daemon] Process %s outputs %s\n", shellCommand.c_str(),
                          result.output.c_str());
        if (capture.dropped() > 0) {
            Debug::debugPrint(rated,
                              "[KOVA-T Daemon] Process %s wrote %llu more bytes of output, dropped "
                              "(only the first %zu are kept)\n",
                              shellCommand.c_str(), capture.dropped(), kOutputKept);
        }
    }
    return result;
}

}  // namespace

std::string startBlockingProcess(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                                 bool onlyOnError, int* waitStatus, const OutputPriority& priority) {
    CommandResult result =
        runShell(workingDir, shellCommand, printOutput, onlyOnError, priority, nullptr, OnStop::Finish);
    if (waitStatus != nullptr) *waitStatus = result.waitStatus;
    return std::move(result.output);
}

bool outputShouldBeLogged(bool printOutput, bool onlyOnError, const std::string& output, int waitStatus) {
    if (!printOutput || output.empty()) return false;
    return !onlyOnError || commandFailed(waitStatus);
}

CommandResult ShellRunner::run(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                               bool onlyOnError, const OutputPriority& priority, OnStop onStop) {
    return runShell(workingDir, shellCommand, printOutput, onlyOnError, priority, &stop_, onStop);
}
