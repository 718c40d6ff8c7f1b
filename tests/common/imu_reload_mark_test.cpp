// The IMU reload mark between driver_loader and imu_daemon, both sides in
// one process (open file description locks conflict within a process as
// between two), over a mark in a temporary directory, as any user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/imu_reload_mark.h"
#include "support/temp_dir.h"

namespace {

using kova::ReloadHold;
using kova::TimerStartPass;
using Verdict = TimerStartPass::Verdict;
using std::chrono::milliseconds;

class ReloadMark : public testing::Test {
protected:
    const support::TempDir temp_{"imu-reload-mark"};
    const std::string mark_ = temp_.path() + "/reload.lock";
};

// The loader's hold refuses timer starts until it is released; a missing
// mark is made, private, and no reload is under way without a hold.
TEST_F(ReloadMark, AHoldRefusesTimerStartsUntilItIsReleased) {
    EXPECT_EQ(TimerStartPass::ask(mark_).verdict(), Verdict::Go);
    EXPECT_EQ(TimerStartPass::ask(mark_).why(), "") << "a missing mark is no trouble";
    ReloadHold hold = ReloadHold::take(mark_, milliseconds(100));
    ASSERT_TRUE(hold.held()) << hold.why();
    struct stat info {};
    ASSERT_EQ(stat(mark_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(TimerStartPass::ask(mark_).verdict(), Verdict::Reloading);
    EXPECT_EQ(TimerStartPass::ask(mark_).verdict(), Verdict::Reloading) << "a look must not release the hold";
    hold.release();
    EXPECT_EQ(TimerStartPass::ask(mark_).verdict(), Verdict::Go);
    EXPECT_TRUE(ReloadHold::take(mark_, milliseconds(100)).held());
}

// A timer start under way holds the loader up to its bound: the hold is not
// had then, but its gate already refuses every new start. Once the start
// ends, a hold is had at once.
TEST_F(ReloadMark, TheHoldWaitsForStartsUnderWayAndLetsNoNewOneBegin) {
    ASSERT_TRUE(ReloadHold::take(mark_, milliseconds(0)).held());  // makes the mark
    TimerStartPass underWay = TimerStartPass::ask(mark_);
    ASSERT_EQ(underWay.verdict(), Verdict::Go);

    const auto before = std::chrono::steady_clock::now();
    ReloadHold blocked = ReloadHold::take(mark_, milliseconds(100));
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(100));
    EXPECT_FALSE(blocked.held());
    EXPECT_TRUE(blocked.gated());
    EXPECT_NE(blocked.why().find("timer starts still under way after 100 ms"), std::string::npos) << blocked.why();
    EXPECT_EQ(TimerStartPass::ask(mark_).verdict(), Verdict::Reloading);

    underWay = TimerStartPass();
    blocked.release();
    EXPECT_TRUE(ReloadHold::take(mark_, milliseconds(0)).held());
}

// A mark the loader would not have made is refused with the reason; the
// daemon goes on then, saying why it could not look. A mark open to others
// is made private again.
TEST_F(ReloadMark, AMarkTheLoaderWouldNotHaveMadeIsRefused) {
    const std::string elsewhere = temp_.path() + "/elsewhere";
    std::ofstream(elsewhere) << "";
    const struct {
        const char* what;
        int (*plant)(const std::string& mark, const std::string& elsewhere);
        const char* why;
    } cases[] = {
        {"a FIFO", [](const std::string& m, const std::string&) { return mkfifo(m.c_str(), 0600); },
         " is not a regular file"},
        {"a directory", [](const std::string& m, const std::string&) { return mkdir(m.c_str(), 0700); }, ": "},
        {"a symbolic link", [](const std::string& m, const std::string& e) { return symlink(e.c_str(), m.c_str()); },
         " is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.plant(mark_, elsewhere), 0);
        const ReloadHold hold = ReloadHold::take(mark_, milliseconds(0));
        EXPECT_FALSE(hold.held());
        EXPECT_FALSE(hold.gated());
        EXPECT_EQ(hold.why().rfind(mark_ + c.why, 0), 0u) << hold.why();
        const TimerStartPass pass = TimerStartPass::ask(mark_);
        EXPECT_EQ(pass.verdict(), Verdict::Go);
        EXPECT_NE(pass.why(), "");
        std::remove(mark_.c_str());
    }
    struct stat info {};
    ASSERT_EQ(stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0) << "written through the link";

    std::ofstream(mark_) << "";
    ASSERT_EQ(chmod(mark_.c_str(), 0666), 0);
    ASSERT_TRUE(ReloadHold::take(mark_, milliseconds(0)).held());
    ASSERT_EQ(stat(mark_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "others may not open it, the daemon's group may read it";

    if (geteuid() == 0) {
        ASSERT_EQ(chown(mark_.c_str(), 65534, 65534), 0);
        const ReloadHold hold = ReloadHold::take(mark_, milliseconds(0));
        EXPECT_FALSE(hold.held());
        EXPECT_EQ(hold.why(), mark_ + " belongs to uid 65534, not to uid 0");
    }
}

}  // namespace
