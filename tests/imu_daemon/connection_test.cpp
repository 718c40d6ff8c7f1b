// One connection at a time through the daemon's seam: an IMU_Daemon whose
// sysfs paths lie under a temporary directory, handed the daemon's end of a
// socketpair() and a peer account. Reading, deadlines, the quota, replies
// and the drain, as any user; what only a board shows (the socket path,
// its mode, many real accounts, a driver's attributes) stays on the board.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/imu_reload_mark.h"
#include "common/unique_fd.h"
#include "imu_daemon/IMU_Daemon.h"
#include "imu_daemon/peer_quota.h"
#include "imu_daemon/request.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kova::UniqueFd;

constexpr int kTimeoutMs = 5000;
constexpr char kUntouched[] = "untouched\n";
const std::string kUsage = imu_command::usage() + "\n";
const char* const kAttributes[] = {"accel_range", "gyro_range", "accel_frequency", "gyro_frequency",
                                   "timer_control"};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Everything the daemon writes until it closes the connection.
std::string receiveAll(int fd) {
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
std::string invalidLines(const std::string& text) { return "Invalid command: " + text + "\n" + kUsage; }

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

class ImuDaemonConnection : public testing::Test {
protected:
    void TearDown() override {
        daemon_.reset();  // waits for its connection threads
    }

    std::string attribute(int device, const std::string& name) const {
        return root_ + "/sys/devices/virtual/bmi_spsc/spsc_bmi" + std::to_string(device) + "/" + name;
    }

    // Lays out `devices`, each attribute holding "1\n", and starts a daemon
    // on them (it configures them as it starts).
    void start(const std::vector<int>& devices) {
        for (const char* directory : {"/run", "/sys", "/sys/devices", "/sys/devices/virtual",
                                             "/sys/devices/virtual/bmi_spsc"}) {
            ASSERT_EQ(mkdir((root_ + directory).c_str(), 0755), 0) << std::strerror(errno);
        }
        for (int device : devices) {
            ASSERT_EQ(mkdir(attribute(device, "").c_str(), 0755), 0) << std::strerror(errno);
            for (const char* name : kAttributes) writeFile(attribute(device, name), "1\n");
        }
        testing::internal::CaptureStdout();
        daemon_ = std::make_unique<IMU_Daemon>(DaemonPlaces{root_ + "/imu_daemon.sock", root_});
        testing::internal::GetCapturedStdout();
    }

    // A connection from account `peer`, accepted at `accepted`, handed to
    // the daemon; the client's end (invalid when the daemon refused it at
    // once, having closed its own).
    UniqueFd connect(uid_t peer = getuid(), Clock::time_point accepted = Clock::now(), bool* admitted = nullptr) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return UniqueFd();
        }
        UniqueFd client(pair[0]);
        const timeval timeout{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
        setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const bool served = daemon_->admit(UniqueFd(pair[1]), peer, accepted);
        if (admitted != nullptr) *admitted = served;
        return client;
    }

    // Ends the last of the `held` connections and requires a connection of
    // `account` to be admitted and served once its thread has given the
    // place back (within kTimeoutMs). Wrap in ASSERT_NO_FATAL_FAILURE.
    void endOneAndServe(std::vector<UniqueFd>& held, uid_t account) {
        shutdown(held.back().get(), SHUT_WR);
        EXPECT_EQ(receiveAll(held.back().get()), "");
        held.pop_back();
        const auto given = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
        for (;;) {
            bool admitted = false;
            const UniqueFd fd = connect(account, Clock::now(), &admitted);
            if (admitted) {
                ASSERT_TRUE(sendAll(fd.get(), "set control 0 8\n"));
                EXPECT_EQ(receiveAll(fd.get()), "OK\n");
                return;
            }
            ASSERT_LT(Clock::now(), given) << "the ended connection's place was not given back";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Sends `bytes` in one go (nothing: half-closes instead, as a client
    // that sends nothing) and returns everything the daemon writes until it
    // closes. The connection is not half-closed after a request: the daemon
    // must answer without waiting for the end of input.
    std::string request(const std::string& bytes) {
        const UniqueFd fd = connect();
        if (bytes.empty()) {
            shutdown(fd.get(), SHUT_WR);
        } else if (!sendAll(fd.get(), bytes)) {
            ADD_FAILURE() << "send: " << std::strerror(errno);
            return "<send failed>";
        }
        return receiveAll(fd.get());
    }

    // Runs each exchange on fresh markers in every attribute of `devices`.
    void check(const std::vector<int>& devices, const std::vector<Exchange>& exchanges) {
        for (const Exchange& e : exchanges) {
            SCOPED_TRACE(testing::PrintToString(e.request));
            for (int device : devices) {
                for (const char* name : kAttributes) writeFile(attribute(device, name), kUntouched);
            }
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const std::string reply = request(e.request);
            const std::string out = testing::internal::GetCapturedStdout();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(reply, e.reply);
            EXPECT_EQ(out, e.out);
            EXPECT_EQ(err, e.err);
            for (int device : devices) {
                for (const char* name : kAttributes) {
                    std::string expected = kUntouched;
                    for (const Write& w : e.writes) {
                        if (w.device == device && w.attribute == name) expected = w.text;
                    }
                    EXPECT_EQ(readFile(attribute(device, name)), expected) << attribute(device, name);
                }
            }
        }
    }

    const support::TempDir temp_{"imu-connection"};
    const std::string root_ = temp_.path();
    std::unique_ptr<IMU_Daemon> daemon_;
};

// ---------------------------------------------------------------- commands

// While driver_loader holds the IMU reload mark, a command that would start
// a timer is answered ERR with a notice and writes nothing; stopping a timer
// and every other command go on; once the mark is released, timers start
// again.
TEST_F(ImuDaemonConnection, TimerStartsAreRefusedWhileTheLoaderReloadsTheDriver) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    kova::ReloadHold hold = kova::ReloadHold::take(root_ + kova::kImuReloadMark, std::chrono::seconds(1));
    ASSERT_TRUE(hold.held()) << hold.why();
    const std::string refused = "imu_daemon: timer start on device 0 refused: driver_loader is reloading the IMU "
                                "driver; start it again once the reload is done\n";
    check({0}, {
                   {"set timer 0 1\n", "ERR\n", "", refused, {}},
                   {"set control 0 1\n", "ERR\n", "", refused, {}},
                   {"set control 0 0\n", "OK\n", controlLine(0, 0), "", {{0, "timer_control", "0\n"}}},
                   {"set bmifreq 0 400\n", "OK\n", frequencyLine(0, 400), "",
                    {{0, "accel_frequency", "400\n"}, {0, "gyro_frequency", "400\n"}}},
               });
    hold.release();
    check({0}, {{"set control 0 1\n", "OK\n", controlLine(0, 1), "", {{0, "timer_control", "1\n"}}}});
}

TEST_F(ImuDaemonConnection, CommandGrammar) {
    ASSERT_NO_FATAL_FAILURE(start({0, 2, 3, 7}));
    auto timer = [](int device, const std::string& text) {
        return std::vector<Write>{{device, "timer_control", text}};
    };
    auto invalid = [](const std::string& text) { return Exchange{text, "ERR\n", "", invalidLines(text), {}}; };
    check({0, 2, 3, 7},
          {
              // Each command; the timer's read-back prints nothing.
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

// ---------------------------------------------------------------- reading

TEST_F(ImuDaemonConnection, ActsOnlyOnAWholeRequest) {
    ASSERT_NO_FATAL_FAILURE(start({0, 2}));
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
              {std::string("set control 0 4\0", 16), "OK\n", controlLine(0, 4), "", {{0, "timer_control", "4\n"}}},
              {cutRequest, "ERR\n", "", "", {}},
              {fitting, "OK\n", controlLine(0, 12), "", {{0, "timer_control", "12\n"}}},
              // The longest runs of white space and digits a request can
              // hold, which the command's match follows deepest, on the
              // stack of a connection thread.
              {"set" + std::string(236, ' ') + "control 0 1\n", "OK\n", controlLine(0, 1), "",
               {{0, "timer_control", "1\n"}}},
              {"set control 0 " + std::string(239, '0') + "5\n", "OK\n", controlLine(0, 5), "",
               {{0, "timer_control", "5\n"}}},
              // Two commands: the first is carried out and answered, once.
              {"set control 0 3\nset control 2 4\n", "OK\n", controlLine(0, 3), "",
               {{0, "timer_control", "3\n"}}},
              {"set timer 2 8\nset control 0 4\n", "OK\n", "", "", {{2, "timer_control", "8\n"}}},
          });
}

// The pieces of a value are sent 10 ms apart, so each comes within the
// daemon's short wait (imu_request::kGrace) for the rest of the value: its
// wait begins once it has read the piece before, so no sooner than that
// piece began to be sent. On a loaded machine this thread may send a piece
// later than that (a value written as 1 where 125 was sent in pieces, once):
// the daemon is then right to take the value as whole. A try whose piece
// came later than kGrace after the one before it began, and whose value was
// taken apart, proves nothing, and is made again.
TEST_F(ImuDaemonConnection, WaitsBrieflyForTheRestOfAValue) {
    ASSERT_NO_FATAL_FAILURE(start({0, 2}));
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
        // The rest makes it a value that is no number: nothing is written.
        {{"set bmifreq 0 4", "00.5\n"}, "ERR\n", kUntouched},
    };
    constexpr int kTries = 20;
    std::vector<std::string> untold;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pieces));
        bool told = false;
        for (int attempt = 0; attempt < kTries && !told; ++attempt) {
            writeFile(attribute(0, "accel_frequency"), kUntouched);
            const UniqueFd fd = connect();
            bool inTime = true;
            Clock::time_point previous;
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const auto began = Clock::now();
                ASSERT_TRUE(sendAll(fd.get(), c.pieces[i])) << std::strerror(errno);
                if (i > 0 && Clock::now() - previous >= imu_request::kGrace) inTime = false;
                previous = began;
            }
            const std::string reply = receiveAll(fd.get());
            const std::string frequency = readFile(attribute(0, "accel_frequency"));
            told = inTime || (reply == c.reply && frequency == c.frequency);
            if (!told) continue;
            EXPECT_EQ(reply, c.reply);
            EXPECT_EQ(frequency, c.frequency);
        }
        if (!told) untold.push_back(testing::PrintToString(c.pieces));
    }
    if (!untold.empty()) {
        GTEST_SKIP() << "this thread never sent the pieces within " << imu_request::kGrace.count() << " ms in "
                     << kTries << " tries of " << testing::PrintToString(untold);
    }
}

