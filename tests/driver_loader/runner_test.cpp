// The shell command runner, run against the real /bin/sh.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "driver_loader/debug.h"
#include "driver_loader/board.h"
#include "driver_loader/shellRunner.h"
#include "driver_loader/stopRequest.h"
#include "support/temp_dir.h"

namespace {

// The log switch is read once per process: turn it on before any test runs.
const bool kLogOn = (setenv("KOVA_DAEMON_DEBUG", "1", 1), true);

std::string runCapturingLog(const std::string& command, bool printOutput, bool onlyOnError,
                            std::string* output = nullptr) {
    testing::internal::CaptureStderr();
    const std::string result = startBlockingProcess("./", command, printOutput, onlyOnError);
    if (output != nullptr) *output = result;
    return testing::internal::GetCapturedStderr();
}

TEST(LoggingRule, LogsNonEmptyOutputOfCommandsAskedForAndFailedWhenOnlyOnError) {
    ASSERT_TRUE(kLogOn && Debug::debugEnabled());
    const int exit0 = 0, exit1 = 1 << 8, killed = SIGKILL;
    const struct {
        bool printOutput, onlyOnError;
        const char* output;
        int status;
        bool logged;
    } cases[] = {
        {false, false, "x\n", exit1, false},
        {false, true, "x\n", exit1, false},
        {true, false, "", exit1, false},
        {true, true, "", -1, false},
        {true, false, "x\n", exit0, true},
        {true, false, "x\n", exit1, true},
        {true, true, "x\n", exit0, false},
        {true, true, "x\n", exit1, true},
        {true, true, "x\n", -1, true},
        {true, true, "x\n", killed, false},  // a signal leaves exit code 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outputShouldBeLogged(c.printOutput, c.onlyOnError, c.output, c.status),
                  c.logged)
            << c.printOutput << c.onlyOnError << " '" << c.output << "' status " << c.status;
    }
}

TEST(Runner, LogsOneEntryWithTheCommandAsPassedAndTheWholeOutput) {
    std::string output;
    const std::string log = runCapturingLog("printf 'a\\nb\\n'", true, false, &output);
    EXPECT_EQ(output, "a\nb\n");
    // One prefix only, then the message with its own empty line after it.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[KOVA-T Daemon\] Process printf 'a\\nb\\n' outputs a\nb\n\n)")))
        << log;
}

TEST(Runner, RealCommandsFollowTheRule) {
    EXPECT_EQ(runCapturingLog("echo fine", true, true), "");
    EXPECT_NE(runCapturingLog("echo broken; exit 3", true, true), "");
    EXPECT_EQ(runCapturingLog("exit 1", true, true), "");  // failed, but silent
    EXPECT_EQ(runCapturingLog("echo dying; kill -9 $$", true, true), "");
    EXPECT_EQ(runCapturingLog("echo quiet; exit 3", false, false), "");
}

TEST(Runner, ReturnsLongOutputWholeAndInOrder) {
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += std::to_string(i % 10);
    expected += "\n";
    for (int i = 0; i < 50; ++i) expected += "line " + std::to_string(i) + "\n";
    const std::string command =
        "printf '%s\\n' " + expected.substr(0, 300) + "; i=0; while [ $i -lt 50 ]; do echo line $i; i=$((i+1)); done";
    EXPECT_EQ(startBlockingProcess("./", command, false, false), expected);
}

