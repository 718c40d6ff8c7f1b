// The option reader's fallback: a value that holds no usable number gives the
// caller's default, not 0. The loader passes 0, so only a non-zero default
// shows which one came back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "driver_loader/mainProcessDriverLoad.h"

namespace {

TEST(ServiceFileDefault, AnUnusableValueGivesBackTheCallersDefault) {
    char pattern[] = "/tmp/kova_unit_default_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = pattern;
    for (const char* value : {"abc", "\"1\"", "2147483648", "-2147483649", "99999999999999999999"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "sync_mode=" << value << "\n";
        EXPECT_EQ(MainProcess::parseServiceFileInt(path, "sync_mode", 7), 7) << "sync_mode=" << value;
        EXPECT_EQ(MainProcess::parseServiceFileInt(path, "sync_mode", -3), -3) << "sync_mode=" << value;
    }
    // A usable value still wins over the default.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "sync_mode=0\n";
    EXPECT_EQ(MainProcess::parseServiceFileInt(path, "sync_mode", 7), 0);
    unlink(path.c_str());
}

}  // namespace