// The threads of this process.
std::vector<long> ownThreads() {
    std::vector<long> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return threads;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') threads.push_back(std::stol(entry->d_name));
    }
    closedir(dir);
    return threads;
}

// Whether thread `tid` of this process sleeps in the kernel ("S" in its
// stat). Its system call is not read: under qemu's user emulation the
// kernel reports the emulator's calls, in the host's numbering.
bool sleeps(long tid) {
    const std::string stat = readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Set by the handler once it holds the thread (whose wait it ended), and by
// the test once the rest of the value has been sent.
std::atomic<bool> held{false}, restSent{false};

// Holds the thread it interrupts until the rest has been sent, and then for
// longer than the short wait.
void holdUntilTheWaitIsOver(int) {
    held = true;
    const timespec tick{0, 1000000};
    for (int i = 0; i < 5000 && !restSent; ++i) nanosleep(&tick, nullptr);
    const timespec grace{0, static_cast<long>((imu_request::kGrace + std::chrono::milliseconds(20)).count()) * 1000000};
    nanosleep(&grace, nullptr);
}

// The daemon's thread may run late itself: the rest of a value arrives
// within the short wait, but the thread looks for it only after the wait
// is over. It still takes the rest. Here a signal, whose handler runs until
// the rest has been sent and the wait is over, holds the thread that waits
// for the rest.
TEST_F(ImuDaemonConnection, TakesTheRestOfAValueThatCameInTimeWhenItLooksLate) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    struct sigaction hold {}, previous {};
    hold.sa_handler = holdUntilTheWaitIsOver;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &previous), 0);
    held = false;
    restSent = false;
    writeFile(attribute(0, "accel_frequency"), kUntouched);
    // A thread started and ended first: a runtime's own thread that starts
    // with the first (ThreadSanitizer's, which sleeps too) is then one of
    // those before the connection.
    std::thread([] {}).join();
    const std::vector<long> before = ownThreads();
    const UniqueFd fd = connect();
    ASSERT_TRUE(sendAll(fd.get(), "set bmifreq 0 1"));
    // The connection's thread has read the first piece (nothing of it is
    // left unread) and sleeps: it waits for more, as nothing else puts it
    // to sleep before the command is whole.
    long waiting = -1;
    for (int i = 0; i < kTimeoutMs && waiting < 0; ++i) {
        int unread = -1;
        for (long tid : ownThreads()) {
            if (std::find(before.begin(), before.end(), tid) == before.end() && sleeps(tid) &&
                ioctl(fd.get(), SIOCOUTQ, &unread) == 0 && unread == 0) {
                waiting = tid;
            }
        }
        if (waiting < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(waiting, 0) << "no thread waits for the rest of the value";
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), waiting, SIGUSR1), 0) << std::strerror(errno);
    // The rest comes once the wait has ended with nothing to read.
    for (int i = 0; i < kTimeoutMs && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held) << "the signal did not reach the waiting thread";
    ASSERT_TRUE(sendAll(fd.get(), "25\n"));
    restSent = true;
    EXPECT_EQ(receiveAll(fd.get()), "OK\n");
    EXPECT_EQ(readFile(attribute(0, "accel_frequency")), "125\n");
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
}

