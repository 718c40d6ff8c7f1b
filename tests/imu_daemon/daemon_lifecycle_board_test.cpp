// imu_daemon's life beside the IMU driver and the service manager, on the
// simulated board: devices that appear, go and come back while it serves;
// the listening socket handed over as systemd's socket activation does;
// SIGTERM with connections in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

// Bound on the wait for the daemon's look at the class directory, which it
// makes every 0.5 s: only a daemon that does not look crosses it.
constexpr int kLookBoundMs = 5000;

// The four start-up attributes of `device`, as "2 1 200 200".
std::string startUpValues(int device) {
    std::string values;
    for (const char* name : {"accel_range", "gyro_range", "accel_frequency", "gyro_frequency"}) {
        std::string value = sim::readFile(attribute(device, name));
        if (!value.empty() && value.back() == '\n') value.pop_back();
        values += (values.empty() ? "" : " ") + value;
    }
    return values;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::string bmiSpscModule(const sim::Board& board) {
    return board.moduleDir() + "/kernel/drivers/ferroquin/bmi088/bmi_spsc.ko";
}

// A listening socket at the socket path, as the service manager makes it
// from imu_daemon.socket; -1 after a test failure.
int listenAtSocketPath() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(kSocket, 0666) != 0 || listen(fd, 4096) != 0) {
        ADD_FAILURE() << "listening at " << kSocket << ": " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- devices

TEST_F(ImuDaemon, DevicesThatAppearAreConfiguredAndServedWithoutARestart) {
    ASSERT_NO_FATAL_FAILURE(start({"--loaded", "none"}));
    const std::string module = bmiSpscModule(*board_);
    Console before = console();

    // A person loads the driver: devices 0 and 1 appear with its defaults.
    ASSERT_EQ(sim::run({"insmod", module}).status, 0);
    // A command at once: its device gets the start-up configuration first.
    EXPECT_EQ(request("set bmifreq 0 400\n"), "OK\n");
    // The other one by the daemon's own look.
    EXPECT_TRUE(eventually([] { return startUpValues(1) == "2 1 200 200"; }, kLookBoundMs)) << startUpValues(1);
    EXPECT_EQ(request("set control 1 1\n"), "OK\n");
    // Two more looks leave the client's setting alone.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(startUpValues(0), "2 1 400 400");
    std::string out = since(before).out;
    EXPECT_EQ(occurrences(out, startupLine(0)), 1u) << out;
    EXPECT_EQ(occurrences(out, startupLine(1)), 1u) << out;
    EXPECT_LT(out.find("Found SPSC device: 0\n"), out.find(startupLine(0))) << out;
    EXPECT_LT(out.find(startupLine(0)), out.find(frequencyLine(0, 400))) << out;
    EXPECT_EQ(since(before).err, "");

    // The driver is taken away (its timers stopped first, or it refuses):
    // the devices are gone, and a command to one is answered as to a
    // device that never was.
    before = console();
    EXPECT_EQ(request("set control 0 0\n"), "OK\n");
    EXPECT_EQ(request("set control 1 0\n"), "OK\n");
    ASSERT_EQ(sim::run({"rmmod", "bmi_spsc"}).status, 0);
    EXPECT_TRUE(eventually([&] { return since(before).out.find("Lost SPSC device: 1\n") != std::string::npos; },
                           kLookBoundMs))
        << since(before).out;
    before = console();
    for (int device : {0, 9}) {
        SCOPED_TRACE(device);
        const Console asked = console();
        EXPECT_EQ(request("set control " + std::to_string(device) + " 1\n"), "ERR\n");
        EXPECT_EQ(since(asked).out, controlLine(device, 1));
    }

    // And loaded again: the devices come back with the driver's defaults and
    // are configured again.
    ASSERT_EQ(sim::run({"insmod", module}).status, 0);
    EXPECT_TRUE(eventually([] { return startUpValues(0) == "2 1 200 200" && startUpValues(1) == "2 1 200 200"; },
                           kLookBoundMs))
        << startUpValues(0) << " / " << startUpValues(1);
    out = since(before).out;
    EXPECT_EQ(occurrences(out, startupLine(0)), 1u) << out;
    EXPECT_EQ(occurrences(out, startupLine(1)), 1u) << out;
    EXPECT_EQ(request("set timer 1 1\n"), "OK\n");
    EXPECT_EQ(since(before).err, "");
}

// The driver publishes a device's attributes one after another: a command
// that comes as soon as the directory is there waits until the device is
// whole, is answered OK after its start-up configuration, and is never
// overwritten by it, whatever the order of the attributes.
TEST_F(ImuDaemon, ASettingAnsweredOkStaysWhateverOrderTheAttributesComeIn) {
    const std::vector<std::string> orders[] = {
        {"accel_range", "gyro_range", "accel_frequency", "gyro_frequency", "timer_control"},
        {"accel_frequency", "gyro_frequency", "accel_range", "gyro_range", "timer_control"},
    };
    for (const std::vector<std::string>& order : orders) {
        SCOPED_TRACE(order.front());
        std::vector<std::string> shape = {"--imu", "0", "--loaded", "none"};
        for (const std::string& option : sim::publishOneByOne(order, 50)) shape.push_back(option);
        ASSERT_NO_FATAL_FAILURE(start(shape));
        const std::string module = bmiSpscModule(*board_);
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(sim::run({"insmod", module}).status, 0);
            ASSERT_TRUE(eventually([] {
                struct stat info {};
                return lstat("/sys/devices/virtual/bmi_spsc/spsc_bmi0", &info) == 0;
            }));
            EXPECT_EQ(request("set bmifreq 0 800\n"), "OK\n");
            ASSERT_TRUE(board_->waitForPublished("spsc_bmi0", kTimeoutMs));
            // Two looks of the daemon's later.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(startUpValues(0), "2 1 800 800");
            EXPECT_EQ(request("set control 0 0\n"), "OK\n");
            ASSERT_EQ(sim::run({"rmmod", "bmi_spsc"}).status, 0);
        }
        daemon_.reset();
    }
}

