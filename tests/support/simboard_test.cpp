// The simulated board itself: its command line, run as root and as an
// ordinary user, and its IMU attributes, which behave as the driver's do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_board.h"

namespace {

TEST(SimboardCommandLine, HelpPrintsTheUsage) {
    for (const char* option : {"--help", "-h"}) {
        const sim::Result help = sim::run({SIMBOARD_TOOL, option});
        EXPECT_EQ(help.status, 0) << option;
        EXPECT_EQ(help.out.rfind("simboard: a simulated KOVA-T Jetson board", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("simboard run [SHAPE...] -- COMMAND"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    const sim::Result wrong = sim::run({SIMBOARD_TOOL, "--bogus"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "simboard: unknown mode: --bogus (see 'simboard --help')\n");
}

// An ordinary user is told that root is needed and why, before anything is
// tried, for both modes.
TEST(SimboardCommandLine, SaysItNeedsRootAndWhy) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--", "true"}, {"setup", "--imu", "0"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--",
                                         SIMBOARD_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        const sim::Result result = sim::run(argv);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("simboard: needs root: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("private mount namespace"), std::string::npos) << result.err;
        EXPECT_EQ(sim::lines(result.err).size(), 1u) << result.err;
    }
}

// A shape option with a wrong value is a usage error that names it.
TEST(SimboardCommandLine, RefusesAWrongPublicationOrSlowAttribute) {
    const char* const all = "accel_range,gyro_range,accel_frequency,gyro_frequency,timer_control";
    for (const std::vector<std::string>& option : std::vector<std::vector<std::string>>{
             {"--imu-publish", "accel_range,gyro_range:50"},
             {"--imu-publish", std::string(all) + ",accel_range:50"},
             {"--imu-publish", all},
             {"--imu-publish", std::string(all) + ":soon"},
             {"--slow-attribute", "1/gyro:300"},
             {"--slow-attribute", "1/gyro_range:"}}) {
        SCOPED_TRACE(option[1]);
        const sim::Result result = sim::run({SIMBOARD_TOOL, "run", option[0], option[1], "--", "true"});
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(option[0] + " "), std::string::npos) << result.err;
    }
}

const char kDevice[] = "/sys/devices/virtual/bmi_spsc/spsc_bmi0/";

// One write(2) of `text` to the attribute at `path`: 0, or the errno it
// failed with.
int storeAt(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t n = write(fd, text.data(), text.size());
    const int error = n < 0 ? errno : 0;
    close(fd);
    if (error == 0 && n != static_cast<ssize_t>(text.size())) return -1;
    return error;
}

// The same, to an attribute of spsc_bmi0.
int store(const std::string& attribute, const std::string& text) { return storeAt(kDevice + attribute, text); }

bool journalHas(const sim::Board& board, const std::string& line) {
    for (const std::string& entry : board.journal()) {
        if (entry == line) return true;
    }
    return false;
}

// Each attribute takes a decimal int within the BMI088's range, as the
// driver does, and shows it as "%d\n"; anything else fails with EINVAL and
// leaves the value alone.
TEST(SimboardImu, AttributesTakeOnlyNumbersWithinTheDriversRanges) {
    sim::Board board({"--imu", "0"});
    const struct {
        const char* attribute;
        long min, max;
    } ranges[] = {{"accel_range", 0, 3},
                  {"gyro_range", 0, 4},
                  {"accel_frequency", 12, 1600},
                  {"gyro_frequency", 100, 2000}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.attribute);
        for (long value : {r.min, r.max}) {
            EXPECT_EQ(store(r.attribute, std::to_string(value) + "\n"), 0) << value;
            EXPECT_EQ(sim::readFile(kDevice + std::string(r.attribute)), std::to_string(value) + "\n");
        }
        for (long value : {r.min - 1, r.max + 1}) {
            EXPECT_EQ(store(r.attribute, std::to_string(value) + "\n"), EINVAL) << value;
        }
        EXPECT_EQ(sim::readFile(kDevice + std::string(r.attribute)), std::to_string(r.max) + "\n");
    }
    // The kernel's decimal reading: a sign and one newline are allowed,
    // leading zeros read as decimal; blanks, other bases and junk are not.
    for (const char* text : {"12", "+12\n", "0012\n"}) {
        EXPECT_EQ(store("accel_frequency", text), 0) << text;
        EXPECT_EQ(sim::readFile(kDevice + std::string("accel_frequency")), "12\n") << text;
    }
    for (const char* text : {"\n", " 400\n", "400 \n", "400\n\n", "0x10\n", "4e2\n", "400abc", "-",
                             "99999999999\n", "untouched\n"}) {
        EXPECT_EQ(store("accel_frequency", text), EINVAL) << testing::PrintToString(text);
    }
    EXPECT_EQ(sim::readFile(kDevice + std::string("accel_frequency")), "12\n");

    // Every write is in the journal, the refused ones marked.
    EXPECT_TRUE(journalHas(board, "# write spsc_bmi0/accel_frequency $'0012\\n'"));
    EXPECT_TRUE(journalHas(board, "# write spsc_bmi0/accel_frequency $'0x10\\n' refused: EINVAL"));

    // As sysfs: an open for writing truncates nothing, and no new file can
    // be made in a device's directory.
    const int fd = open((kDevice + std::string("accel_frequency")).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(sim::readFile(kDevice + std::string("accel_frequency")), "12\n");
    EXPECT_LT(open((kDevice + std::string("extra")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EACCES);
}

// timer_control takes 0 or 1, and a store takes effect only after the
// timer latency (200 ms here, so that the old value is surely seen); a
// second store before then replaces the first.
TEST(SimboardImu, TheTimerTakesEffectLate) {
    sim::Board board({"--imu", "0", "--timer-latency-us", "200000"});
    const std::string timer = kDevice + std::string("timer_control");
    EXPECT_EQ(sim::readFile(timer), "1\n");  // the board's timers run from the start
    EXPECT_EQ(store("timer_control", "2\n"), EINVAL);
    EXPECT_EQ(store("timer_control", "0\n"), 0);
    EXPECT_EQ(sim::readFile(timer), "1\n");
    EXPECT_EQ(store("timer_control", "1\n"), 0);
    EXPECT_EQ(store("timer_control", "0\n"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(sim::readFile(timer), "0\n");
    EXPECT_TRUE(journalHas(board, "# write spsc_bmi0/timer_control $'2\\n' refused: EINVAL"));
    EXPECT_TRUE(journalHas(board, "# write spsc_bmi0/timer_control $'0\\n'"));
}

// A stuck timer takes its stores and never applies them; the others still do.
TEST(SimboardImu, AStuckTimerNeverStops) {
    sim::Board board({"--imu", "0,1", "--stuck-timers", "1"});
    const std::string stuck = "/sys/devices/virtual/bmi_spsc/spsc_bmi1/timer_control";
    EXPECT_EQ(store("timer_control", "0\n"), 0);
    EXPECT_EQ(sim::run({"sh", "-c", "echo 0 > " + stuck}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim::readFile(kDevice + std::string("timer_control")), "0\n");
    EXPECT_EQ(sim::readFile(stuck), "1\n");
    EXPECT_TRUE(journalHas(board, "# write spsc_bmi1/timer_control $'0\\n'"));
}

// The module's other behaviour goes on over the attributes: removing
// bmi_spsc is refused while a timer runs and takes the devices away once
// all are stopped; inserting it publishes them again with their power-on
// values.
TEST(SimboardImu, ModuleRemovalAndInsertionPublishTheDevices) {
    sim::Board board({"--imu", "0,1"});
    const std::string module = board.moduleDir() + "/kernel/drivers/ferroquin/bmi088/bmi_spsc.ko";
    EXPECT_EQ(store("timer_control", "0\n"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const sim::Result refused = sim::run({"rmmod", "bmi_spsc"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "rmmod: ERROR: Module bmi_spsc is in use\n");  // spsc_bmi1 still runs

    EXPECT_EQ(sim::run({"sh", "-c", "echo 0 > /sys/devices/virtual/bmi_spsc/spsc_bmi1/timer_control"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim::run({"rmmod", "bmi_spsc"}).status, 0);
    struct stat info {};
    EXPECT_NE(stat("/sys/devices/virtual/bmi_spsc", &info), 0);

    EXPECT_EQ(sim::run({"insmod", module}).status, 0);
    EXPECT_EQ(sim::readFile(kDevice + std::string("timer_control")), "1\n");
    EXPECT_EQ(sim::readFile(kDevice + std::string("accel_frequency")), "100\n");
}

// The kernel keeps the board's names and attributes cached, as it does
// sysfs's, and each change drops what it made stale before the change
// returns: a device rmmod took away, the directory insmod made anew, a name
// that was missing, a value of another length, a file removed or its mode
// changed behind the driver. Each path is looked at before the change, so
// that the kernel holds it.
TEST(SimboardImu, TheKernelsCacheShowsEveryChangeAtOnce) {
    sim::Board board({"--imu", "0,1", "--timer-latency-us", "0"});
    const std::string module = board.moduleDir() + "/kernel/drivers/ferroquin/bmi088/bmi_spsc.ko";
    const std::string device = "/sys/devices/virtual/bmi_spsc/spsc_bmi0";
    struct stat before {};
    struct stat info {};
    ASSERT_EQ(lstat(device.c_str(), &before), 0);
    EXPECT_EQ(store("timer_control", "0\n"), 0);
    EXPECT_EQ(sim::run({"sh", "-c", "echo 0 > /sys/devices/virtual/bmi_spsc/spsc_bmi1/timer_control"}).status, 0);
    ASSERT_EQ(sim::run({"rmmod", "bmi_spsc"}).status, 0);
    EXPECT_NE(lstat(device.c_str(), &info), 0);
    ASSERT_EQ(sim::run({"insmod", module}).status, 0);
    ASSERT_EQ(lstat(device.c_str(), &info), 0);
    EXPECT_NE(info.st_ino, before.st_ino) << "the new directory is a new inode, as on sysfs";

    const std::string late = "/sys/devices/virtual/bmi_spsc/spsc_bmi7";
    EXPECT_NE(lstat(late.c_str(), &info), 0);
    sim::writeDeviceState(late, "");
    EXPECT_EQ(lstat(late.c_str(), &info), 0);

    const std::string frequency = kDevice + std::string("accel_frequency");
    EXPECT_EQ(sim::readFile(frequency), "100\n");
    for (const char* value : {"untouched\n", "7\n"}) {
        sim::writeDeviceState(frequency, value);
        EXPECT_EQ(sim::readFile(frequency), value);
    }

    const std::string range = kDevice + std::string("gyro_range");
    const std::string timer = kDevice + std::string("timer_control");
    ASSERT_EQ(lstat(range.c_str(), &info), 0);
    ASSERT_EQ(lstat(timer.c_str(), &info), 0);
    const std::string state = std::string(sim::kDeviceState) + "/bmi_spsc/spsc_bmi0/";
    ASSERT_EQ(unlink((state + "gyro_range").c_str()), 0);
    ASSERT_EQ(chmod((state + "timer_control").c_str(), 0400), 0);
    sim::deviceStateChanged();
    EXPECT_NE(lstat(range.c_str(), &info), 0);
    ASSERT_EQ(lstat(timer.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0400u);
}

const std::vector<std::string> kPublicationOrder = {"accel_frequency", "gyro_frequency", "accel_range", "gyro_range",
                                                    "timer_control"};

sim::Board boardPublishingOneByOne(const std::string& imu, int paceMs) {
    std::vector<std::string> shape = {"--imu", imu, "--loaded", "none"};
    const std::vector<std::string> publication = sim::publishOneByOne(kPublicationOrder, paceMs);
    shape.insert(shape.end(), publication.begin(), publication.end());
    return sim::Board(shape);
}

std::string imuModule(const sim::Board& board) {
    return board.moduleDir() + "/kernel/drivers/ferroquin/bmi088/bmi_spsc.ko";
}

std::string deviceAttribute(const std::string& entry, const std::string& name) {
    return "/sys/devices/virtual/bmi_spsc/" + entry + "/" + name;
}

// How many attributes of kPublicationOrder device `entry` has when they are
// the first ones of that order, else -1. They are looked at from the last
// to the first, so that a publication in that order always shows as such,
// however the looks and the publication interleave.
int publishedSoFar(const std::string& entry) {
    int count = 0;
    for (size_t i = kPublicationOrder.size(); i-- > 0;) {
        struct stat info {};
        if (lstat(deviceAttribute(entry, kPublicationOrder[i]).c_str(), &info) == 0) {
            if (count == 0) count = static_cast<int>(i) + 1;
        } else if (count != 0) {
            return -1;
        }
    }
    return count;
}

long journalCount(const sim::Board& board, const std::string& line) {
    const std::vector<std::string> journal = board.journal();
    return std::count(journal.begin(), journal.end(), line);
}

// As a driver does, insmod makes the devices' directories and returns; the
// attributes follow one by one in the order given, the pace apart (their
// creation times tell), and the journal notes a device as published only
// once all of its attributes are there.
TEST(SimboardImu, PublishesTheAttributesOneByOneInTheOrderAndAtThePaceGiven) {
    constexpr int kPaceMs = 100;
    const sim::Board board = boardPublishingOneByOne("0,1", kPaceMs);
    const std::vector<std::string> entries = {"spsc_bmi0", "spsc_bmi1"};
    ASSERT_EQ(sim::run({"insmod", imuModule(board)}).status, 0);
    for (const std::string& entry : entries) {
        struct stat info {};
        EXPECT_EQ(lstat(("/sys/devices/virtual/bmi_spsc/" + entry).c_str(), &info), 0) << entry;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool whole = false; !whole; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never published";
        whole = true;
        for (const std::string& entry : entries) {
            const bool noted = journalHas(board, "# published " + entry);
            const int published = publishedSoFar(entry);
            ASSERT_GE(published, 0) << entry << ": an attribute came before one that goes before it";
            ASSERT_TRUE(!noted || published == 5) << entry << ": noted as published with " << published;
            whole = whole && noted;
        }
    }
    for (const std::string& entry : entries) {
        EXPECT_EQ(journalCount(board, "# published " + entry), 1) << entry;
        for (size_t i = 1; i < kPublicationOrder.size(); ++i) {
            struct stat before {};
            struct stat after {};
            ASSERT_EQ(lstat(deviceAttribute(entry, kPublicationOrder[i - 1]).c_str(), &before), 0);
            ASSERT_EQ(lstat(deviceAttribute(entry, kPublicationOrder[i]).c_str(), &after), 0);
            const auto gap = std::chrono::seconds(after.st_ctim.tv_sec - before.st_ctim.tv_sec) +
                             std::chrono::nanoseconds(after.st_ctim.tv_nsec - before.st_ctim.tv_nsec);
            // Less the file time's granularity, a clock tick.
            EXPECT_GE(gap, std::chrono::milliseconds(kPaceMs - 10)) << entry << ": " << kPublicationOrder[i];
        }
    }
}

// Removing bmi_spsc while its attributes are still being published ends the
// publication: nothing appears after rmmod has returned, for longer than the
// rest of the publication would have taken, and the next insertion
// publishes the device whole. (The timer, still missing, holds nothing.)
TEST(SimboardImu, RemovingTheDriverEndsAPublicationGoingOn) {
    constexpr int kPaceMs = 150;
    const sim::Board board = boardPublishingOneByOne("0", kPaceMs);
    ASSERT_EQ(sim::run({"insmod", imuModule(board)}).status, 0);
    ASSERT_TRUE(sim::waitFor(deviceAttribute("spsc_bmi0", kPublicationOrder[0]), 5000));
    const sim::Result removed = sim::run({"rmmod", "bmi_spsc"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * kPaceMs));
    struct stat info {};
    EXPECT_NE(lstat("/sys/devices/virtual/bmi_spsc", &info), 0);
    EXPECT_NE(lstat((std::string(sim::kDeviceState) + "/bmi_spsc").c_str(), &info), 0);
    EXPECT_EQ(journalCount(board, "# published spsc_bmi0"), 0);

    ASSERT_EQ(sim::run({"insmod", imuModule(board)}).status, 0);
    EXPECT_TRUE(board.waitForPublished("spsc_bmi0", 5000));
    EXPECT_EQ(publishedSoFar("spsc_bmi0"), 5);
    EXPECT_EQ(journalCount(board, "# published spsc_bmi0"), 1);
}

// A slow attribute's store returns late and takes effect then, and holds
// no other request: a store to another device, one to another attribute of
// its own device and a read of its own value all return while it runs.
TEST(SimboardImu, ASlowAttributeHoldsOnlyItsOwnStores) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSlow = std::chrono::milliseconds(1000);
    const sim::Board board({"--imu", "0,1", "--slow-attribute", "1/accel_frequency:1000"});
    const std::string slow = deviceAttribute("spsc_bmi1", "accel_frequency");
    const auto start = Clock::now();
    int slowResult = -1;
    Clock::time_point slowEnd;
    std::thread slowStore([&] {
        slowResult = storeAt(slow, "400\n");
        slowEnd = Clock::now();
    });
    // The store has reached the driver, which takes its time over it.
    const auto deadline = start + std::chrono::seconds(5);
    bool reached = false;
    while (!(reached = journalHas(board, "# write spsc_bmi1/accel_frequency $'400\\n'")) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store("accel_frequency", "200\n"), 0);
    EXPECT_EQ(storeAt(deviceAttribute("spsc_bmi1", "gyro_frequency"), "200\n"), 0);
    EXPECT_EQ(sim::readFile(slow), "100\n");
    EXPECT_LT(Clock::now() - start, kSlow) << "another request waited for the slow store";
    slowStore.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(slowResult, 0);
    EXPECT_GE(slowEnd - start, kSlow);
    EXPECT_EQ(sim::readFile(slow), "400\n");
    EXPECT_EQ(sim::readFile(kDevice + std::string("accel_frequency")), "200\n");
}

}  // namespace
