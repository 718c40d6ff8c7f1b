// The bring-up lock through its seam: a directory of its own and a bound of
// the test's choosing, held by another process of the test's. Runs as any
// user; two whole runs on the board are in loader_board_test.cpp.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "driver_loader/runLock.h"
#include "driver_loader/stopRequest.h"
#include "support/temp_dir.h"

namespace {

class RunLockTest : public ::testing::Test {
protected:
    void TearDown() override {
        release();
        EXPECT_TRUE(root_.remove());
    }

    // Another process takes the lock and holds it until release().
    pid_t holdInAnotherProcess() {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) return -1;
        holder_ = fork();
        if (holder_ == 0) {
            close(ready[0]);
            close(done[1]);
            const RunLock lock = RunLock::acquire(directory_, std::chrono::milliseconds(0), never_);
            const char state = lock.state() == RunLock::State::Held ? 'h' : 'x';
            (void)!write(ready[1], &state, 1);
            char byte;
            (void)!read(done[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        release_ = done[1];
        char state = 0;
        EXPECT_EQ(read(ready[0], &state, 1), 1);
        close(ready[0]);
        EXPECT_EQ(state, 'h');
        return holder_;
    }
    void release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (holder_ > 0) waitpid(holder_, nullptr, 0);
        holder_ = -1;
    }

    const StopRequest never_;
    support::TempDir root_{"kova-run-lock"};
    const std::string directory_ = root_.path() + "/kova-t";
    pid_t holder_ = -1;
    int release_ = -1;
};

// Free: taken at once, silently, in a private directory made for it.
TEST_F(RunLockTest, AFreeLockIsTakenAtOnce) {
    testing::internal::CaptureStderr();
    const RunLock lock = RunLock::acquire(directory_, std::chrono::seconds(5), never_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lock.state(), RunLock::State::Held);
    struct stat info {};
    ASSERT_EQ(stat((directory_ + "/lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Held by another process for the whole bound: one line says whom this run
// waits for, one that it gives up, and it must not run.
TEST_F(RunLockTest, HeldPastTheBoundTheRunDoesNotRun) {
    const pid_t other = holdInAnotherProcess();
    const std::string lockPath = directory_ + "/lock";
    testing::internal::CaptureStderr();
    const RunLock lock = RunLock::acquire(directory_, std::chrono::seconds(1), never_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lock.state(), RunLock::State::TimedOut);
    EXPECT_EQ(err, "driver_loader: waiting for the bring-up of process " + std::to_string(other) + " to end (lock " +
                       lockPath + ", at most 1 s)\n" + "driver_loader: process " + std::to_string(other) +
                       " still holds " + lockPath + " after 1 s; this bring-up does not run\n");
}

// Stopped while it waits (the unit stopped or restarted meanwhile): the wait
// ends with one line and the run must not run. The bound is far beyond the
// test, so a wait the stop did not end would come back TimedOut.
TEST_F(RunLockTest, AStopEndsTheWaitAndTheRunDoesNotRun) {
    const pid_t other = holdInAnotherProcess();
    StopRequest stop;
    std::thread stopper([&stop]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request(SIGTERM);
    });
    testing::internal::CaptureStderr();
    const RunLock lock = RunLock::acquire(directory_, std::chrono::seconds(600), stop);
    const std::string err = testing::internal::GetCapturedStderr();
    stopper.join();
    EXPECT_EQ(lock.state(), RunLock::State::Stopped);
    EXPECT_NE(err.find("driver_loader: stopped by SIGTERM while waiting for process " + std::to_string(other) +
                       "; this bring-up does not run\n"),
              std::string::npos)
        << err;
}

// A lock entry the loader would not have made is moved aside, contents
// and all, with one line, and the lock taken in its place; a second run
// waits for the first on that same lock.
TEST_F(RunLockTest, AStrangeLockEntryIsMovedAsideAndTwoRunsStillShareOneLock) {
    const std::string lock = directory_ + "/lock", elsewhere = root_.path() + "/elsewhere";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
        {"a directory",
         [&] {
             ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
             std::ofstream(lock + "/kept") << "kept\n";
         }},
        {"a symbolic link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), lock.c_str()), 0); }},
        {"a file that is open to other users (mode 0644)",
         [&] {
             std::ofstream(lock) << "";
             ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
         }},
    };
    ASSERT_EQ(mkdir(directory_.c_str(), 0700), 0);
    std::ofstream(elsewhere) << "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(lock);
        c.plant();
        const pid_t other = holdInAnotherProcess();
        // The other run said what it moved; this one finds the lock it made.
        std::string moved;
        for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
            if (entry.path().filename().string().rfind("lock.moved-", 0) == 0) moved = entry.path();
        }
        EXPECT_NE(moved, "");
        if (std::string(c.what) == "a directory") {
            EXPECT_TRUE(std::filesystem::exists(moved + "/kept"));
        }
        testing::internal::CaptureStderr();
        const RunLock waited = RunLock::acquire(directory_, std::chrono::milliseconds(200), never_);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(waited.state(), RunLock::State::TimedOut) << err;
        EXPECT_NE(err.find("waiting for the bring-up of process " + std::to_string(other)), std::string::npos) << err;
        release();
        std::filesystem::remove_all(moved);
    }
    struct stat info {};
    ASSERT_EQ(stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0) << "written through the link";
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "its mode changed through the link";
}

// The line a run that replaces the entry says.
TEST_F(RunLockTest, MovingAStrangeEntryAsideIsSaid) {
    ASSERT_EQ(mkdir(directory_.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((directory_ + "/lock").c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    const RunLock lock = RunLock::acquire(directory_, std::chrono::seconds(5), never_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lock.state(), RunLock::State::Held);
    EXPECT_EQ(err.rfind("driver_loader: " + directory_ + "/lock was a FIFO, not the loader's lock; moved it to " +
                            directory_ + "/lock.moved-",
                        0),
              0u)
        << err;
}

// No directory of this user's own for it (a link, no place at all): the run
// must not run, since another could run beside it; one line says why.
TEST_F(RunLockTest, WithoutAPlaceForItTheRunDoesNotRun) {
    const std::string target = root_.path() + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), directory_.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunLock::acquire(directory_, std::chrono::seconds(5), never_).state(), RunLock::State::Unavailable);
    // No place at all: a lock that took no directory for none would be made
    // at /lock, in the machine's root. So this is asked as an ordinary
    // account (the one that has no place), which cannot make anything there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                               setresuid(kNobody, kNobody, kNobody) != 0)) {
            _exit(2);
        }
        _exit(RunLock::acquire("", std::chrono::seconds(5), never_).state() == RunLock::State::Unavailable ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " without a place";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "driver_loader: no bring-up lock: " + directory_ +
                       " is a symbolic link; this bring-up does not run, since another could run at the same time\n"
                       "driver_loader: no bring-up lock: no place for it (not root, and XDG_RUNTIME_DIR is not set); "
                       "this bring-up does not run, since another could run at the same time\n");
    struct stat info {};
    EXPECT_NE(lstat((target + "/lock").c_str(), &info), 0) << "a lock was made through the link";
}

}  // namespace
