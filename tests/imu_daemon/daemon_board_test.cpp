// imu_daemon on the simulated board, driven over its real socket: start-up
// configuration, commands and replies, console lines, attribute writes, and
// the socket server's handling of odd, failing, many and idle clients.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sim_board.h"

namespace {

constexpr char kSocket[] = "/tmp/imu_daemon.sock";
constexpr char kOut[] = "/run/simboard/daemon.out";
constexpr char kErr[] = "/run/simboard/daemon.err";
constexpr char kListening[] = "[IMU_Daemon] Listening on /tmp/imu_daemon.sock\n";
constexpr char kUsage[] = "Usage: set [bmifreq|startup|control|timer] <device_number> <value>\n";
// Bound on every wait for the daemon; a hung daemon fails the test.
constexpr int kTimeoutMs = 5000;

const char* const kAttributes[] = {"accel_range", "gyro_range", "accel_frequency",
                                   "gyro_frequency", "timer_control"};

std::string attribute(int device, const std::string& name) {
    return "/sys/devices/virtual/bmi_spsc/spsc_bmi" + std::to_string(device) + "/" + name;
}

// Expected console lines.
std::string controlLine(int device, long value) {
    return "[TRACE] Setting SPSC timer control for device " + std::to_string(device) + " to " +
           std::to_string(value) + "\n";
}
std::string frequencyLine(int device, long value) {
    return "[TRACE] Setting SPSC BMI frequency for device " + std::to_string(device) + " to " +
           std::to_string(value) + "\n";
}
std::string startupLine(int device) {
    return "[TRACE] Executing startup for SPSC device " + std::to_string(device) + "\n";
}
std::string invalidLines(const std::string& text) {
    return "Invalid command: " + text + "\n" + kUsage;
}

using Clock = std::chrono::steady_clock;

// Polls `done` every few milliseconds until it holds or the timeout passes.
template <typename Predicate>
bool eventually(Predicate done, int timeoutMs = kTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True once the process has ended; it is left unreaped for Background.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// The numeric entries of /proc/<pid>/<what>: thread ids or descriptors.
std::vector<long> procEntries(pid_t pid, const std::string& what) {
    std::vector<long> entries;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
    if (dir == nullptr) return entries;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') entries.push_back(std::stol(entry->d_name));
    }
    closedir(dir);
    return entries;
}

// Threads of a running process (the main thread plus its connection threads).
int threadCount(pid_t pid) { return static_cast<int>(procEntries(pid, "task").size()); }

void bindMount(const std::string& source, const std::string& target) {
    ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
}

void makeReadOnly(const std::string& target) {
    ASSERT_EQ(mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << target << ": " << std::strerror(errno);
}

// A connected client with send and receive timeouts (they bound connect too).
// -1, with a test failure, when the daemon does not take the connection.
int connectClient() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return -1;
    }
    const timeval timeout{kTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends `bytes` in one go (an empty request half-closes the connection
// instead, as a client that sends nothing) and returns everything the daemon
// writes until it closes the connection. The connection is not half-closed
// after a request, so a daemon that waits for more than its one read hangs
// here until the timeout and fails the test.
std::string converse(int fd, const std::string& bytes) {
    if (bytes.empty()) {
        shutdown(fd, SHUT_WR);
    } else if (!sendAll(fd, bytes)) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return "<send failed>";
    }
    std::string reply;
    char buffer[64];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // A close with request bytes left unread resets the connection.
        if (n == 0 || errno == ECONNRESET) return reply;
        if (errno == EINTR) continue;
        ADD_FAILURE() << "no end of reply within " << kTimeoutMs << " ms (" << std::strerror(errno)
                      << "); received so far: " << testing::PrintToString(reply);
        return reply + "<timeout>";
    }
}

struct Console {
    std::string out;
    std::string err;
};

struct Write {
    int device;
    std::string attribute;
    std::string text;
};

// One request with what it must print and answer, and the attributes it
// changes; every other attribute must keep the marker it held before.
struct Exchange {
    std::string request;
    std::string reply;
    std::string out;
    std::string err;
    std::vector<Write> writes;
};

constexpr char kUntouched[] = "untouched\n";

class ImuDaemon : public testing::Test {
protected:
    // Lays out a board and starts the daemon on it; wrap in ASSERT_NO_FATAL_FAILURE.
    void start(const std::vector<std::string>& shape) {
        board_.emplace(shape);
        startDaemon();
    }

