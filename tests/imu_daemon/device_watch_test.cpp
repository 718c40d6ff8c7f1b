// DeviceWatch over a class directory laid out under a temporary root, as any
// user: which devices it configures, when, and what it says about them. The
// daemon on the board, with the driver loaded and reloaded under it, is in
// daemon_lifecycle_board_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "imu_daemon/device_watch.h"
#include "support/temp_dir.h"

namespace {

class DeviceWatchTest : public testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(classDirectory()); }

    std::string classDirectory() const { return root_ + "/sys/devices/virtual/bmi_spsc"; }
    std::string device(const std::string& entry) const { return classDirectory() + "/" + entry; }

    // A device directory with the attributes `names`.
    void publish(const std::string& entry,
                 const std::vector<std::string>& names = {"accel_range", "gyro_range", "accel_frequency",
                                                          "gyro_frequency", "timer_control"}) {
        std::filesystem::create_directory(device(entry));
        for (const std::string& name : names) std::ofstream(device(entry) + "/" + name) << "0\n";
    }
    // Takes a device away; its directory is kept elsewhere, so that its
    // inode number cannot be given to the next directory made.
    void remove(const std::string& entry) {
        ASSERT_EQ(std::rename(device(entry).c_str(), (root_ + "/removed" + std::to_string(removed_++)).c_str()), 0);
    }

    // What `action` configures and prints.
    template <typename Action>
    std::string observe(Action action) {
        configured_.clear();
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }

    static DeviceWatch::Clock::time_point now() { return DeviceWatch::Clock::now(); }

    // A watch over the root that notes what it configures.
    DeviceWatch& make() {
        watch_.emplace(root_, [this](int32_t device) { configured_.push_back(device); });
        return *watch_;
    }

    const support::TempDir temp_{"imu-devices"};
    const std::string root_ = temp_.path();
    std::vector<int32_t> configured_;
    std::optional<DeviceWatch> watch_;
    int removed_ = 0;
};

TEST_F(DeviceWatchTest, ConfiguresEachAppearanceOnce) {
    publish("spsc_bmi0");
    DeviceWatch& watch = make();
    EXPECT_EQ(observe([&] { watch.startUp({0}); }), "");
    EXPECT_EQ(configured_, std::vector<int32_t>{0});
    // Nothing new: a look changes nothing and says nothing.
    EXPECT_EQ(observe([&] { watch.look(); }), "");
    EXPECT_TRUE(configured_.empty());

    // The driver publishes two more; the look takes them in ascending order.
    publish("spsc_bmi12");
    publish("spsc_bmi3");
    EXPECT_EQ(observe([&] { watch.look(); }), "Found SPSC device: 3\nFound SPSC device: 12\n");
    EXPECT_EQ(configured_, (std::vector<int32_t>{3, 12}));
    EXPECT_EQ(observe([&] { watch.look(); }), "");

    // Removed and published again between two looks: a new directory.
    remove("spsc_bmi3");
    publish("spsc_bmi3");
    EXPECT_EQ(observe([&] { watch.look(); }), "Lost SPSC device: 3\nFound SPSC device: 3\n");
    EXPECT_EQ(configured_, std::vector<int32_t>{3});

    // Gone, seen gone, back: configured again.
    remove("spsc_bmi0");
    EXPECT_EQ(observe([&] { watch.look(); }), "Lost SPSC device: 0\n");
    EXPECT_TRUE(configured_.empty());
    publish("spsc_bmi0");
    EXPECT_EQ(observe([&] { watch.look(); }), "Found SPSC device: 0\n");
    EXPECT_EQ(configured_, std::vector<int32_t>{0});

    // The whole class directory goes with the driver.
    std::filesystem::rename(classDirectory(), root_ + "/removed-class");
    EXPECT_EQ(observe([&] { watch.look(); }),
              "Lost SPSC device: 0\nLost SPSC device: 3\nLost SPSC device: 12\n");
}

TEST_F(DeviceWatchTest, ACommandsDeviceIsConfiguredBeforeTheCommand) {
    DeviceWatch& watch = make();
    watch.startUp({});
    publish("spsc_bmi4");
    EXPECT_EQ(observe([&] { EXPECT_EQ(watch.prepare(4, now()), DeviceWatch::Readiness::Ready); }),
              "Found SPSC device: 4\n");
    EXPECT_EQ(configured_, std::vector<int32_t>{4});
    // Neither the next command nor the next look configures it again.
    EXPECT_EQ(observe([&] { EXPECT_EQ(watch.prepare(4, now()), DeviceWatch::Readiness::Ready); }), "");
    EXPECT_EQ(observe([&] { watch.look(); }), "");
    EXPECT_TRUE(configured_.empty());
    // A command to a device that has gone, or never was, configures nothing.
    remove("spsc_bmi4");
    EXPECT_EQ(observe([&] { EXPECT_EQ(watch.prepare(4, now()), DeviceWatch::Readiness::Gone); }),
              "Lost SPSC device: 4\n");
    EXPECT_EQ(observe([&] { EXPECT_EQ(watch.prepare(9, now()), DeviceWatch::Readiness::Gone); }), "");
    EXPECT_TRUE(configured_.empty());
}