TEST_F(ImuDaemonConnection, ClosesAConnectionWhoseCommandDoesNotArriveInTime) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    // The deadline counts from the accept: a connection accepted 2 s ago
    // has 1 s of its 3 s left.
    const auto acceptedEarlier = [] { return Clock::now() - std::chrono::seconds(2); };
    // Silent: closed without a reply, at the deadline and not before it.
    {
        const auto accepted = acceptedEarlier();
        const UniqueFd fd = connect(getuid(), accepted);
        EXPECT_EQ(receiveAll(fd.get()), "");
        EXPECT_GE(Clock::now() - accepted, std::chrono::milliseconds(3000));
    }
    // Trickling the digits of a value, each within the short wait for the
    // rest of a value, does not move the deadline: the connection ends at
    // the deadline, and nothing is written. The value is too large from the
    // first byte on, so that a machine too loaded to keep within the short
    // wait makes the daemon answer ERR early, never write a number.
    {
        writeFile(attribute(0, "accel_frequency"), kUntouched);
        const auto accepted = acceptedEarlier();
        const UniqueFd fd = connect(getuid(), accepted);
        const int client = fd.get();
        std::thread trickle([client] {
            if (!sendAll(client, "set bmifreq 0 1000000000000")) return;
            for (int i = 0; i < 120; ++i) {
                // 25 ms apart: the trickle would last 3 s.
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                if (!sendAll(client, "0")) return;
            }
        });
        const std::string reply = receiveAll(fd.get());
        const auto ended = Clock::now() - accepted;
        EXPECT_TRUE(reply.empty() || reply == "ERR\n") << reply;
        EXPECT_LT(ended, std::chrono::milliseconds(4500)) << "the trickle moved the deadline";
        shutdown(fd.get(), SHUT_RDWR);
        trickle.join();
        EXPECT_EQ(readFile(attribute(0, "accel_frequency")), kUntouched);
    }
    EXPECT_EQ(request("set control 0 1\n"), "OK\n");
}

