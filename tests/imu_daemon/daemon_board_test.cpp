// imu_daemon on the simulated board, driven over its real socket: start-up
// configuration, the driver's own answers to attribute writes, the socket
// file, and the server's handling of failing, many and idle clients. The
// command grammar, reading a request, replies and the drain are tested
// through the daemon's seam (connection_test.cpp).
#include <gtest/gtest.h>

#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

// ---------------------------------------------------------------- start-up

TEST_F(ImuDaemon, ConfiguresEveryDeviceAtStartUp) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    const std::vector<std::string> out = sim::lines(sim::readFile(kOut));
    ASSERT_EQ(out.size(), 9u) << sim::readFile(kOut);
    EXPECT_EQ(out[0], "### [TRACE] Starting SPSC IMU Daemon");
    EXPECT_EQ(out[1], "### [TRACE] Setting up default device configurations");
    // Discovery lines come in directory order.
    EXPECT_EQ(std::multiset<std::string>(out.begin() + 2, out.begin() + 4),
              (std::multiset<std::string>{"Found SPSC device: 0", "Found SPSC device: 2"}));
    EXPECT_EQ(out[4], "Found 2 SPSC devices");
    EXPECT_EQ(out[5], "[TRACE] Executing startup for SPSC device 0");
    EXPECT_EQ(out[6], "[TRACE] Executing startup for SPSC device 2");
    EXPECT_EQ(out[7], "### [TRACE] Initialization complete");
    EXPECT_EQ(out[8] + "\n", kListening);
    EXPECT_EQ(sim::readFile(kErr), "");

    for (int device : {0, 2}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(sim::readFile(attribute(device, "accel_range")), "2\n");
        EXPECT_EQ(sim::readFile(attribute(device, "gyro_range")), "1\n");
        EXPECT_EQ(sim::readFile(attribute(device, "accel_frequency")), "200\n");
        EXPECT_EQ(sim::readFile(attribute(device, "gyro_frequency")), "200\n");
        // The board's own value: start-up leaves the timer alone.
        EXPECT_EQ(sim::readFile(attribute(device, "timer_control")), "1\n");
    }
}

TEST_F(ImuDaemon, StartsAndServesWithoutDevices) {
    struct Shape {
        std::vector<std::string> options;
        std::string err;
    };
    const Shape shapes[] = {
        // The driver is not loaded: no class directory.
        {{"--loaded", "none"}, "SPSC devices directory not found: /sys/devices/virtual/bmi_spsc\n"},
        // The driver is loaded but publishes nothing.
        {{"--imu", "none"}, ""},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.options[0] + " " + shape.options[1]);
        daemon_.reset();
        ASSERT_NO_FATAL_FAILURE(start(shape.options));
        EXPECT_EQ(sim::readFile(kOut),
                  std::string("### [TRACE] Starting SPSC IMU Daemon\n"
                              "### [TRACE] Setting up default device configurations\n"
                              "Found 0 SPSC devices\n"
                              "### [TRACE] Initialization complete\n") +
                      kListening);
        EXPECT_EQ(sim::readFile(kErr), shape.err);
        EXPECT_EQ(request("set control 0 1"), "ERR\n");
        EXPECT_EQ(request("set timer 0 1"), "ERR\n");
    }
}

TEST_F(ImuDaemon, StartUpGoesOnPastAnAttributeThatFails) {
    board_.emplace(std::vector<std::string>{"--imu", "0,2"});
    ASSERT_NO_FATAL_FAILURE(bindMount(fullDevice(), attribute(0, "accel_range")));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(sim::readFile(kErr), "");
    EXPECT_NE(sim::readFile(kOut).find(startupLine(2)), std::string::npos);
    for (int device : {0, 2}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(sim::readFile(attribute(device, "gyro_range")), "1\n");
        EXPECT_EQ(sim::readFile(attribute(device, "accel_frequency")), "200\n");
        EXPECT_EQ(sim::readFile(attribute(device, "gyro_frequency")), "200\n");
    }
    EXPECT_EQ(sim::readFile(attribute(2, "accel_range")), "2\n");
}

// ---------------------------------------------------------------- commands

