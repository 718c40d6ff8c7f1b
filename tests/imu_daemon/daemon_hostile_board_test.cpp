// imu_daemon on a board that is not what it should be: attributes that are
// FIFOs (a store that never returns), directories, or symbolic links into
// another account's files. The daemon must start, answer and never write
// anywhere but a regular file reached without a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <thread>

#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

constexpr uid_t kUser = 54321;
constexpr char kVictim[] = "/run/simboard/root_only";
// Attributes as plain files, with no driver behind them, so that each test
// can put what a hostile board holds where an attribute should be.
constexpr char kPlainFiles[] = "--imu-files";

void replaceWithFifo(const std::string& path) {
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
}

void replaceWithDirectory(const std::string& path) {
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

TEST_F(ImuDaemon, StartsPastAFifoAttributeAndAnswersForIt) {
    board_.emplace(std::vector<std::string>{"--imu", "0,2", kPlainFiles});
    // Opening a FIFO for writing waits for a reader that never comes.
    ASSERT_NO_FATAL_FAILURE(replaceWithFifo(attribute(0, "accel_range")));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(sim::readFile(attribute(0, "gyro_range")), "1\n");
    EXPECT_EQ(sim::readFile(attribute(2, "accel_range")), "2\n");

    // At a command: skipped like an attribute that cannot be opened, for the
    // write and for the timer's read-back.
    ASSERT_NO_FATAL_FAILURE(replaceWithFifo(attribute(0, "timer_control")));
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(request("set control 0 3\n"), "ERR\n");
        EXPECT_EQ(request("set timer 0 3\n"), "ERR\n");
    }
    // No connection thread is left hanging on it.
    waitForIdle();
    EXPECT_EQ(request("set control 2 3\n"), "OK\n");
}

TEST_F(ImuDaemon, NeverWritesThroughASymbolicLinkOrCreatesAFile) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kPlainFiles});
    sim::writeFile(kVictim, "secret\n", 0600);
    // A device directory that is a link into another account's directory,
    // whose entries are links to root's file.
    const std::string userDirectory = "/tmp/user_device";
    ASSERT_EQ(mkdir(userDirectory.c_str(), 0777), 0);
    ASSERT_EQ(chown(userDirectory.c_str(), kUser, kUser), 0);
    ASSERT_EQ(symlink(kVictim, (userDirectory + "/accel_frequency").c_str()), 0);
    ASSERT_EQ(lchown((userDirectory + "/accel_frequency").c_str(), kUser, kUser), 0);
    sim::writeFile(userDirectory + "/timer_control", "user\n", 0666);
    ASSERT_EQ(chown((userDirectory + "/timer_control").c_str(), kUser, kUser), 0);
    ASSERT_EQ(symlink(userDirectory.c_str(), "/sys/devices/virtual/bmi_spsc/spsc_bmi5"), 0);
    // And an attribute of a real device that is such a link, and one that
    // is missing.
    ASSERT_EQ(unlink(attribute(0, "gyro_range").c_str()), 0);
    ASSERT_EQ(symlink(kVictim, attribute(0, "gyro_range").c_str()), 0);
    ASSERT_EQ(unlink(attribute(0, "gyro_frequency").c_str()), 0);

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(request("set bmifreq 5 400\n"), "ERR\n");
    EXPECT_EQ(request("set timer 5 400\n"), "ERR\n");
    EXPECT_EQ(request("set control 5 400\n"), "ERR\n");
    EXPECT_EQ(sim::readFile(userDirectory + "/timer_control"), "user\n");
    EXPECT_EQ(request("set startup 0 1\n"), "ERR\n");
    EXPECT_EQ(sim::readFile(kVictim), "secret\n");
    // Start-up and the commands created nothing in the account's directory.
    DIR* dir = opendir(userDirectory.c_str());
    ASSERT_NE(dir, nullptr);
    std::multiset<std::string> entries;
    while (const dirent* entry = readdir(dir)) entries.insert(entry->d_name);
    closedir(dir);
    EXPECT_EQ(entries, (std::multiset<std::string>{".", "..", "accel_frequency", "timer_control"}));
    struct stat missing {};
    EXPECT_NE(lstat(attribute(0, "gyro_frequency").c_str(), &missing), 0) << "an attribute was created";
    // The real device's other attributes are still written at start-up;
    // with an attribute missing it is no whole device, so a command to it
    // waits for that attribute until its deadline and is answered ERR.
    EXPECT_EQ(sim::readFile(attribute(0, "accel_range")), "2\n");
    EXPECT_EQ(request("set control 0 9\n"), "ERR\n");
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "1\n");

    // A device that does not exist gets no files either.
    EXPECT_EQ(request("set control 9 1\n"), "ERR\n");
    struct stat info {};
    EXPECT_NE(lstat("/sys/devices/virtual/bmi_spsc/spsc_bmi9", &info), 0);
}