// ---------------------------------------------------------------- replies and the drain

TEST_F(ImuDaemonConnection, ReplyIsNotLostToBytesSentAfterTheCommand) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    const UniqueFd fd = connect();
    // More than the 255 bytes the daemon reads, in one write.
    const auto sent = Clock::now();
    ASSERT_TRUE(sendAll(fd.get(), "set control 0 5\n" + std::string(300, 'x')));
    // The client goes on writing after that: the daemon has read the
    // command and answered, yet it reads what the client sends for
    // kDrainTime after its answer, so no write may fail within kDrainTime of
    // the command. Later ones may, on a machine too loaded to make the
    // writes in time: the daemon has closed by then.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!sendAll(fd.get(), std::string(100, 'x'))) {
            const int error = errno;
            EXPECT_GE(Clock::now() - sent, imu_request::kDrainTime) << "write " << i << ": " << std::strerror(error);
            break;
        }
    }
    char reply[16] = {};
    EXPECT_EQ(recv(fd.get(), reply, sizeof reply, 0), 3);
    EXPECT_STREQ(reply, "OK\n");
    EXPECT_EQ(readFile(attribute(0, "timer_control")), "5\n");
}

// The end of the reply comes while the daemon still reads what the client
// sends (it shuts its side down first, and closes kDrainTime later): the
// client's writes succeed until it has seen the end, and once more after
// it. Had the end come with the close, or the close with no drain before
// it, a write would fail. A write fails for a sound daemon only when this
// thread has been held up for most of kDrainTime, so that the close came
// before it looked again: such a try proves nothing, and is made again.
TEST_F(ImuDaemonConnection, ShowsTheEndOfTheReplyAtOnceToAClientStillWriting) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    constexpr int kTries = 20;
    constexpr auto kHeldUp = imu_request::kDrainTime / 2;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const UniqueFd fd = connect();
        auto looked = Clock::now();
        Clock::duration longest{0};
        const auto lookAgain = [&] {
            const auto now = Clock::now();
            longest = std::max(longest, now - looked);
            looked = now;
        };
        // Bytes after the command, and more to come.
        ASSERT_TRUE(sendAll(fd.get(), "set control 0 5\nextra"));
        std::string received;
        bool ended = false, closed = false;
        for (int i = 0; i < 200 && !ended && !closed; ++i) {
            lookAgain();
            if (!sendAll(fd.get(), "more")) {
                closed = true;
                break;
            }
            pollfd readable = {fd.get(), POLLIN, 0};
            if (poll(&readable, 1, 5) != 1) continue;
            char buffer[16];
            const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
            closed = n < 0;  // a reset: the daemon closed with bytes unread
            ended = n == 0;
            if (n > 0) received.append(buffer, static_cast<size_t>(n));
        }
        if (ended) {
            lookAgain();
            closed = !sendAll(fd.get(), "more");
        }
        lookAgain();
        if (closed && longest >= kHeldUp) continue;
        EXPECT_FALSE(closed) << "the daemon closed the connection before it showed the end of the reply, or "
                                "without reading what came after it; attempt "
                             << attempt;
        EXPECT_EQ(received, "OK\n");
        EXPECT_TRUE(ended) << "no end of the reply";
        return;
    }
    GTEST_SKIP() << "this thread was held up for " << std::chrono::milliseconds(kHeldUp).count()
                 << " ms or more in each of " << kTries << " tries";
}