// The daemon as an account of its own, as imu_daemon.service runs it: a
// device whose attributes it cannot write yet (udev has not given them its
// group) is no whole device; once udev has, the daemon's next look
// configures it and commands reach it. Nothing it cannot write is touched.
TEST_F(ImuDaemon, AsItsOwnAccountItConfiguresADeviceOnceItCanWriteIt) {
    constexpr uid_t kAccount = 63002;
    const std::string account = std::to_string(kAccount);
    board_.emplace(std::vector<std::string>{"--imu", "0", "--imu-files"});
    // What the service manager and systemd-tmpfiles give the account.
    ASSERT_NO_FATAL_FAILURE(giveLockDirectoryTo(kAccount));
    sim::writeFile("/run/kova-t-imu-reload.lock", "", 0640);
    ASSERT_EQ(chown("/run/kova-t-imu-reload.lock", 0, kAccount), 0);
    for (const char* name : kAttributes) {
        ASSERT_EQ(chmod(attribute(0, name).c_str(), 0644), 0);
        ASSERT_EQ(chown(attribute(0, name).c_str(), 0, 0), 0);
    }
    const std::string before = startUpValues(0);
    ASSERT_NO_FATAL_FAILURE(
        startDaemon({"setpriv", "--reuid=" + account, "--regid=" + account, "--clear-groups", "--"}));
    EXPECT_EQ(startUpValues(0), before);
    // Not whole: the command waits for it, until its deadline.
    EXPECT_EQ(request("set bmifreq 0 400\n"), "ERR\n");
    EXPECT_EQ(startUpValues(0), before);

    // udev's rule: the daemon's group, writable by it.
    for (const char* name : kAttributes) {
        ASSERT_EQ(chown(attribute(0, name).c_str(), 0, kAccount), 0);
        ASSERT_EQ(chmod(attribute(0, name).c_str(), 0664), 0);
    }
    EXPECT_TRUE(eventually([] { return startUpValues(0) == "2 1 200 200"; }, kLookBoundMs)) << startUpValues(0);
    EXPECT_EQ(request("set bmifreq 0 400\n"), "OK\n");
    EXPECT_EQ(startUpValues(0), "2 1 400 400");
    EXPECT_EQ(request("set timer 0 1\n"), "OK\n");
    EXPECT_EQ(sim::readFile(kErr).find("not held off"), std::string::npos) << sim::readFile(kErr);
}