TEST_F(ImuDaemon, TimerAnswersByReadBackAlone) {
    ASSERT_NO_FATAL_FAILURE(startWithDriverRanges({"--imu", "0,2"}));
    // The driver refuses 5 (EINVAL) and its timer keeps running: 1 reads back.
    EXPECT_EQ(request("set timer 0 5"), "ERR\n");
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "1\n");

    // A read-only attribute holding 7: the write fails, yet 7 reads back.
    const std::string frozen = "/run/simboard/frozen_timer";
    sim::writeFile(frozen, "7\n");
    ASSERT_NO_FATAL_FAILURE(bindMount(frozen, attribute(2, "timer_control")));
    ASSERT_NO_FATAL_FAILURE(makeReadOnly(attribute(2, "timer_control")));
    const Console before = console();
    EXPECT_EQ(request("set timer 2 7"), "OK\n");
    EXPECT_EQ(request("set timer 2 007"), "OK\n");
    EXPECT_EQ(request("set timer 2 8"), "ERR\n");
    // control has no read-back: the failed write alone makes it ERR.
    EXPECT_EQ(request("set control 2 7"), "ERR\n");
    EXPECT_EQ(since(before).out, controlLine(2, 7));
    EXPECT_EQ(sim::readFile(frozen), "7\n");

    // A value the driver takes reads back, although it takes effect late.
    EXPECT_EQ(request("set timer 0 0"), "OK\n");
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "0\n");
}

// The driver refuses a value outside its range (EINVAL); the writes after
// it in the row still happen, and the reply is ERR. Start-up's fixed values
// are never refused: there, a full device stands for a failing attribute.
TEST_F(ImuDaemon, FailedAttributeWriteAnswersErrAfterTheWholeRow) {
    ASSERT_NO_FATAL_FAILURE(startWithDriverRanges({"--imu", "0,2"}));
    struct Failing {
        const char* full;  // an attribute covered with a full device, or nullptr
        Exchange exchange;
    };
    const Failing cases[] = {
        // accel_frequency takes 12..1600, gyro_frequency 100..2000.
        {nullptr,
         {"set bmifreq 0 2000", "ERR\n", frequencyLine(0, 2000), "", {{0, "gyro_frequency", "2000\n"}}}},
        {nullptr, {"set bmifreq 2 50", "ERR\n", frequencyLine(2, 50), "", {{2, "accel_frequency", "50\n"}}}},
        {nullptr, {"set control 0 3", "ERR\n", controlLine(0, 3), "", {}}},
        {"gyro_range",
         {"set startup 2 1", "ERR\n", startupLine(2), "",
          {{2, "accel_range", "2\n"},
           {2, "accel_frequency", "200\n"},
           {2, "gyro_frequency", "200\n"}}}},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.exchange.request);
        if (c.full == nullptr) {
            check({0, 2}, {c.exchange});
            continue;
        }
        const std::string target = attribute(2, c.full);
        ASSERT_NO_FATAL_FAILURE(bindMount(fullDevice(), target));
        check({0, 2}, {c.exchange}, target);
        ASSERT_EQ(umount(target.c_str()), 0) << std::strerror(errno);
    }
}

// ---------------------------------------------------------------- transport

TEST_F(ImuDaemon, SocketFileIsOpenToEveryone) {
    board_.emplace(std::vector<std::string>{"--imu", "0"});
    // The mode must not depend on the umask the daemon was started with.
    const mode_t old = umask(077);
    startDaemon();
    umask(old);
    ASSERT_FALSE(HasFatalFailure());
    struct stat info {};
    ASSERT_EQ(stat(kSocket, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

TEST_F(ImuDaemon, ReplacesAStaleSocketFile) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kAnyValue, "--timer-latency-us", "0"});
    // Something that is not a socket at all.
    sim::writeFile(kSocket, "left over\n");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(request("set control 0 2"), "OK\n");

    // A daemon that is killed leaves its socket file behind.
    EXPECT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
    struct stat info {};
    ASSERT_EQ(stat(kSocket, &info), 0);
    ASSERT_TRUE(S_ISSOCK(info.st_mode));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(request("set control 0 3"), "OK\n");
    EXPECT_EQ(sim::readFile(kErr), "");
}

