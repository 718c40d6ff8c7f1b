// imu_daemon under resource exhaustion and sustained load on the simulated
// board. Every loop here is bounded in count, and every wait in time.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

// CPU time (user + system) the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(ImuDaemon, DoesNotSpinWhileOutOfDescriptorsAndAnswersOnceClientsGo) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,1,2,3"}));
    ASSERT_NO_FATAL_FAILURE(limitDescriptors(pid(), 8));
    std::vector<int> idle;
    while (idle.size() < 8) {
        idle.push_back(connectClient());
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return threadCount(pid()) == idleThreads_ + 8; })) << threadCount(pid());

    // More clients than descriptors: these wait in the listen backlog while
    // every accept fails.
    std::vector<int> waiting;
    for (int device = 0; device < 4; ++device) {
        waiting.push_back(connectClient());
        ASSERT_GE(waiting.back(), 0);
    }
    // A loop retrying at once would burn a whole core for the whole second.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long before = cpuTicks(pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuTicks(pid()) - before, ticksPerSecond / 5) << "the accept loop spins";
    ASSERT_FALSE(hasExited(pid()));

    // Once the idle clients go, the waiting ones are accepted. They speak
    // only then, so that no attribute write races for a descriptor that an
    // idle connection has not yet given back.
    for (int fd : idle) close(fd);
    ASSERT_TRUE(eventually([&] { return threadCount(pid()) == idleThreads_ + 4; })) << threadCount(pid());
    for (size_t device = 0; device < waiting.size(); ++device) {
        EXPECT_EQ(converse(waiting[device], "set control " + std::to_string(device) + " 9"), "OK\n") << device;
        close(waiting[device]);
        EXPECT_EQ(sim::readFile(attribute(static_cast<int>(device), "timer_control")), "9\n");
    }
}

// Whether any task on the machine runs as `uid` (its real uid, the one
// RLIMIT_NPROC counts).
bool ownsATask(uid_t uid) {
    std::vector<long> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return true;
    while (const dirent* entry = readdir(proc)) {
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) processes.push_back(std::stol(entry->d_name));
    }
    closedir(proc);
    for (long process : processes) {
        for (long task : procEntries(static_cast<pid_t>(process), "task")) {
            std::ifstream status("/proc/" + std::to_string(process) + "/task/" + std::to_string(task) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Uid:", 0) == 0) {
                    if (std::stoul(line.substr(4)) == uid) return true;
                    break;
                }
            }
        }
    }
    return false;
}

// Runs `body` in a child process as the ordinary account `uid`; its result
// becomes the exit status, which this returns.
template <typename Body>
int runAs(uid_t uid, Body body) {
    const pid_t child = fork();
    if (child == 0) {
        if (!becomeAccount(uid)) _exit(100);
        _exit(body());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ImuDaemon, ClosesConnectionsItHasNoThreadForAndServesOnceThreadsAreFree) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kAnyValue, "--timer-latency-us", "0"});
    for (const char* name : kAttributes) chmod(attribute(0, name).c_str(), 0666);
    // A process limit binds only an unprivileged user: the daemon runs as
    // one that owns no other process, allowed four tasks in all, and given
    // the lock directory that root's daemon would create. The limit counts
    // every task of the account on the machine, so the account comes from
    // a range that no other test uses, and is one that owns no task now:
    // another run of this suite on the same machine may be running this
    // test at the same moment.
    uid_t daemonAccount = 54400;
    while (daemonAccount < 54500 && ownsATask(daemonAccount)) ++daemonAccount;
    ASSERT_LT(daemonAccount, 54500u) << "every account of the range owns a task";
    ASSERT_NO_FATAL_FAILURE(giveLockDirectoryTo(daemonAccount));
    constexpr int kTasks = 4;
    const std::string account = std::to_string(daemonAccount);
    ASSERT_NO_FATAL_FAILURE(startDaemon({"setpriv", "--reuid=" + account, "--regid=" + account, "--clear-groups",
                                         "--", "prlimit", "--nproc=" + std::to_string(kTasks), "--"}));
    const int free = kTasks - idleThreads_;
    ASSERT_GT(free, 0);

    std::vector<int> idle;
    for (int i = 0; i < free; ++i) {
        idle.push_back(connectClient());
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return threadCount(pid()) == kTasks; })) << threadCount(pid());

    // No thread can be had for these: each is closed without a reply. They
    // come from an ordinary account, whose share counts them: more of them
    // than its share, so that a share not given back shuts it out below.
    constexpr uid_t kClient = 54322;
    constexpr int kRefused = 40;
    EXPECT_EQ(runAs(kClient,
                    [] {
                        for (int i = 0; i < kRefused; ++i) {
                            const int fd = tryConnect(kTimeoutMs);
                            if (fd < 0) return 1;
                            // The close may come before the request is even sent.
                            (void)send(fd, "set control 0 3", 15, MSG_NOSIGNAL);
                            char byte;
                            const ssize_t n = recv(fd, &byte, 1, 0);
                            close(fd);
                            if (n > 0) return 2;                                  // answered after all
                            if (n < 0 && errno != ECONNRESET) return 3;           // not closed in time
                        }
                        return 0;
                    }),
              0);
    ASSERT_FALSE(hasExited(pid()));

    for (int fd : idle) close(fd);
    waitForIdle();
    // The same account is served again: every refusal gave its share back.
    EXPECT_EQ(runAs(kClient,
                    [] {
                        const int fd = tryConnect(kTimeoutMs);
                        if (fd < 0) return 1;
                        const bool ok = sendAll(fd, "set control 0 4\n") && [&] {
                            char reply[8] = {};
                            return recv(fd, reply, sizeof reply - 1, 0) == 3 && std::string(reply) == "OK\n";
                        }();
                        close(fd);
                        return ok ? 0 : 2;
                    }),
              0);
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "4\n");
}

