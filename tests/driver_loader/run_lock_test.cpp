// The bring-up lock through its seam: a directory of its own and a bound of
// the test's choosing, held by another process of the test's. Runs as any
// user; two whole runs on the board are in loader_board_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

// No directory of this user's own for it: the run goes on without a lock.
TEST_F(RunLockTest, WithoutAPlaceForItTheRunGoesOnUnlocked) {
    ASSERT_EQ(symlink("/tmp", directory_.c_str()), 0);
    EXPECT_EQ(RunLock::acquire(directory_, std::chrono::seconds(5), never_).state(), RunLock::State::Unavailable);
    EXPECT_EQ(RunLock::acquire("", std::chrono::seconds(5), never_).state(), RunLock::State::Unavailable);
}

}  // namespace