// The loader reloads the IMU driver under the running daemon: every device
// is removed and published again with the driver's defaults, between two
// looks or across several.
TEST_F(ImuDaemon, DevicesReloadedByTheLoaderAreConfiguredAgain) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    EXPECT_EQ(request("set bmifreq 2 800\n"), "OK\n");
    const Console before = console();
    const sim::Result loader = sim::run({"timeout", "60", DRIVER_LOADER_BIN});
    ASSERT_EQ(loader.status, 0) << loader.err;
    EXPECT_TRUE(eventually([] { return startUpValues(0) == "2 1 200 200" && startUpValues(2) == "2 1 200 200"; },
                           kLookBoundMs))
        << startUpValues(0) << " / " << startUpValues(2);
    const std::string out = since(before).out;
    for (int device : {0, 2}) {
        SCOPED_TRACE(device);
        const std::string n = std::to_string(device);
        EXPECT_EQ(occurrences(out, "Lost SPSC device: " + n + "\n"), 1u) << out;
        EXPECT_EQ(occurrences(out, "Found SPSC device: " + n + "\n"), 1u) << out;
        EXPECT_EQ(occurrences(out, startupLine(device)), 1u) << out;
    }
    EXPECT_EQ(request("set control 2 1\n"), "OK\n");
}

// Clients that keep starting the IMU timers while the loader reloads the
// driver never keep the old driver loaded: at each removal every timer
// reads 0, each reload is whole, and the starts that came during it were
// answered ERR, with a notice saying why.
TEST_F(ImuDaemon, TimerStartsDuringTheReloadNeverKeepTheOldDriver) {
    ASSERT_NO_FATAL_FAILURE(startWithDriverRanges({"--imu", "0,1"}));
    const Console before = console();
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int device : {0, 1}) {
        clients.emplace_back([&, device] {
            while (!done) {
                if (request("set timer " + std::to_string(device) + " 1\n") == "ERR\n") ++refused;
            }
        });
    }
    const int runs = 5;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        const sim::Result loader = sim::run({"timeout", "60", DRIVER_LOADER_BIN});
        EXPECT_EQ(loader.status, 0) << loader.err;
        const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
        EXPECT_EQ(last.status, 0) << "a step failed:\n" << last.out;
    }
    done = true;
    for (std::thread& client : clients) client.join();

    int removals = 0;
    for (const std::string& line : board_->journal()) {
        if (line.rfind("# timers at bmi_spsc removal:", 0) != 0) continue;
        ++removals;
        EXPECT_EQ(line, "# timers at bmi_spsc removal: spsc_bmi0=$'0\\n' spsc_bmi1=$'0\\n'");
    }
    EXPECT_EQ(removals, runs);
    EXPECT_GT(refused, 0);
    EXPECT_NE(since(before).err.find("refused: driver_loader is reloading the IMU driver"), std::string::npos)
        << since(before).err;
}

// ---------------------------------------------------------------- stopping

TEST_F(ImuDaemon, SigtermAnswersTheConnectionsAcceptedAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    // Accepted before the stop, their commands not yet sent.
    const int speaking = connectClient();
    const int silent = connectClient();
    ASSERT_GE(speaking, 0);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(eventually([&] { return threadCount(pid()) == idleThreads_ + 2; })) << threadCount(pid());
    const auto stopped = Clock::now();
    ASSERT_EQ(kill(pid(), SIGTERM), 0);

    // The daemon's own socket goes at once: new clients are told so instead
    // of waiting in a queue that nobody serves.
    struct stat info {};
    EXPECT_TRUE(eventually([&] { return lstat(kSocket, &info) != 0; }));
    EXPECT_LT(tryConnect(kTimeoutMs), 0);
    ASSERT_FALSE(hasExited(pid()));
    EXPECT_EQ(converse(speaking, "set control 0 5\n"), "OK\n");
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "5\n");
    // The silent one is closed at its deadline, unanswered, and the daemon
    // ends then, with status 0.
    EXPECT_EQ(receiveAll(silent), "");
    EXPECT_EQ(daemon_->wait(), 0);
    EXPECT_LT(Clock::now() - stopped, std::chrono::milliseconds(kTimeoutMs) * kSlowdown);
    close(speaking);
    close(silent);
    const std::vector<std::string> out = sim::lines(sim::readFile(kOut));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "[IMU_Daemon] Stopping");
    EXPECT_EQ(out.back() + "\n", controlLine(0, 5));
    EXPECT_EQ(sim::readFile(kErr), "");
}