// The daemon with standard output and error on one FIFO, as under the
// journal, whose reader reads up to the listening line and then only when
// the test drains it.
class ImuDaemonStalledLog : public ImuDaemon {
protected:
    static constexpr char kLog[] = "/run/simboard/journal.fifo";
    // Invalid commands sent while nobody reads, each echoed in two lines on
    // standard error.
    static constexpr int kFlood = 1000;

    ~ImuDaemonStalledLog() override {
        if (reader_ >= 0) close(reader_);
    }

    // Wrap in ASSERT_NO_FATAL_FAILURE.
    void startStalled() {
        board_.emplace(std::vector<std::string>{"--imu", "0", kAnyValue, "--timer-latency-us", "0"});
        ASSERT_EQ(mkfifo(kLog, 0600), 0);
        reader_ = open(kLog, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
        // The default 64 KiB: the flood fills it more than twice over.
        ASSERT_EQ(fcntl(reader_, F_SETPIPE_SZ, 65536), 65536);
        daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kLog, kLog);
        ASSERT_TRUE(eventually([&] {
            drain();
            return read_.find(kListening) != std::string::npos;
        })) << read_ << " exited: " << hasExited(pid());
    }

    // The flood takes a quarter of a second, 22 s on one core shared with
    // six busy loops of a higher priority; replies that wait on the stalled
    // log for a second each would take 1,000 s, and fail at this bound
    // instead of at the test's timeout. Wrap in ASSERT_NO_FATAL_FAILURE.
    void flood() {
        constexpr auto kBound = std::chrono::minutes(2);
        const auto begun = Clock::now();
        for (int i = 0; i < kFlood; ++i) {
            ASSERT_EQ(request("hello " + std::to_string(i)), "ERR\n")
                << "request " << i << " while the log reader is stalled";
            ASSERT_LT(Clock::now() - begun, kBound)
                << "replies wait on the stalled log: " << i + 1 << " of " << kFlood << " requests answered";
        }
    }

    // Reads what the FIFO holds now; false once every writer has closed it.
    bool drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(reader_, buffer, sizeof buffer)) > 0) read_.append(buffer, static_cast<size_t>(n));
        return n != 0;
    }

    // What came after the listening line: the lines that got through (each
    // must be whole, one the daemon writes here) and the counts reported.
    struct Tally {
        unsigned long received = 0, dropped = 0;
        int reports = 0;
    };
    Tally tally() const {
        Tally tally;
        const size_t listening = read_.find(kListening);
        if (listening == std::string::npos) return tally;
        for (const std::string& line : sim::lines(read_.substr(listening + strlen(kListening)))) {
            unsigned long count = 0;
            char tail[64] = {};
            if (std::sscanf(line.c_str(), "imu_daemon: %lu log lines dropped%63s", &count, tail) == 1) {
                tally.dropped += count;
                ++tally.reports;
                continue;
            }
            const bool whole = line.rfind("Invalid command: hello ", 0) == 0 || line + "\n" == kUsage ||
                               line + "\n" == controlLine(0, 5) || line + "\n" == controlLine(0, 6) ||
                               line == "[IMU_Daemon] Stopping";
            EXPECT_TRUE(whole) << line;
            ++tally.received;
        }
        return tally;
    }

    int reader_ = -1;
    std::string read_;
};

TEST_F(ImuDaemonStalledLog, RepliesWhileTheReaderIsStalledAndAccountsForEveryLine) {
    ASSERT_NO_FATAL_FAILURE(startStalled());
    ASSERT_NO_FATAL_FAILURE(flood());
    // Root's command is answered without waiting for room in the log: the
    // quickest of a few answers stays under a second (tens of milliseconds
    // on one loaded core), which only a reply that waits on the log for a
    // second each time crosses.
    constexpr int kAsked = 5;
    Clock::duration quickest = Clock::duration::max();
    for (int i = 0; i < kAsked; ++i) {
        const auto asked = Clock::now();
        EXPECT_EQ(request("set control 0 5\n"), "OK\n");
        quickest = std::min(quickest, Clock::now() - asked);
    }
    EXPECT_LT(quickest, std::chrono::milliseconds(1000) * kSlowdown) << "root's answer waited on the stalled log";
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "5\n");

    // The reader drains, and each stream writes again: an invalid request
    // on standard error, a command's trace line on standard output. Each
    // stream's count of the lines it dropped comes before its next line at
    // the latest, and the lines received and the counts reported add up to
    // the lines the daemon wrote after it began listening: two for each
    // invalid request, one for each command.
    drain();
    EXPECT_EQ(request("hello again"), "ERR\n");
    EXPECT_EQ(request("set control 0 6\n"), "OK\n");
    ASSERT_TRUE(eventually([&] {
        drain();
        return read_.find(controlLine(0, 6)) != std::string::npos &&
               read_.find("Invalid command: hello again\n" + std::string(kUsage)) != std::string::npos;
    })) << read_;
    constexpr unsigned long kWritten = 2 * kFlood + kAsked + 2 + 1;
    const Tally got = tally();
    EXPECT_GE(got.reports, 1);
    EXPECT_GT(got.dropped, 0u);
    EXPECT_EQ(got.received + got.dropped, kWritten) << got.received << " lines received, " << got.dropped
                                                    << " reported dropped";
}

