// Opening IMU attributes on an untrusted board: no symbolic link at any
// component, no FIFO, no directory, nothing created. Checked for the
// openat2 lookup and for the component-wise one that stands in for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <string>

#include "common/imu_sysfs.h"
#include "support/temp_dir.h"

namespace {

// Each test gets its own small sysfs tree under a temporary directory. spsc_bmi0 is a real device
// directory with one regular attribute beside a FIFO, a directory and a link; spsc_bmi1 and
// linked_sys are links that put the link higher up in a path.
class ImuAttribute : public testing::Test {
protected:
    void SetUp() override {
        const std::string device = root_ + "/sys/devices/virtual/bmi_spsc/spsc_bmi0";
        ASSERT_EQ(system(("mkdir -p " + device + " " + root_ + "/elsewhere").c_str()), 0);
        write(device + "/timer_control", "1\n");
        // Both the link attribute and spsc_bmi1 lead to this file, so a lookup that follows either
        // one reaches it. Its text is compared at the end of each test.
        write(root_ + "/elsewhere/timer_control", "victim\n");
        ASSERT_EQ(mkfifo((device + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((device + "/directory").c_str(), 0700), 0);
        ASSERT_EQ(symlink((root_ + "/elsewhere/timer_control").c_str(), (device + "/link").c_str()), 0);
        // A device directory that is a link, and a class directory reached through one.
        ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(),
                          (root_ + "/sys/devices/virtual/bmi_spsc/spsc_bmi1").c_str()), 0);
        ASSERT_EQ(symlink((root_ + "/sys").c_str(), (root_ + "/linked_sys").c_str()), 0);
    }
    void TearDown() override { EXPECT_TRUE(temp_.remove()); }

    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Must stay declared before root_: members are initialised in declaration order, and root_
    // takes its value from temp_.
    support::TempDir temp_{"imu-attribute"};
    const std::string root_ = temp_.path();
};

TEST_F(ImuAttribute, OpensOnlyRegularFilesReachedWithoutALink) {
    const std::function<kova::UniqueFd(const std::string&, int)> opens[] = {
        kova::openAttribute,
        [](const std::string& path, int flags) {
            // What openAttribute adds to the lookup.
            kova::UniqueFd fd = kova::openComponentWise(path, (flags & ~O_CREAT) | O_NONBLOCK | O_CLOEXEC);
            struct stat info {};
            // The type is read from the descriptor, so it is that of the file really opened.
            // O_NONBLOCK lets a read-only open of a FIFO return at once without a writer, and a
            // directory can be opened for reading too, so this check is what turns both away.
            if (fd && (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) return kova::UniqueFd();
            return fd;
        },
    };
    const std::string device = root_ + "/sys/devices/virtual/bmi_spsc/spsc_bmi0/";
    for (const auto& open : opens) {
        // O_TRUNC makes a wrongly followed link visible, since it would empty the file in
        // elsewhere. It also empties timer_control itself, which the later rounds still open.
        for (const int flags : {O_RDONLY, O_WRONLY | O_TRUNC}) {
            SCOPED_TRACE(flags);
            EXPECT_TRUE(open(device + "timer_control", flags));
            for (const std::string& refused :
                 {device + "fifo", device + "directory", device + "link", device + "missing",
                  root_ + "/sys/devices/virtual/bmi_spsc/spsc_bmi1/timer_control",
                  root_ + "/linked_sys/devices/virtual/bmi_spsc/spsc_bmi0/timer_control"}) {
                // O_CREAT is added so that the missing name tests something: an opener that passed
                // the flag on would create the file and succeed.
                EXPECT_FALSE(open(refused, flags | O_CREAT)) << refused;
            }
        }
    }
    // Checked once after all rounds, because a single truncating open through a link in any of
    // them leaves its mark here.
    EXPECT_EQ(read(root_ + "/elsewhere/timer_control"), "victim\n");
    struct stat info {};
    EXPECT_NE(stat((device + "missing").c_str(), &info), 0);
}

TEST_F(ImuAttribute, WritesAndReadsThroughTheRootPrefix) {
    const std::string path = kova::imuAttributePath(0, "timer_control", root_);
    EXPECT_EQ(path, root_ + "/sys/devices/virtual/bmi_spsc/spsc_bmi0/timer_control");
    EXPECT_TRUE(kova::writeAttribute(path, "7\n"));
    EXPECT_EQ(kova::readAttributeLine(path, 30), "7\n");
    // Device 1 is the link to elsewhere, where a timer_control does exist. The write can therefore
    // fail only because the link is refused, not for want of a file.
    EXPECT_FALSE(kova::writeAttribute(kova::imuAttributePath(1, "timer_control", root_), "0\n"));
    // A refused read gives an empty string; following the link would give "victim\n".
    EXPECT_EQ(kova::readAttributeLine(kova::imuAttributePath(1, "timer_control", root_), 30), "");
    EXPECT_EQ(read(root_ + "/elsewhere/timer_control"), "victim\n");
}

}  // namespace
