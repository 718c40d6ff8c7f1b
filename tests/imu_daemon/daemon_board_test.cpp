// imu_daemon on the simulated board, driven over its real socket: start-up
// configuration, commands and replies, console lines, attribute writes, and
// the socket server's handling of odd, failing, many and idle clients.
#include <gtest/gtest.h>

#include <poll.h>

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
    ASSERT_NO_FATAL_FAILURE(bindMount("/dev/full", attribute(0, "accel_range")));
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

TEST_F(ImuDaemon, CommandGrammar) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2,3,7"}));
    auto timer = [](int device, const std::string& text) {
        return std::vector<Write>{{device, "timer_control", text}};
    };
    auto invalid = [](const std::string& text) {
        return Exchange{text, "ERR\n", "", invalidLines(text), {}};
    };
    check({0, 2, 3, 7},
          {
              // The four commands; the timer's read-back prints nothing.
              {"set control 0 1\n", "OK\n", controlLine(0, 1), "", timer(0, "1\n")},
              {"set bmifreq 2 400", "OK\n", frequencyLine(2, 400), "",
               {{2, "accel_frequency", "400\n"}, {2, "gyro_frequency", "400\n"}}},
              {"set startup 3 5", "OK\n", startupLine(3), "",
               {{3, "accel_range", "2\n"},
                {3, "gyro_range", "1\n"},
                {3, "accel_frequency", "200\n"},
                {3, "gyro_frequency", "200\n"}}},
              {"set timer 0 5", "OK\n", "", "", timer(0, "5\n")},
              // Numbers: leading zeros, paths rebuilt from the number, limits.
              {"set timer 0 007", "OK\n", "", "", timer(0, "7\n")},
              {"set control 007 3", "OK\n", controlLine(7, 3), "", timer(7, "3\n")},
              {"set control 00000000002 2147483647", "OK\n", controlLine(2, 2147483647), "",
               timer(2, "2147483647\n")},
              // Trailing text; a search anywhere in the text; any white space.
              {"set timer 0 1 2", "OK\n", "", "", timer(0, "1\n")},
              {"set timer 0 1;x", "OK\n", "", "", timer(0, "1\n")},
              {"reset timer 0 6", "OK\n", "", "", timer(0, "6\n")},
              {"please set timer 0 6 now", "OK\n", "", "", timer(0, "6\n")},
              {"set set control 2 6", "OK\n", controlLine(2, 6), "", timer(2, "6\n")},
              {"set\tcontrol\t2\t9", "OK\n", controlLine(2, 9), "", timer(2, "9\n")},
              {"set\ncontrol\n2\n9", "OK\n", controlLine(2, 9), "", timer(2, "9\n")},
              {"set\vcontrol\f3\r4", "OK\n", controlLine(3, 4), "", timer(3, "4\n")},
              {" \t set control 3 4 \r\n", "OK\n", controlLine(3, 4), "", timer(3, "4\n")},
              // Invalid: two lines on standard error with the trimmed text,
              // ERR, nothing written.
              invalid("SET timer 0 1"),
              // Control characters are echoed escaped: a request cannot
              // start a line of its own in the log.
              {"set Timer\t0 1\n", "ERR\n", "", invalidLines("set Timer\\t0 1"), {}},
              {"x\n[IMU_Daemon] Listening on /forged\r\x1b[0m\x7f\x01 \xc3\xa9", "ERR\n", "",
               invalidLines("x\\n[IMU_Daemon] Listening on /forged\\r\\x1b[0m\\x7f\\x01 \xc3\xa9"), {}},
              // C1 controls raw and UTF-8 encoded, bidirectional overrides and
              // isolates, bytes that are not UTF-8, and the backslash itself.
              {"x \x9b" "2J \xc2\x9b" "2J \xe2\x80\xae" "evil\xe2\x80\xac \xe2\x81\xa6\xe2\x81\xa9 \xff \\n",
               "ERR\n", "",
               invalidLines("x \\x9b2J \\xc2\\x9b2J \\xe2\\x80\\xaeevil\\xe2\\x80\\xac "
                            "\\xe2\\x81\\xa6\\xe2\\x81\\xa9 \\xff \\\\n"),
               {}},
              invalid("set timer 0 -1"),
              // A value that goes on as a number or a word: nothing written.
              invalid("set bmifreq 0 1e3"),
              invalid("set bmifreq 0 1,600"),
              invalid("set bmifreq 0 400.9"),
              invalid("set timer 0 0x1"),
              invalid("set timer 0 1abc"),
              invalid("set timer 0x 1"),
              invalid("set bogus 2 9"),
              invalid("set control 2"),
              invalid("hello"),
              invalid("set control 2147483648 1"),
              invalid("set bmifreq 0 99999999999"),
              invalid("set timer 99999999999999999999 1"),
              // A device that does not exist: nothing can be written.
              {"set timer 9 1", "ERR\n", "", "", {}},
              {"set control 9 1", "ERR\n", controlLine(9, 1), "", {}},
              {"set bmifreq 9 100", "ERR\n", frequencyLine(9, 100), "", {}},
              {"set startup 9 1", "ERR\n", startupLine(9), "", {}},
              // Still serving after all of the above.
              {"set control 0 1", "OK\n", controlLine(0, 1), "", timer(0, "1\n")},
          });
}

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
// are never refused: there, /dev/full stands for a failing attribute.
TEST_F(ImuDaemon, FailedAttributeWriteAnswersErrAfterTheWholeRow) {
    ASSERT_NO_FATAL_FAILURE(startWithDriverRanges({"--imu", "0,2"}));
    struct Failing {
        const char* full;  // an attribute covered with /dev/full, or nullptr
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
        ASSERT_NO_FATAL_FAILURE(bindMount("/dev/full", target));
        check({0, 2}, {c.exchange}, target);
        ASSERT_EQ(umount(target.c_str()), 0) << std::strerror(errno);
    }
}