// ---------------------------------------------------------------- admission

// An account holding its whole share of idle connections is refused more
// at once, while other accounts and root are served; a client that hung up
// without a byte gets no thread at all.
TEST_F(ImuDaemonConnection, OneAccountsShareOfConnectionsLeavesOthersServed) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    constexpr uid_t kAccount = 54321;
    std::vector<UniqueFd> held;
    for (int i = 0; i < PeerQuota::kPerAccount; ++i) {
        bool admitted = false;
        held.push_back(connect(kAccount, Clock::now(), &admitted));
        ASSERT_TRUE(admitted) << i;
    }
    bool admitted = true;
    const UniqueFd refused = connect(kAccount, Clock::now(), &admitted);
    EXPECT_FALSE(admitted);
    // Closed at once, unanswered.
    pollfd state = {refused.get(), POLLIN, 0};
    EXPECT_EQ(poll(&state, 1, 0), 1);
    EXPECT_EQ(receiveAll(refused.get()), "");

    for (const uid_t other : {kAccount + 1, 0u}) {
        SCOPED_TRACE(other);
        const UniqueFd fd = connect(other);
        ASSERT_TRUE(sendAll(fd.get(), "set control 0 7\n"));
        EXPECT_EQ(receiveAll(fd.get()), "OK\n");
    }

    // A connection that ends gives its place back.
    ASSERT_NO_FATAL_FAILURE(endOneAndServe(held, kAccount));

    // Hung up before sending anything: refused without a thread, whoever it is.
    for (const uid_t who : {kAccount + 2, 0u}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        close(pair[0]);
        EXPECT_FALSE(daemon_->admit(UniqueFd(pair[1]), who, Clock::now())) << who;
    }
    for (UniqueFd& fd : held) shutdown(fd.get(), SHUT_WR);
}