    // Starts the daemon on the board laid out already and waits for its
    // listening line.
    void startDaemon() {
        // An earlier daemon's listening line must not be taken for this one's.
        unlink(kOut);
        unlink(kErr);
        daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr);
        const bool listening = eventually([&] {
            return sim::readFile(kOut).find(kListening) != std::string::npos ||
                   hasExited(daemon_->pid());
        }) && !hasExited(daemon_->pid());
        ASSERT_TRUE(listening) << "stdout:\n"
                               << sim::readFile(kOut) << "stderr:\n"
                               << sim::readFile(kErr);
    }

    pid_t pid() const { return daemon_->pid(); }

    std::string request(const std::string& bytes) {
        const int fd = connectClient();
        if (fd < 0) return "<no connection>";
        std::string reply = converse(fd, bytes);
        close(fd);
        return reply;
    }

    static Console console() { return {sim::readFile(kOut), sim::readFile(kErr)}; }
    // What the daemon printed since `before`.
    static Console since(const Console& before) {
        const Console now = console();
        return {now.out.substr(std::min(before.out.size(), now.out.size())),
                now.err.substr(std::min(before.err.size(), now.err.size()))};
    }

    // Waits until the daemon has finished every connection it accepted.
    void waitForIdle() {
        EXPECT_TRUE(eventually([&] { return threadCount(pid()) == 1; }))
            << "threads: " << threadCount(pid());
    }

    // Runs each exchange on fresh markers in every attribute of `devices`
    // except `covered` (a file mounted over, left alone).
    void check(const std::vector<int>& devices, const std::vector<Exchange>& exchanges,
               const std::string& covered = "") {
        for (const Exchange& e : exchanges) {
            SCOPED_TRACE(testing::PrintToString(e.request));
            for (int device : devices) {
                for (const char* name : kAttributes) {
                    if (attribute(device, name) != covered) {
                        sim::writeFile(attribute(device, name), kUntouched);
                    }
                }
            }
            const Console before = console();
            EXPECT_EQ(request(e.request), e.reply);
            const Console printed = since(before);
            EXPECT_EQ(printed.out, e.out);
            EXPECT_EQ(printed.err, e.err);
            for (int device : devices) {
                for (const char* name : kAttributes) {
                    if (attribute(device, name) == covered) continue;
                    std::string expected = kUntouched;
                    for (const Write& w : e.writes) {
                        if (w.device == device && w.attribute == name) expected = w.text;
                    }
                    EXPECT_EQ(sim::readFile(attribute(device, name)), expected)
                        << attribute(device, name);
                }
            }
        }
    }

    std::optional<sim::Board> board_;
    std::optional<sim::Background> daemon_;
};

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
              {"set timer 0 1abc", "OK\n", "", "", timer(0, "1\n")},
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
              {"set Timer\t0 1\n", "ERR\n", "", invalidLines("set Timer\t0 1"), {}},
              invalid("set timer 0 -1"),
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
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    // /dev/full fails every write and reads back NUL bytes.
    ASSERT_NO_FATAL_FAILURE(bindMount("/dev/full", attribute(0, "timer_control")));
    EXPECT_EQ(request("set timer 0 1"), "ERR\n");
    EXPECT_EQ(request("set timer 0 0"), "ERR\n");
    ASSERT_EQ(umount(attribute(0, "timer_control").c_str()), 0);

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

    // Device 0's timer works again.
    EXPECT_EQ(request("set timer 0 3"), "OK\n");
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "3\n");
}