// One device whose attribute is slow (a store that takes 2 s) holds up no
// other device: neither a command to it nor its start-up configuration
// makes a command to another device wait.
TEST_F(ImuDaemon, ASlowDeviceHoldsUpNoOtherDevice) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,1", "--slow-attribute", "spsc_bmi1/accel_frequency:2000"}));
    // Whether the board's journal shows a store to `attribute` since line
    // `from` (the board notes a store as it begins).
    const auto stored = [this](const std::string& attribute, size_t from) {
        const std::vector<std::string> journal = board_->journal();
        for (size_t i = from; i < journal.size(); ++i) {
            if (journal[i].rfind("# write " + attribute + " ", 0) == 0) return true;
        }
        return false;
    };
    // A command to the slow device is under way (its accel_frequency store
    // has begun, its gyro_frequency store, which follows it, not yet):
    // device 0 answers meanwhile.
    size_t before = board_->journal().size();
    std::string slowReply;
    std::thread slow([&] { slowReply = request("set bmifreq 1 400\n"); });
    EXPECT_TRUE(eventually([&] { return stored("spsc_bmi1/accel_frequency", before); }));
    EXPECT_EQ(request("set control 0 1\n"), "OK\n");
    EXPECT_FALSE(stored("spsc_bmi1/gyro_frequency", before)) << "device 0 waited for device 1's slow store";
    slow.join();
    EXPECT_EQ(slowReply, "OK\n");

    // The driver reloaded: the slow device's start-up configuration (whose
    // accel_frequency store is slow) holds up no command to device 0.
    ASSERT_EQ(request("set control 0 0\n"), "OK\n");
    ASSERT_EQ(request("set control 1 0\n"), "OK\n");
    ASSERT_EQ(sim::run({"rmmod", "bmi_spsc"}).status, 0);
    before = board_->journal().size();
    ASSERT_EQ(sim::run({"insmod", board_->moduleDir() + "/kernel/drivers/ferroquin/bmi088/bmi_spsc.ko"}).status, 0);
    EXPECT_TRUE(eventually([&] { return stored("spsc_bmi1/accel_frequency", before); }));
    EXPECT_EQ(request("set control 0 1\n"), "OK\n");
    EXPECT_FALSE(stored("spsc_bmi1/gyro_frequency", before)) << "device 0 waited for device 1's start-up configuration";
}

TEST_F(ImuDaemon, AnAttributeThatIsNotARegularFileIsSkipped) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kPlainFiles});
    ASSERT_NO_FATAL_FAILURE(replaceWithDirectory(attribute(0, "accel_range")));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(sim::readFile(attribute(0, "gyro_range")), "1\n");
    ASSERT_NO_FATAL_FAILURE(replaceWithDirectory(attribute(0, "timer_control")));
    EXPECT_EQ(request("set control 0 1\n"), "ERR\n");
    EXPECT_EQ(request("set timer 0 1\n"), "ERR\n");
    EXPECT_EQ(request("set bmifreq 0 50\n"), "OK\n");
    // A device node takes any write: it is no attribute all the same.
    ASSERT_NO_FATAL_FAILURE(bindMount("/dev/null", attribute(0, "accel_frequency")));
    EXPECT_EQ(request("set bmifreq 0 60\n"), "ERR\n");
    EXPECT_EQ(sim::readFile(attribute(0, "gyro_frequency")), "60\n");
}

TEST_F(ImuDaemon, TellsTheServiceManagerItIsReadyOnlyOnceItListens) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kPlainFiles});
    const std::string notifyPath = "/run/simboard/notify";
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr,
                    std::vector<std::string>{"NOTIFY_SOCKET=" + notifyPath});
    pollfd message = {notify, POLLIN, 0};
    ASSERT_EQ(poll(&message, 1, kTimeoutMs), 1) << "no message to the service manager";
    char text[256] = {};
    ASSERT_GT(recv(notify, text, sizeof text - 1, 0), 0);
    EXPECT_STREQ(text, "READY=1");
    // By then the socket takes commands.
    EXPECT_NE(sim::readFile(kOut).find(kListening), std::string::npos);
    const int fd = tryConnect(kTimeoutMs);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(converse(fd, "set control 0 2\n"), "OK\n");
    close(fd);
    close(notify);
}

// A service manager that is stuck (its notify queue full) is not waited
// for: the daemon serves all the same.
TEST_F(ImuDaemon, AStuckServiceManagerDoesNotHoldTheDaemon) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kPlainFiles});
    const sim::StuckManager manager("/run/simboard/notify");
    daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr,
                    std::vector<std::string>{"NOTIFY_SOCKET=/run/simboard/notify"});
    ASSERT_TRUE(sim::waitFor(kSocket, kTimeoutMs));
    const int fd = tryConnect(kTimeoutMs);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(converse(fd, "set control 0 2\n"), "OK\n") << "blocked on READY=1 before the accept loop";
    close(fd);
}

}  // namespace
