// IMU device discovery against device directories laid out on the board.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>

#include "common/imu_sysfs.h"
#include "support/sim_board.h"

namespace {

struct Discovery {
    std::vector<int32_t> devices;
    std::string out, err;
};

// The discovery's lines as its callers print them: each line and a line end.
Discovery discover() {
    const kova::Discovery found = kova::discoverSPSCDevices();
    Discovery d;
    d.devices = found.devices;
    for (const std::string& line : found.found) d.out += line + "\n";
    for (const std::string& line : found.errors) d.err += line + "\n";
    return d;
}

// The entries of the class directory in the order readdir yields them. tmpfs
// lists newest first, sysfs in an order of its own; neither is sorted.
std::vector<std::string> directoryOrder() {
    std::vector<std::string> names;
    DIR* dir = opendir("/sys/devices/virtual/bmi_spsc");
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

TEST(DiscoveryOnBoard, ListsMatchingEntriesNumericallyAndPrintsThemInDirectoryOrder) {
    sim::Board board({"--imu", "spsc_bmi2,spsc_bmi10,spsc_bmi01,spsc_bmi1,spsc_bmi007,spsc_bmi2147483647,"
                               "spsc_bmi,spsc_bmi3x,xspsc_bmi3,spsc_bmi-1,SPSC_BMI3,spsc_bmi99999999999"});
    const Discovery d = discover();
    EXPECT_EQ(d.devices, (std::vector<int32_t>{1, 1, 2, 7, 10, 2147483647}));
    // The lines come before the sort, in directory order.
    const std::map<std::string, std::string> numbers = {
        {"spsc_bmi2", "2"}, {"spsc_bmi10", "10"}, {"spsc_bmi01", "1"},
        {"spsc_bmi1", "1"}, {"spsc_bmi007", "7"}, {"spsc_bmi2147483647", "2147483647"}};
    std::string expected;
    for (const std::string& name : directoryOrder()) {
        const auto number = numbers.find(name);
        if (number != numbers.end()) expected += "Found SPSC device: " + number->second + "\n";
    }
    EXPECT_EQ(d.out, expected);
    EXPECT_EQ(d.err, "Skipping SPSC device spsc_bmi99999999999: its number does not fit a 32-bit device number\n");
}

TEST(DiscoveryOnBoard, EmptyDirectoryGivesNothingAndAMissingOneIsReported) {
    sim::Board board({"--imu", "none"});
    const Discovery empty = discover();
    EXPECT_TRUE(empty.devices.empty());
    EXPECT_EQ(empty.out + empty.err, "");

    sim::Board unloaded({"--loaded", "none"});
    const Discovery missing = discover();
    EXPECT_TRUE(missing.devices.empty());
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "SPSC devices directory not found: /sys/devices/virtual/bmi_spsc\n");
}

TEST(DiscoveryOnBoard, AttributePathsUsePlainDecimalNumbers) {
    EXPECT_EQ(kova::imuAttributePath(7, "timer_control"), "/sys/devices/virtual/bmi_spsc/spsc_bmi7/timer_control");
    EXPECT_EQ(kova::imuAttributePath(2147483647, "gyro_range"),
              "/sys/devices/virtual/bmi_spsc/spsc_bmi2147483647/gyro_range");
}

}  // namespace