TEST_F(DeviceWatchTest, ADirectoryIsADeviceOnceEveryAttributeIsThere) {
    // Half published at start-up: configured there as the start-up does,
    // and again once whole.
    publish("spsc_bmi1", {"accel_range"});
    DeviceWatch& watch = make();
    EXPECT_EQ(observe([&] { watch.startUp({1}); }), "");
    EXPECT_EQ(configured_, std::vector<int32_t>{1});
    EXPECT_EQ(observe([&] { watch.look(); }), "");
    EXPECT_TRUE(configured_.empty());
    for (const char* name : {"gyro_range", "accel_frequency", "gyro_frequency"}) {
        std::ofstream(device("spsc_bmi1") + "/" + name) << "0\n";
    }
    // Not whole without timer_control, which commands write as well.
    EXPECT_EQ(observe([&] { EXPECT_EQ(watch.prepare(1, now()), DeviceWatch::Readiness::NotWhole); }), "");
    EXPECT_TRUE(configured_.empty());
    std::ofstream(device("spsc_bmi1") + "/timer_control") << "0\n";
    EXPECT_EQ(observe([&] { watch.look(); }), "Found SPSC device: 1\n");
    EXPECT_EQ(configured_, std::vector<int32_t>{1});

    // Entries that are no device directory at the path commands use: a
    // number spelled with leading zeros, a symbolic link, a file.
    publish("spsc_bmi007");
    std::filesystem::create_directory_symlink(device("spsc_bmi007"), device("spsc_bmi5"));
    std::ofstream(device("spsc_bmi6")) << "not a directory\n";
    EXPECT_EQ(observe([&] { watch.look(); }), "");
    EXPECT_TRUE(configured_.empty());
}

// An attribute the daemon cannot write yet (udev has not given it the
// daemon's group) leaves the device not whole; as root every attribute is
// writable, so this holds only for another account.
TEST_F(DeviceWatchTest, ADeviceWithAnAttributeItCannotWriteIsNotWhole) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any attribute";
    publish("spsc_bmi2");
    ASSERT_EQ(chmod((device("spsc_bmi2") + "/gyro_range").c_str(), 0444), 0);
    DeviceWatch& watch = make();
    watch.startUp({});
    EXPECT_EQ(observe([&] { watch.look(); }), "");
    EXPECT_EQ(watch.prepare(2, now()), DeviceWatch::Readiness::NotWhole);
    ASSERT_EQ(chmod((device("spsc_bmi2") + "/gyro_range").c_str(), 0644), 0);
    EXPECT_EQ(observe([&] { EXPECT_EQ(watch.prepare(2, now()), DeviceWatch::Readiness::Ready); }),
              "Found SPSC device: 2\n");
}

// A command waits for its device's attributes, up to its deadline, and the
// device is configured before the command goes; past the deadline it is
// not whole.
TEST_F(DeviceWatchTest, ACommandWaitsForItsDeviceToBeWholeUpToItsDeadline) {
    DeviceWatch& watch = make();
    watch.startUp({});
    publish("spsc_bmi3", {"accel_frequency", "gyro_frequency"});
    // Taken before the publisher starts, so that its last attribute comes
    // 100 ms after this at the earliest, however late this thread runs.
    const auto start = now();
    std::thread publisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char* name : {"accel_range", "gyro_range", "timer_control"}) {
            std::ofstream(device("spsc_bmi3") + "/" + name) << "0\n";
        }
    });
    const std::string said =
        observe([&] { EXPECT_EQ(watch.prepare(3, start + std::chrono::seconds(30)), DeviceWatch::Readiness::Ready); });
    publisher.join();
    EXPECT_EQ(said, "Found SPSC device: 3\n");
    EXPECT_EQ(configured_, std::vector<int32_t>{3});
    EXPECT_GE(now() - start, std::chrono::milliseconds(100));

    publish("spsc_bmi4", {"accel_range"});
    const auto before = now();
    EXPECT_EQ(watch.prepare(4, before + std::chrono::milliseconds(50)), DeviceWatch::Readiness::NotWhole);
    EXPECT_GE(now() - before, std::chrono::milliseconds(50));
}

// A device whose configuration hangs holds up commands to it, and to no
// other device.
TEST_F(DeviceWatchTest, ADeviceThatHangsHoldsUpNoOtherDevice) {
    publish("spsc_bmi0");
    publish("spsc_bmi1");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> hanging{false};
    DeviceWatch watch(root_, [&](int32_t device) {
        if (device != 1) return;
        hanging = true;
        released.wait();
    });
    watch.startUp({});
    std::thread stuck([&] { watch.prepare(1, now() + std::chrono::seconds(30)); });
    while (!hanging) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Device 0 is served while device 1's configuration hangs, and a look
    // leaves device 1 to the thread that has it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(watch.prepare(0, now()), DeviceWatch::Readiness::Ready);
    watch.look();
    const std::string said = testing::internal::GetCapturedStdout();
    release.set_value();
    stuck.join();
    EXPECT_EQ(said, "Found SPSC device: 0\n");
}

}  // namespace