// After the flood nothing more is written: the count comes by itself once
// the reader has drained, at the daemon's next look at its devices, twice a
// second (this wait is ten times as long).
TEST_F(ImuDaemonStalledLog, ReportsTheCountWhenNoLineFollows) {
    ASSERT_NO_FATAL_FAILURE(startStalled());
    ASSERT_NO_FATAL_FAILURE(flood());
    constexpr unsigned long kWritten = 2 * kFlood;
    Tally got;
    EXPECT_TRUE(eventually([&] {
        drain();
        got = tally();
        return got.received + got.dropped == kWritten;
    })) << got.received << " lines received, " << got.dropped << " reported dropped";
    EXPECT_GT(got.dropped, 0u);
    EXPECT_FALSE(hasExited(pid()));
}

// SIGTERM while the reader is still stalled: the daemon's end gives it a
// moment to make room for the counts, which no later line will carry, and
// once it has drained everything the daemon wrote, nothing is unaccounted
// for. The stop line itself is dropped or gets through like any other. The
// reader stays stalled until the daemon has removed its socket, the step
// before its last report.
TEST_F(ImuDaemonStalledLog, ReportsTheCountAtItsStop) {
    ASSERT_NO_FATAL_FAILURE(startStalled());
    ASSERT_NO_FATAL_FAILURE(flood());
    ASSERT_EQ(kill(pid(), SIGTERM), 0);
    struct stat info {};
    EXPECT_TRUE(eventually([&] { return lstat(kSocket, &info) != 0; })) << "the socket is still there";
    EXPECT_TRUE(eventually([&] { return !drain(); })) << "the daemon did not end";
    EXPECT_EQ(daemon_->wait(), 0);
    constexpr unsigned long kWritten = 2 * kFlood + 1;
    const Tally got = tally();
    EXPECT_GT(got.dropped, 0u);
    EXPECT_EQ(got.received + got.dropped, kWritten) << got.received << " lines received, " << got.dropped
                                                    << " reported dropped";
}

TEST_F(ImuDaemon, AnswersEveryRequestOfASustainedLoadAndReturnsToIdle) {
    constexpr int kClients = 64;
    const char* configured = std::getenv("KOVA_VOLUME_REQUESTS");
    const int total = configured != nullptr ? std::atoi(configured) : 100000;
    std::string devices;
    for (int i = 0; i < kClients; ++i) devices += (i ? "," : "") + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(start({"--imu", devices}));
    const size_t idleDescriptors = procEntries(pid(), "fd").size();

    std::atomic<int> next{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // Each client has its own device: commands for one device are
            // not serialised by the daemon. With 64 clients served at once
            // on a loaded machine, a reply may take seconds (4 of 100,000
            // took more than 5 s on two cores at a load average of 13): the
            // bound on each is one only a daemon that stopped answering
            // crosses. A client stops at its first wrong reply, so that such
            // a daemon fails the test within that bound.
            for (int n; (n = next++) < total;) {
                const std::string command = (n % 2 ? "set control " : "set bmifreq ") +
                                            std::to_string(c) + " " + std::to_string(n) + "\n";
                const int fd = tryConnect(kHungMs);
                const bool answered = fd >= 0 && converse(fd, command, kHungMs) == "OK\n";
                if (fd >= 0) close(fd);
                if (!answered) {
                    ++wrong;
                    return;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong.load(), 0) << "clients stopped by a wrong reply or none, of " << kClients;

    // The device watch holds a directory open while it looks, twice a
    // second, and a loaded machine may catch it in a look at either count:
    // a descriptor a request left open stays, one of a look goes.
    waitForIdle();
    size_t descriptors = 0;
    EXPECT_TRUE(eventually([&] { return (descriptors = procEntries(pid(), "fd").size()) <= idleDescriptors; }))
        << descriptors << " descriptors open, " << idleDescriptors << " before the load";
    // One trace line per request after the start-up lines: two opening
    // lines, a discovery line and a startup line per device, the count, the
    // end of initialisation and the listening line.
    const std::string out = sim::readFile(kOut);
    EXPECT_EQ(static_cast<int>(std::count(out.begin(), out.end(), '\n')),
              2 + kClients + 1 + kClients + 1 + 1 + total);
}

}  // namespace