// Not serving is a failure, which the service manager answers with a
// restart; the socket is set up before any device is touched, so that a
// restart loop (the path taken for a while) does not configure the devices
// again at every start, undoing what root set meanwhile.
TEST_F(ImuDaemon, FailsWithStatusOneWhenTheSocketCannotBeSetUpAndTouchesNoDevice) {
    board_.emplace(std::vector<std::string>{"--imu", "0"});
    const std::string before = sim::readFile(attribute(0, "accel_range"));
    ASSERT_NO_FATAL_FAILURE(mountFreshTmp("mode=1777", true));
    daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr);
    ASSERT_TRUE(eventually([&] { return hasExited(pid()); })) << "the daemon did not end";
    EXPECT_EQ(daemon_->wait(), 1);
    EXPECT_EQ(sim::readFile(kErr), "bind: Read-only file system\n");
    EXPECT_EQ(sim::readFile(kOut), "");
    EXPECT_EQ(sim::readFile(attribute(0, "accel_range")), before);
}

TEST_F(ImuDaemon, ClientsThatHangUpEarlyDoNotEndTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    const char* const requests[] = {"set timer 0 1", "set control 2 1", "set bmifreq 0 100",
                                    "set bogus 0 1", "set timer 9 1"};
    for (int i = 0; i < 100; ++i) {
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(sendAll(fd, requests[i % 5]));
        close(fd);
    }
    // The daemon takes connections in the order they came: once it has
    // closed one made after them (sending nothing), it has taken all of the
    // above and started a thread for each, however far a loaded machine let
    // it fall behind. Every reply has been attempted once those threads are
    // gone; before, the check below could run while they still wrote
    // timer_control.
    const int last = connectClient();
    ASSERT_GE(last, 0);
    EXPECT_EQ(converse(last, ""), "");
    close(last);
    waitForIdle();
    ASSERT_FALSE(hasExited(pid())) << "the daemon ended";
    EXPECT_EQ(request("set timer 0 4"), "OK\n");
}

TEST_F(ImuDaemon, ServesManyClientsAtOnce) {
    constexpr int kClients = 64;
    std::string devices;
    for (int i = 0; i < kClients; ++i) devices += (i ? "," : "") + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(start({"--imu", devices}));

    // Everyone connects first, then all send together.
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(connectClient());
        ASSERT_GE(fds.back(), 0);
    }
    std::atomic<bool> go{false};
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            const std::string command =
                "set timer " + std::to_string(i) + " " + std::to_string(100 + i);
            replies[i] = converse(fds[i], command);
        });
    }
    go = true;
    for (auto& client : clients) client.join();
    for (int fd : fds) close(fd);

    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i], "OK\n");
        EXPECT_EQ(sim::readFile(attribute(i, "timer_control")), std::to_string(100 + i) + "\n");
    }
}

TEST_F(ImuDaemon, IdleConnectionsDoNotHoldUpOthers) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    constexpr int kIdle = 300;
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(connectClient());
        ASSERT_GE(idle.back(), 0) << "idle client " << i;
    }
    // Every idle connection has its thread, waiting in its read.
    EXPECT_TRUE(eventually([&] { return threadCount(pid()) == idleThreads_ + kIdle; }))
        << "threads: " << threadCount(pid());

    EXPECT_EQ(request("set timer 0 5"), "OK\n");
    EXPECT_EQ(request("set control 2 6"), "OK\n");
    // An idle client that finally speaks is answered too.
    EXPECT_EQ(converse(idle[0], "set bmifreq 2 300"), "OK\n");
    EXPECT_EQ(sim::readFile(attribute(2, "gyro_frequency")), "300\n");
    for (int fd : idle) close(fd);
    waitForIdle();
}

TEST_F(ImuDaemon, ServesAgainAfterRunningOutOfDescriptors) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    ASSERT_NO_FATAL_FAILURE(limitDescriptors(pid(), 8));
    std::vector<int> idle;
    while (static_cast<int>(idle.size()) < 8) {
        idle.push_back(connectClient());
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return threadCount(pid()) == idleThreads_ + 8; })) << threadCount(pid());

    // The daemon cannot accept this one now; it waits in the backlog, and
    // speaks once it has been accepted, so that its attribute write does not
    // race the idle connections for a descriptor.
    const int waiting = connectClient();
    ASSERT_GE(waiting, 0);
    for (int fd : idle) close(fd);
    ASSERT_TRUE(eventually([&] { return threadCount(pid()) == idleThreads_ + 1; })) << threadCount(pid());
    EXPECT_EQ(converse(waiting, "set control 0 7"), "OK\n");
    close(waiting);
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "7\n");
    EXPECT_EQ(request("set timer 0 8"), "OK\n");
}

}  // namespace