// ---------------------------------------------------------------- socket activation

TEST_F(ImuDaemon, ServesAHandedSocketAndLosesNoRequestAcrossRestarts) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kAnyValue, "--timer-latency-us", "0"});
    const int listening = listenAtSocketPath();
    ASSERT_GE(listening, 0);
    struct stat bound {};
    ASSERT_EQ(stat(kSocket, &bound), 0);
    ASSERT_NO_FATAL_FAILURE(startDaemon({}, listening));

    // A client that sends one command after another, each on a connection
    // of its own, throughout the restarts.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, refused{0}, unanswered{0};
    std::thread client([&] {
        for (int n = 0; !done; ++n) {
            const int fd = tryConnect(kTimeoutMs);
            if (fd < 0) {
                ++refused;
                continue;
            }
            const std::string command = "set control 0 " + std::to_string(n) + "\n";
            char reply[8] = {};
            if (sendAll(fd, command) && recv(fd, reply, sizeof reply - 1, MSG_WAITALL) == 3 &&
                std::string(reply) == "OK\n") {
                ++answered;
            } else {
                ++unanswered;
            }
            close(fd);
        }
    });
    constexpr int kRestarts = 5;
    for (int restart = 0; restart < kRestarts; ++restart) {
        SCOPED_TRACE(restart);
        const int before = answered;
        EXPECT_TRUE(eventually([&] { return answered > before + 20; })) << answered;
        EXPECT_EQ(daemon_->stop(SIGTERM), 0);
        // The service manager's socket is not the daemon's to remove.
        struct stat now {};
        EXPECT_EQ(stat(kSocket, &now), 0);
        EXPECT_EQ(now.st_ino, bound.st_ino);
        ASSERT_NO_FATAL_FAILURE(startDaemon({}, listening));
    }
    done = true;
    client.join();
    close(listening);
    EXPECT_GT(answered, kRestarts * 20);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(sim::readFile(kErr), "");
}

TEST_F(ImuDaemon, RefusesAHandedDescriptorThatIsNoListeningStreamSocket) {
    board_.emplace(std::vector<std::string>{"--imu", "0"});
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int datagram = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(datagram, 0);
    for (int handed : {pair[0], datagram}) {
        SCOPED_TRACE(handed);
        daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr, std::vector<std::string>{}, handed);
        // A daemon that took it would wait on it for ever.
        EXPECT_TRUE(eventually([&] { return hasExited(pid()); }))
            << "the daemon still runs " << kTimeoutMs << " ms after it was handed a descriptor that does not listen";
        EXPECT_EQ(daemon_->stop(SIGKILL), 1);
        EXPECT_EQ(sim::readFile(kErr),
                  "imu_daemon: descriptor 3, handed over by the service manager, is not a listening Unix stream "
                  "socket\n");
        // Refused before any device is touched.
        EXPECT_EQ(sim::readFile(kOut), "");
    }
    close(pair[0]);
    close(pair[1]);
    close(datagram);

    // Variables meant for another process: the daemon binds its own socket.
    daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr,
                    std::vector<std::string>{"LISTEN_PID=1", "LISTEN_FDS=1"});
    ASSERT_TRUE(eventually([] { return sim::readFile(kOut).find(kListening) != std::string::npos; }))
        << sim::readFile(kErr);
    EXPECT_EQ(request("set control 0 1\n"), "OK\n");
}

}  // namespace