TEST_F(ImuDaemon, FailedAttributeWriteAnswersErrAfterTheWholeRow) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    struct Failing {
        int device;
        const char* attribute;
        Exchange exchange;
    };
    const Failing cases[] = {
        {0, "accel_frequency",
         {"set bmifreq 0 400", "ERR\n", frequencyLine(0, 400), "",
          {{0, "gyro_frequency", "400\n"}}}},
        {2, "gyro_range",
         {"set startup 2 1", "ERR\n", startupLine(2), "",
          {{2, "accel_range", "2\n"},
           {2, "accel_frequency", "200\n"},
           {2, "gyro_frequency", "200\n"}}}},
        {2, "gyro_frequency",
         {"set bmifreq 2 50", "ERR\n", frequencyLine(2, 50), "", {{2, "accel_frequency", "50\n"}}}},
        {0, "timer_control", {"set control 0 3", "ERR\n", controlLine(0, 3), "", {}}},
    };
    for (const Failing& c : cases) {
        const std::string target = attribute(c.device, c.attribute);
        SCOPED_TRACE(target);
        ASSERT_NO_FATAL_FAILURE(bindMount("/dev/full", target));
        check({0, 2}, {c.exchange}, target);
        ASSERT_EQ(umount(target.c_str()), 0) << std::strerror(errno);
    }
}

// ---------------------------------------------------------------- transport

TEST_F(ImuDaemon, OneReadOfOneRequest) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    // A command whose value is cut by the 255-byte read: only "12" arrives.
    std::string longRequest = std::string(239, ' ') + "set control 0 12345";
    ASSERT_EQ(longRequest.find("345"), 255u);
    longRequest += "\nset control 2 1\n";
    check({0, 2},
          {
              // Nothing sent, or only white space: closed without a reply.
              {"", "", "", "", {}},
              {"  \n\t\r\n ", "", "", "", {}},
              // A NUL ends the request.
              {std::string("set control 0 4\0set control 2 5\n", 32), "OK\n", controlLine(0, 4), "",
               {{0, "timer_control", "4\n"}}},
              {std::string("\0set control 0 4", 16), "", "", "", {}},
              {longRequest, "OK\n", controlLine(0, 12), "", {{0, "timer_control", "12\n"}}},
              // Two commands: the first is carried out and answered, once.
              {"set control 0 3\nset control 2 4\n", "OK\n", controlLine(0, 3), "",
               {{0, "timer_control", "3\n"}}},
              {"set timer 2 8\nset control 0 4\n", "OK\n", "", "", {{2, "timer_control", "8\n"}}},
          });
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
    board_.emplace(std::vector<std::string>{"--imu", "0"});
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

TEST_F(ImuDaemon, EndsWithStatusZeroWhenTheSocketCannotBeBound) {
    board_.emplace(std::vector<std::string>{"--imu", "0"});
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr);
    ASSERT_TRUE(eventually([&] { return hasExited(pid()); })) << "the daemon did not end";
    EXPECT_EQ(daemon_->wait(), 0);
    const std::vector<std::string> err = sim::lines(sim::readFile(kErr));
    ASSERT_EQ(err.size(), 1u) << sim::readFile(kErr);
    EXPECT_EQ(err[0].rfind("bind: ", 0), 0u) << err[0];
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
    EXPECT_TRUE(eventually([&] { return threadCount(pid()) == kIdle + 1; }))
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
    // A descriptor limit that leaves exactly eight free descriptor numbers.
    const std::vector<long> open = procEntries(pid(), "fd");
    ASSERT_FALSE(open.empty());
    rlim_t highest = 0;
    for (long free = 0; free < 8; ++highest) {
        if (std::find(open.begin(), open.end(), static_cast<long>(highest)) == open.end()) ++free;
    }
    const rlimit limit{highest, highest};
    ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::vector<int> idle;
    while (static_cast<int>(idle.size()) < 8) {
        idle.push_back(connectClient());
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return threadCount(pid()) == 9; })) << threadCount(pid());

    // The daemon cannot accept this one now; it waits in the backlog.
    const int waiting = connectClient();
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(sendAll(waiting, "set control 0 7"));
    for (int fd : idle) close(fd);
    EXPECT_EQ(converse(waiting, ""), "OK\n");
    close(waiting);
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "7\n");
    EXPECT_EQ(request("set timer 0 8"), "OK\n");
}

}  // namespace