// A flood keeps exactly the first kOutputKept bytes, is read to its end (the
// command is not cut short: its wait status is its own) and is noted in the
// log with the amount dropped.
TEST(Runner, KeepsTheFirstMebibyteOfAFloodAndReadsTheRestToTheEnd) {
    const size_t kept = kOutputKept;
    const size_t total = 3 * kept + 123;
    const std::string command = "head -c " + std::to_string(total) +
                                " /dev/zero | tr '\\0' y; echo; exit 4";
    std::string output;
    testing::internal::CaptureStderr();
    int status = -1;
    output = startBlockingProcess("./", command, true, false, &status);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(output.size(), kept);
    EXPECT_EQ(output.find_first_not_of('y'), std::string::npos);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_NE(log.find("] Process " + command + " wrote " + std::to_string(total + 1 - kept) +
                       " more bytes of output, dropped (only the first 1048576 are kept)\n"),
              std::string::npos)
        << log.substr(log.size() > 300 ? log.size() - 300 : 0);

    // Exactly the limit: nothing dropped, nothing noted.
    testing::internal::CaptureStderr();
    output = startBlockingProcess(
        "./", "head -c " + std::to_string(kept) + " /dev/zero | tr '\\0' y", true, false);
    EXPECT_EQ(output.size(), kept);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("dropped"), std::string::npos);
}

TEST(Runner, CapturesStandardErrorOfTheLastCommandOfAPipelineOnly) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(startBlockingProcess("./", "echo early >&2 | sh -c 'echo late >&2'", false, false),
              "late\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "early\n");
}

TEST(Runner, RunsInTheWorkingDirectoryAndSkipsTheCommandWhenItIsMissing) {
    EXPECT_EQ(startBlockingProcess("/", "pwd", false, false), "/\n");
    std::string output;
    testing::internal::CaptureStderr();  // the shell's complaint about cd
    output = startBlockingProcess("/nonexistent", "echo ran", true, false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "");
}

TEST(FileExists, FollowsLinksAndAcceptsAnyKindOfFile) {
    const support::TempDir dir("kova-exists");
    const std::string& base = dir.path();
    ASSERT_EQ(symlink((base + "/missing").c_str(), (base + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), (base + "/link").c_str()), 0);
    EXPECT_TRUE(fileExists(base));
    EXPECT_TRUE(fileExists(base + "/link"));
    EXPECT_TRUE(fileExists("/dev/null"));
    EXPECT_FALSE(fileExists(base + "/dangling"));
    EXPECT_FALSE(fileExists(base + "/missing"));
}