// ---------------------------------------------------------------- transport

TEST_F(ImuDaemon, ActsOnlyOnAWholeRequest) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    // A value that runs to the 255th byte may go on beyond it: ERR, and
    // nothing is written, rather than the number cut at byte 255.
    std::string cutRequest = std::string(239, ' ') + "set control 0 12345";
    ASSERT_EQ(cutRequest.find("345"), 255u);
    cutRequest += "\nset control 2 1\n";
    // The same command ending before byte 255 is whole.
    const std::string fitting = std::string(238, ' ') + "set control 0 12\n" + std::string(300, 'x');
    check({0, 2},
          {
              // Nothing sent, or only white space: closed without a reply.
              {"", "", "", "", {}},
              {"  \n\t\r\n ", "", "", "", {}},
              // A NUL ends the request.
              {std::string("set control 0 4\0set control 2 5\n", 32), "OK\n", controlLine(0, 4), "",
               {{0, "timer_control", "4\n"}}},
              {std::string("\0set control 0 4", 16), "", "", "", {}},
              {cutRequest, "ERR\n", "", "", {}},
              {fitting, "OK\n", controlLine(0, 12), "", {{0, "timer_control", "12\n"}}},
              // Two commands: the first is carried out and answered, once.
              {"set control 0 3\nset control 2 4\n", "OK\n", controlLine(0, 3), "",
               {{0, "timer_control", "3\n"}}},
              {"set timer 2 8\nset control 0 4\n", "OK\n", "", "", {{2, "timer_control", "8\n"}}},
          });
}

TEST_F(ImuDaemon, WaitsBrieflyForTheRestOfAValue) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    struct Case {
        std::vector<std::string> pieces;  // sent 10 ms apart
        std::string reply;
        std::string frequency;            // accel_frequency of device 0 afterwards
    };
    const Case cases[] = {
        // The value goes on in the next piece: the whole of it is written.
        {{"set bmifreq 0 4", "00\n"}, "OK\n", "400\n"},
        {{"set bmifreq 0 1", "2", "5"}, "OK\n", "125\n"},
        // The value was whole: what follows it does not change it.
        {{"set bmifreq 0 4 ", "00\n"}, "OK\n", "4\n"},
        {{"set bmifreq 0 7\n"}, "OK\n", "7\n"},
        // No line end at all: answered once the short wait is over.
        {{"set bmifreq 0 5"}, "OK\n", "5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pieces));
        sim::writeDeviceState(attribute(0, "accel_frequency"), kUntouched);
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(sendAll(fd, c.pieces[i])) << std::strerror(errno);
        }
        EXPECT_EQ(receiveAll(fd), c.reply);
        close(fd);
        EXPECT_EQ(sim::readFile(attribute(0, "accel_frequency")), c.frequency);
    }
}

TEST_F(ImuDaemon, ReplyIsNotLostToBytesSentAfterTheCommand) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    // More than the 255 bytes the daemon reads, in one write.
    ASSERT_TRUE(sendAll(fd, "set control 0 5\n" + std::string(300, 'x')));
    // The client goes on writing after that: the daemon has read the
    // command and answered, yet none of these writes may fail.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(sendAll(fd, std::string(100, 'x'))) << i << ": " << std::strerror(errno);
    }
    char reply[16] = {};
    EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 3);
    EXPECT_STREQ(reply, "OK\n");
    close(fd);
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "5\n");
}

TEST_F(ImuDaemon, ShowsTheEndOfTheReplyAtOnceToAClientStillWriting) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    // Bytes after the command, and more to come.
    ASSERT_TRUE(sendAll(fd, "set control 0 5\nextra"));
    std::string received;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ASSERT_TRUE(sendAll(fd, "more")) << "write " << i << ": " << std::strerror(errno);
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 5) != 1) continue;
        char buffer[16];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GE(n, 0) << std::strerror(errno);
        ended = n == 0;
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, "OK\n");
    ASSERT_TRUE(ended) << "no end of the reply";
    // The end came while the daemon still reads what the client sends (it
    // shut its side down first): the client's next write still succeeds.
    // Had the end come with the close, that write would fail.
    EXPECT_TRUE(sendAll(fd, "more")) << std::strerror(errno);
    close(fd);
}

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

TEST_F(ImuDaemon, FailsWithStatusOneWhenTheSocketCannotBeSetUp) {
    board_.emplace(std::vector<std::string>{"--imu", "0"});
    ASSERT_NO_FATAL_FAILURE(mountFreshTmp("mode=1777", true));
    daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr);
    ASSERT_TRUE(eventually([&] { return hasExited(pid()); })) << "the daemon did not end";
    // Not serving is a failure, which the service manager answers with a restart.
    EXPECT_EQ(daemon_->wait(), 1);
    EXPECT_EQ(sim::readFile(kErr), "bind: Read-only file system\n");
    const std::string out = sim::readFile(kOut);
    EXPECT_NE(out.find("### [TRACE] Initialization complete\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Listening"), std::string::npos) << out;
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
    // Every reply has been attempted once all connection threads are gone.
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
