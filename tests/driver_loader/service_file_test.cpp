#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "driver_loader/board.h"
#include "driver_loader/settings.h"

namespace {

class ServiceFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kova_unit_XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { unlink(path_.c_str()); }

    void write(const std::string& content) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    }

    std::string path_;
};

// The file's lines in order, then what both readers give for VICBooster
// with the default 0.
TEST_F(ServiceFile, ReadsTheFirstNonBlankValueOfTheExactKey) {
    const struct {
        const char* content;
        const char* text;
        int32_t number;
    } cases[] = {
        {"VICBooster=1\n", "1", 1},
        {"\tVICBooster = 1  \t\n", "1", 1},
        {"[X-KOVA]\r\nVICBooster=1\r\n", "1", 1},
        {"VICBooster=\nVICBooster=1\n", "1", 1},
        {"VICBooster=1\nVICBooster=0\n", "1", 1},
        {"VICBooster=2=3\n", "2=3", 2},
        {"vicbooster=1\n", "0", 0},
        {"#VICBooster=1\n", "0", 0},
        {"VICBooster\n", "0", 0},
        {"Environment=VICBooster=1\n", "0", 0},
        {"VICBooster=1abc\n", "1abc", 1},
        {"VICBooster=1 # boost on\n", "1 # boost on", 1},
        {"VICBooster=\"1\"\n", "\"1\"", 0},
        {"VICBooster=-1\n", "-1", -1},
        {"VICBooster=+5\n", "+5", 5},
        {"VICBooster=0x10\n", "0x10", 0},
        {"VICBooster=2147483648\n", "2147483648", 0},
        {"VICBooster=12345678901234567890\n", "12345678901234567890", 0},
        {"Description=x\n", "0", 0},
        {"", "0", 0},
        {"[Service]\nVICBooster=7", "7", 7},         // last line without LF
        {"VICBooster=1 2\n", "1 2", 1},
        {"VIC Booster=1\n", "0", 0},
        {"VICBooster\r=1\n", "0", 0},                // CR stays in the key
        {"VICBooster= \t\r\nVICBooster=3\r\n", "3", 3},  // blank in a CR LF file
        {"VICBooster= \t\r\n", "0", 0},
    };
    for (const auto& c : cases) {
        write(c.content);
        EXPECT_EQ(settings::parseServiceFile(path_, "VICBooster", "0"), c.text)
            << "file: " << c.content;
        EXPECT_EQ(settings::parseServiceFileInt(path_, "VICBooster", 0), c.number)
            << "file: " << c.content;
    }
}

TEST_F(ServiceFile, FallsBackToTheDefaultWhenTheFileCannotBeRead) {
    EXPECT_EQ(settings::parseServiceFileInt("/nonexistent/unit.service", "sync_mode", -5), -5);
    EXPECT_EQ(settings::parseServiceFile("/nonexistent/unit.service", "sync_mode", "d"), "d");
    EXPECT_EQ(settings::parseServiceFileInt("/", "sync_mode", 3), 3);  // a directory
    write("sync_mode=\n");
    EXPECT_EQ(settings::parseServiceFileInt(path_, "sync_mode", -5), -5);
}

// A value that holds no usable number gives the caller's default, not 0.
// The loader passes 0, so only a non-zero default shows which one came back.
TEST_F(ServiceFile, AnUnusableValueGivesBackTheCallersDefault) {
    for (const char* value : {"abc", "\"1\"", "2147483648", "-2147483649", "99999999999999999999"}) {
        write(std::string("sync_mode=") + value + "\n");
        EXPECT_EQ(settings::parseServiceFileInt(path_, "sync_mode", 7), 7) << "sync_mode=" << value;
        EXPECT_EQ(settings::parseServiceFileInt(path_, "sync_mode", -3), -3) << "sync_mode=" << value;
    }
    // A usable value still wins over the default.
    write("sync_mode=0\n");
    EXPECT_EQ(settings::parseServiceFileInt(path_, "sync_mode", 7), 0);
}

// Options come only from a regular file. A FIFO would block the open (or the
// first read) until some writer came along; a directory or a device has no
// options to give. Links to a regular file are followed as before.
TEST_F(ServiceFile, ReadsOnlyRegularFiles) {
    write("sync_mode=2\n");
    const std::string fifo = path_ + ".fifo", link = path_ + ".link", nullLink = path_ + ".null";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", nullLink.c_str()), 0);  // a masked unit
    alarm(20);  // a reader blocked on the FIFO ends the test instead of hanging it
    for (const std::string& path : {fifo, std::string("/tmp"), nullLink}) {
        EXPECT_TRUE(isIrregularFile(path)) << path;
        EXPECT_EQ(settings::parseServiceFileInt(path, "sync_mode", -5), -5) << path;
        EXPECT_EQ(settings::parseServiceFile(path, "sync_mode", "d"), "d") << path;
    }
    alarm(0);
    EXPECT_FALSE(isIrregularFile(link));
    EXPECT_FALSE(isIrregularFile(path_ + ".missing"));
    EXPECT_EQ(settings::parseServiceFileInt(link, "sync_mode", 0), 2);
    unlink(fifo.c_str());
    unlink(link.c_str());
    unlink(nullLink.c_str());
}

TEST_F(ServiceFile, ReadsLinesLongerThanAnyBuffer) {
    write("Description=" + std::string(100000, 'x') + "\nsync_mode=2\n");
    EXPECT_EQ(settings::parseServiceFileInt(path_, "sync_mode", 0), 2);
}

}  // namespace