// ---- stop requests ----

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool ended(pid_t pid) {
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t state = stat.rfind(')');
    return state != std::string::npos && stat.compare(state, 3, ") Z") == 0;
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether any process of process group `group` is left.
bool groupLeft(pid_t group) { return kill(-group, 0) == 0; }

class StopTest : public ::testing::Test {
protected:
    // What a runner that failed to end a command left running would hold
    // the test up for its five minutes (and ctest with it, through the
    // output it inherited): it is killed here, once the test has judged it.
    void TearDown() override {
        for (const pid_t group : groups_) {
            if (group > 0 && group != getpgrp()) kill(-group, SIGKILL);
        }
        EXPECT_TRUE(temp_.remove());
    }

    // Runs `command` (which writes the pid of a job it started to $CHILD)
    // through a ShellRunner and requests the stop once that job is there,
    // and, if the command wrote its shell's pid to $SHELL_PID, once that
    // shell has ended too. Both files are gone again when it returns. A run
    // that has not returned kHungSeconds after the stop fails the test, and
    // the command's process group is killed so that it returns.
    CommandResult runAndStop(const std::string& command, OnStop onStop, StopRequest& stop) {
        constexpr int kHungSeconds = 30;
        const std::string child = dir_ + "/child", shell = dir_ + "/shell";
        std::atomic<bool> returned{false};
        std::thread requester([&] {
            if (!waitUntil([&] { return !readAll(child).empty(); }, 60)) return;
            const pid_t job = std::atoi(readAll(child).c_str());
            const pid_t group = getpgid(job);
            groups_.push_back(group);
            const pid_t shellPid = std::atoi(readAll(shell).c_str());
            if (shellPid > 0 && !waitUntil([&] { return ended(shellPid); }, 60)) return;
            stop.request(SIGTERM);
            if (waitUntil([&] { return returned.load(); }, kHungSeconds)) return;
            ADD_FAILURE() << "the runner had not returned " << kHungSeconds << " s after the stop";
            if (group > 0 && group != getpgrp()) kill(-group, SIGKILL);
        });
        ShellRunner runner(stop);
        const auto start = std::chrono::steady_clock::now();
        const CommandResult result = runner.run("./", "CHILD=" + child + "; SHELL_PID=" + shell + "; " + command,
                                                false, false, nullptr, onStop);
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        returned = true;
        requester.join();
        child_ = std::atoi(readAll(child).c_str());
        unlink(child.c_str());
        unlink(shell.c_str());
        return result;
    }

    support::TempDir temp_{"kova-stop"};
    const std::string dir_ = temp_.path();
    double seconds_ = 0;
    pid_t child_ = 0;
    // The process groups of the commands run.
    std::vector<pid_t> groups_;
};

// A hook, an Argus restart, a probe: ended at once, with everything it
// started in its process group, whether the shell waits for its job, has
// left it holding the output, or ignores SIGTERM (SIGKILL follows). The
// commands would run for five minutes.
TEST_F(StopTest, EndsACommandThatMayBeEndedAndItsWholeGroupAtOnce) {
    const struct {
        const char* label;
        const char* command;
        int signal;  // the one that ended the shell
    } cases[] = {
        {"waiting for its job", "sleep 300 & echo $! > $CHILD; wait", SIGTERM},
        {"gone, its job holding the output", "echo $$ > $SHELL_PID; sleep 300 & echo $! > $CHILD", 0},
        {"ignoring SIGTERM", "trap '' TERM; sleep 300 & echo $! > $CHILD; wait", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StopRequest stop;
        const CommandResult result = runAndStop(c.command, OnStop::End, stop);
        EXPECT_LT(seconds_, 60.0);
        ASSERT_GT(child_, 0);
        EXPECT_TRUE(waitUntil([&] { return ended(child_); }, 10)) << "job " << child_ << " still runs";
        if (c.signal == 0) {
            // Its shell had ended by itself: only the job was in the way.
            EXPECT_FALSE(result.ended);
            EXPECT_TRUE(WIFEXITED(result.waitStatus) && WEXITSTATUS(result.waitStatus) == 0) << result.waitStatus;
        } else {
            EXPECT_TRUE(result.ended);
            EXPECT_TRUE(WIFSIGNALED(result.waitStatus) && WTERMSIG(result.waitStatus) == c.signal)
                << result.waitStatus;
        }
    }
}

// An insmod or rmmod in progress is let finish, within the request's bound;
// past it, it is ended too. The one let finish takes longer than the grace
// of the commands a stop ends, and far less than the bound.
TEST_F(StopTest, LetsAModuleCommandFinishWithinTheBound) {
    static_assert(2 * kEndGraceMs < StopRequest::kPutBackBound.count() / 2);
    StopRequest stop;
    CommandResult result = runAndStop(
        "echo $$ > $CHILD; sleep " + std::to_string(2 * kEndGraceMs / 1000) + "; echo inserted", OnStop::Finish, stop);
    EXPECT_FALSE(result.ended);
    EXPECT_EQ(result.output, "inserted\n");
    EXPECT_TRUE(WIFEXITED(result.waitStatus) && WEXITSTATUS(result.waitStatus) == 0) << result.waitStatus;

    // After the stop, a module command that starts runs to its end too, and
    // all it wrote is kept, to what it wrote just before it ended (that last
    // write races the shell's end, hence a few runs).
    ShellRunner runner(stop);
    for (int i = 0; i < 20; ++i) {
        result = runner.run("./", "seq 1 20000; echo inserted", false, false, nullptr, OnStop::Finish);
        ASSERT_EQ(result.output.size(), 108894u + 9) << "run " << i;
        EXPECT_EQ(result.output.substr(result.output.size() - 15), "20000\ninserted\n");
    }

    StopRequest noTimeLeft(std::chrono::milliseconds(0));
    result = runAndStop("echo $$ > $CHILD; sleep 300; echo inserted", OnStop::Finish, noTimeLeft);
    EXPECT_LT(seconds_, 60.0);
    // The shell and its sleep with it: the whole group.
    EXPECT_TRUE(waitUntil([&] { return !groupLeft(child_); }, 10)) << "group " << child_ << " still runs";
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(WIFSIGNALED(result.waitStatus) && WTERMSIG(result.waitStatus) == SIGKILL) << result.waitStatus;
}

// Each command's shell leads a process group of its own (so that a stop
// reaches what it started, and a terminal's Ctrl-C reaches only the loader),
// and what it starts blocks no signal whatever the loader blocks and
// inherits no descriptor of the loader's but those open across exec (the
// output pipe and the stop request's pipe are not). Seen on a job the shell
// leaves running.
TEST(ShellRunnerChild, HasAGroupOfItsOwnNoBlockedSignalAndNoStrayDescriptor) {
    auto listFds = [](const std::string& dir, bool onlyInheritable) {
        std::set<std::string> fds;
        if (DIR* list = opendir(dir.c_str())) {
            const int own = dirfd(list);
            while (const dirent* entry = readdir(list)) {
                const int fd = std::atoi(entry->d_name);
                if (entry->d_name[0] == '.' || (onlyInheritable && fd == own)) continue;
                if (!onlyInheritable || (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(entry->d_name);
            }
            closedir(list);
        }
        return fds;
    };
    std::set<std::string> inheritable = listFds("/proc/self/fd", true);
    inheritable.insert({"0", "1", "2"});
    StopRequest stop;
    ShellRunner runner(stop);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    const CommandResult result = runner.run("./", "sleep 30 >/dev/null & echo $$ $!", false, false, nullptr,
                                              OnStop::End);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::istringstream words(result.output);
    pid_t shell = 0, job = 0;
    words >> shell >> job;
    ASSERT_GT(job, 0) << result.output;
    const std::string proc = "/proc/" + std::to_string(job);
    const std::string stat = readAll(proc + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, parent, group;
    fields >> state >> parent >> group;
    EXPECT_EQ(group, std::to_string(shell)) << stat;
    EXPECT_NE(readAll(proc + "/status").find("\nSigBlk:\t0000000000000000\n"), std::string::npos);
    // Until sleep runs, the shell's child and then the dynamic loader hold
    // descriptors of their own for a moment: only one that stays counts.
    std::set<std::string> stray;
    waitUntil(
        [&] {
            stray.clear();
            for (const std::string& fd : listFds(proc + "/fd", false)) {
                if (!inheritable.count(fd)) stray.insert(fd);
            }
            return stray.empty() && readAll(proc + "/comm") == "sleep\n";
        },
        10);
    for (const std::string& fd : stray) {
        ADD_FAILURE() << "descriptor " << fd << " of the loader's leaked into the command";
    }
    kill(job, SIGKILL);
}

// SIGTERM, SIGINT and SIGHUP become requests and no longer end the process;
// the first one counts; a signal ignored from the start (nohup) stays so.
TEST(StopSignals, BecomeARequestUnlessIgnoredFromTheStart) {
    static StopRequest stop;  // the handlers keep pointing at it
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old), 0);
    catchStopSignals(stop);
    raise(SIGHUP);
    EXPECT_EQ(stop.signal(), 0);
    raise(SIGINT);
    raise(SIGTERM);
    EXPECT_EQ(stop.signal(), SIGINT);
    EXPECT_EQ(signalName(stop.signal()), "SIGINT");
    pollfd wake = {stop.wakeFd(), POLLIN, 0};
    EXPECT_EQ(poll(&wake, 1, 0), 1);
    EXPECT_GT(stop.millisecondsLeft(), 0);
    for (int signal : {SIGTERM, SIGINT}) std::signal(signal, SIG_DFL);
    sigaction(SIGHUP, &old, nullptr);
}

}  // namespace