// Ordinary accounts together may have PeerQuota::kAllAccounts connections
// in progress, to the last place: each account holding its whole share,
// the last place is taken and the next connection, of an account with none
// in progress, is refused at once, while root is served. Once one ends, an
// ordinary account is served again.
TEST_F(ImuDaemonConnection, OrdinaryAccountsTogetherHaveTheirShareToTheLastPlace) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    constexpr uid_t kFirst = 54321;
    constexpr int kAccounts = PeerQuota::kAllAccounts / PeerQuota::kPerAccount;
    static_assert(kAccounts * PeerQuota::kPerAccount == PeerQuota::kAllAccounts, "whole shares fill it");
    std::vector<UniqueFd> held;
    for (int a = 0; a < kAccounts; ++a) {
        for (int i = 0; i < PeerQuota::kPerAccount; ++i) {
            bool admitted = false;
            held.push_back(connect(kFirst + static_cast<uid_t>(a), Clock::now(), &admitted));
            ASSERT_TRUE(admitted) << "place " << held.size() << " of " << PeerQuota::kAllAccounts;
        }
    }
    constexpr uid_t kOther = kFirst + kAccounts;
    bool admitted = true;
    const UniqueFd refused = connect(kOther, Clock::now(), &admitted);
    EXPECT_FALSE(admitted) << "place " << PeerQuota::kAllAccounts + 1 << " was given";
    EXPECT_EQ(receiveAll(refused.get()), "");
    {
        const UniqueFd root = connect(0);
        ASSERT_TRUE(sendAll(root.get(), "set control 0 7\n"));
        EXPECT_EQ(receiveAll(root.get()), "OK\n");
    }

    ASSERT_NO_FATAL_FAILURE(endOneAndServe(held, kOther));
    for (UniqueFd& fd : held) shutdown(fd.get(), SHUT_WR);
}

// Every served connection gives its place back, to its account's share and
// to that of all ordinary accounts together: one account's 40 requests one
// after another, more than its share, and then 300 requests of ten other
// accounts taking turns, more than all accounts' share, are each answered.
TEST_F(ImuDaemonConnection, EveryServedConnectionGivesItsPlaceBack) {
    ASSERT_NO_FATAL_FAILURE(start({0}));
    static_assert(40 > PeerQuota::kPerAccount && 300 > PeerQuota::kAllAccounts, "more requests than places");
    constexpr uid_t kAccount = 54321;
    auto served = [&](uid_t who, int value) -> std::string {
        bool admitted = false;
        const UniqueFd fd = connect(who, Clock::now(), &admitted);
        if (!admitted) return "<refused>";
        if (!sendAll(fd.get(), "set control 0 " + std::to_string(value) + "\n")) return "<send failed>";
        return receiveAll(fd.get());
    };
    std::string firstWrong;
    testing::internal::CaptureStdout();  // a trace line per request
    for (int i = 0; i < 340 && firstWrong.empty(); ++i) {
        const uid_t who = i < 40 ? kAccount : kAccount + 1 + static_cast<uid_t>(i % 10);
        const std::string reply = served(who, i);
        if (reply != "OK\n") firstWrong = "request " + std::to_string(i) + " of account " + std::to_string(who) + ": " + reply;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(firstWrong, "");
    EXPECT_EQ(readFile(attribute(0, "timer_control")), "339\n");
}

}  // namespace
