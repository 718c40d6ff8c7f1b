// Drives imu_daemon on the simulated board over its real socket: a fixture
// that starts the daemon, clients with bounded waits, and views of the
// daemon's threads and descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

#include "common/imu_command.h"
#include "support/sim_board.h"

namespace daemon_test {

constexpr char kSocket[] = "/tmp/imu_daemon.sock";
constexpr char kOut[] = "/run/simboard/daemon.out";
constexpr char kErr[] = "/run/simboard/daemon.err";
constexpr char kListening[] = "[IMU_Daemon] Listening on /tmp/imu_daemon.sock\n";
const std::string kUsage = imu_command::usage() + "\n";
// Bound on every wait for the daemon; a hung daemon fails the test.
constexpr int kTimeoutMs = 5000;
// Bound on a wait that a loaded machine may well stretch past kTimeoutMs
// while the daemon is sound: one reply of many that it serves at once. Only
// a daemon that has stopped answering crosses it.
constexpr int kHungMs = 60000;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVA_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define KOVA_TEST_ASAN 1
#endif
#endif
#ifdef __SANITIZE_THREAD__
#define KOVA_TEST_TSAN 1
#endif
#ifdef __SANITIZE_ADDRESS__
#define KOVA_TEST_ASAN 1
#endif
// A sanitizer build runs the daemon several times slower: a bound on how
// long the daemon takes is scaled by this much.
#if defined(KOVA_TEST_TSAN) || defined(KOVA_TEST_ASAN)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
// The thread sanitizer's runtime keeps a file of its own open in /tmp (and
// starts a thread of its own along with the program's first thread, which
// the daemon starts before it listens).
#ifdef KOVA_TEST_TSAN
constexpr int kRuntimeFilesInTmp = 1;
#else
constexpr int kRuntimeFilesInTmp = 0;
#endif

const char* const kAttributes[] = {"accel_range", "gyro_range", "accel_frequency",
                                   "gyro_frequency", "timer_control"};

// Mounts a fresh tmpfs with `options` over the board's /tmp, read-only when
// asked. A checkout under /tmp (CI clones there) stays visible through it:
// its top directory is bound back from the /tmp the new one covers, at the
// cost of one inode. Wrap in ASSERT_NO_FATAL_FAILURE.
inline void mountFreshTmp(const std::string& options, bool readOnly = false) {
    const int covered = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(covered, 0) << std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{covered};
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    const std::string binary = IMU_DAEMON_BIN;
    if (binary.rfind("/tmp/", 0) == 0) {
        const std::string top = binary.substr(5, binary.find('/', 5) - 5);
        const std::string from = "/proc/self/fd/" + std::to_string(covered) + "/" + top;
        ASSERT_EQ(mkdir(("/tmp/" + top).c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(mount(from.c_str(), ("/tmp/" + top).c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << std::strerror(errno);
    }
    // A fresh mount has no file open for writing yet, so the remount cannot
    // be refused as busy.
    if (readOnly) {
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
}

inline std::string attribute(int device, const std::string& name) {
    return "/sys/devices/virtual/bmi_spsc/spsc_bmi" + std::to_string(device) + "/" + name;
}

// Expected console lines.
inline std::string controlLine(int device, long value) {
    return "[TRACE] Setting SPSC timer control for device " + std::to_string(device) + " to " +
           std::to_string(value) + "\n";
}
inline std::string frequencyLine(int device, long value) {
    return "[TRACE] Setting SPSC BMI frequency for device " + std::to_string(device) + " to " +
           std::to_string(value) + "\n";
}
inline std::string startupLine(int device) {
    return "[TRACE] Executing startup for SPSC device " + std::to_string(device) + "\n";
}
inline std::string invalidLines(const std::string& text) {
    return "Invalid command: " + text + "\n" + kUsage;
}

using Clock = std::chrono::steady_clock;

// Polls `done` every few milliseconds until it holds or the timeout passes.
template <typename Predicate>
inline bool eventually(Predicate done, int timeoutMs = kTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True once the process has ended; it is left unreaped for Background.
inline bool hasExited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// The numeric entries of /proc/<pid>/<what>: thread ids or descriptors.
inline std::vector<long> procEntries(pid_t pid, const std::string& what) {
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
inline int threadCount(pid_t pid) { return static_cast<int>(procEntries(pid, "task").size()); }

inline void bindMount(const std::string& source, const std::string& target) {
    ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
}

// A full device of the board's own (the kernel's 1:7, as /dev/full): a
// file covered with it refuses every write with ENOSPC. It is made on the
// board, so that nothing done to it through the file it covers (its mode
// changed, say) reaches the machine's /dev/full.
inline std::string fullDevice() {
    const std::string path = "/run/simboard/full";
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mknod " << path << ": " << std::strerror(errno);
    }
    return path;
}

inline void makeReadOnly(const std::string& target) {
    ASSERT_EQ(mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << target << ": " << std::strerror(errno);
}

// Gives the daemon a descriptor limit that leaves exactly `free` descriptor
// numbers unused.
inline void limitDescriptors(pid_t pid, int free) {
    const std::vector<long> open = procEntries(pid, "fd");
    ASSERT_FALSE(open.empty());
    rlim_t highest = 0;
    for (int unused = 0; unused < free; ++highest) {
        if (std::find(open.begin(), open.end(), static_cast<long>(highest)) == open.end()) ++unused;
    }
    const rlimit limit{highest, highest};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
}

// In a child that the test forked: becomes the ordinary account `uid` (no
// supplementary groups) and ends when the test process does, so that a
// test that failed leaves no child behind waiting on a pipe of its. False
// when the account cannot be taken.
inline bool becomeAccount(uid_t uid) {
    const pid_t test = getppid();
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    // After the change of account, which clears it.
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == test;
}

// A client connected to the socket with send and receive timeouts of
// `timeoutMs` (they bound connect too), or -1 with errno set. Usable in a
// forked child: it reports nothing to the test.
inline int tryConnect(int timeoutMs) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A connected client; -1, with a test failure, when the daemon does not take
// the connection.
inline int connectClient() {
    const int fd = tryConnect(kTimeoutMs);
    if (fd < 0) ADD_FAILURE() << "connect: " << std::strerror(errno);
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Everything the daemon writes until it closes the connection, read with
// the receive timeout `timeoutMs` that the client's socket has.
inline std::string receiveAll(int fd, int timeoutMs = kTimeoutMs) {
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
        ADD_FAILURE() << "no end of reply within " << timeoutMs << " ms (" << std::strerror(errno)
                      << "); received so far: " << testing::PrintToString(reply);
        return reply + "<timeout>";
    }
}

// Sends `bytes` in one go (an empty request half-closes the connection
// instead, as a client that sends nothing) and returns everything the daemon
// writes until it closes the connection. The connection is not half-closed
// after a request: the daemon must answer a command without waiting for the
// end of input, or it hangs here until the timeout and fails the test.
inline std::string converse(int fd, const std::string& bytes, int timeoutMs = kTimeoutMs) {
    if (bytes.empty()) {
        shutdown(fd, SHUT_WR);
    } else if (!sendAll(fd, bytes)) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return "<send failed>";
    }
    return receiveAll(fd, timeoutMs);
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
// The board shape whose IMU driver takes any int (add "--timer-latency-us",
// "0" for one that takes it at once).
constexpr char kAnyValue[] = "--any-imu-value";

class ImuDaemon : public testing::Test {
protected:
    // Lays out a board and starts the daemon on it; wrap in ASSERT_NO_FATAL_FAILURE.
    // Its IMU driver takes any int, and at once, so that a request's value
    // can tag it ("set control 0 9" left 9 behind); startWithDriverRanges
    // gives the board's own driver, which refuses values outside the
    // BMI088's ranges and applies timer_control 2 ms late.
    void start(std::vector<std::string> shape) {
        shape.insert(shape.end(), {kAnyValue, "--timer-latency-us", "0"});
        startWithDriverRanges(shape);
    }
    void startWithDriverRanges(const std::vector<std::string>& shape) {
        board_.emplace(shape);
        startDaemon();
    }

    // What imu_daemon.service gives the daemon's own account
    // (RuntimeDirectory=): the directory of its instance lock, which root's
    // daemon makes itself. Wrap in ASSERT_NO_FATAL_FAILURE.
    static void giveLockDirectoryTo(uid_t account) {
        ASSERT_EQ(mkdir("/run/imu_daemon", 0755), 0) << std::strerror(errno);
        ASSERT_EQ(chown("/run/imu_daemon", account, account), 0) << std::strerror(errno);
    }

    // Starts the daemon on the board laid out already, through `launcher`
    // (a command that ends in running its arguments) if given, handed the
    // listening socket `handOver` if given, and waits for its listening line.
    void startDaemon(std::vector<std::string> launcher = {}, int handOver = -1) {
        // An earlier daemon's listening line must not be taken for this one's.
        unlink(kOut);
        unlink(kErr);
        launcher.push_back(IMU_DAEMON_BIN);
        daemon_.emplace(launcher, kOut, kErr, std::vector<std::string>{}, handOver);
        const bool listening = eventually([&] {
            return sim::readFile(kOut).find(kListening) != std::string::npos ||
                   hasExited(daemon_->pid());
        }) && !hasExited(daemon_->pid());
        ASSERT_TRUE(listening) << "stdout:\n"
                               << sim::readFile(kOut) << "stderr:\n"
                               << sim::readFile(kErr);
        // Listening, it has the threads it keeps: its main thread and the
        // device watch's (and any of the runtime's, which start with the
        // first). A first connection, served by a thread of its own and
        // closed unanswered (a blank request), shows it serving; once that
        // connection's thread has ended, the daemon is idle.
        idleThreads_ = threadCount(pid());
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(converse(fd, " \n"), "");
        close(fd);
        waitForIdle();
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

    // Waits until the daemon has finished every connection it accepted. Each
    // ends by itself, at the latest at its deadline, however slowly a loaded
    // machine works through many: the wait fails only when none of them ends
    // for kTimeoutMs.
    void waitForIdle() {
        int threads = threadCount(pid());
        auto lastEnded = Clock::now();
        while (threads != idleThreads_) {
            if (Clock::now() - lastEnded > std::chrono::milliseconds(kTimeoutMs)) {
                ADD_FAILURE() << "no connection ended for " << kTimeoutMs << " ms; threads: " << threads
                              << ", idle: " << idleThreads_;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int now = threadCount(pid());
            if (now < threads) lastEnded = Clock::now();
            threads = now;
        }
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
                        sim::writeDeviceState(attribute(device, name), kUntouched);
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
    int idleThreads_ = 1;
};

}  // namespace daemon_test
