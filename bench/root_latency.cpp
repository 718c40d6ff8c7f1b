// root_latency: how long root waits for imu_daemon's reply while other local
// accounts attack it. Needs root (it runs the attackers as other uids).
//
//   root_latency [--socket PATH] [--samples N] [--storm-processes N]
//
// Measures root's "set timer 0 1" (connect, command, reply, close) over N
// samples, 5 ms apart, in four settings:
//   idle        nothing else going on;
//   idle flood  one account holding 10,000 connections without a word;
//   multi-uid   20 accounts holding 64 connections each (one person with a
//               range of subordinate uids);
//   storm       N processes, each its own account, connecting and closing
//               as fast as they can.
// Prints one row per figure on standard output (tab separated: figure,
// value, goal, met); details on standard error.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/imu_names.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string socketPath = kova::kSocketPath;
constexpr uid_t kFirstUid = 61000;
// Root's latency goals: under held connections, the generous bound the tests
// hold root to; under a storm, root's connection queues behind the storm's
// in the listen backlog, and the goal is the mend's: well under the 0.5 to
// 2.2 s that a storm cost root with a backlog of 5 and a thread for every
// connection.
constexpr double kHeldGoalMs = 100.0;
constexpr double kStormGoalMs = 1000.0;

int connectTo(int timeoutMs) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One root request; its latency in milliseconds, or -1 when it failed.
double rootRequest() {
    const auto start = Clock::now();
    const int fd = connectTo(5000);
    if (fd < 0) return -1;
    const char command[] = "set timer 0 1\n";
    std::string reply;
    if (send(fd, command, sizeof command - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof command - 1)) {
        char buffer[16];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (reply != "OK\n") return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    int failed = 0;
};

Figures measureRoot(int samples) {
    std::vector<double> latencies;
    Figures figures;
    for (int i = 0; i < samples; ++i) {
        const double ms = rootRequest();
        if (ms < 0) {
            ++figures.failed;
        } else {
            latencies.push_back(ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (latencies.empty()) return figures;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))]; };
    figures.p50 = at(0.50);
    figures.p99 = at(0.99);
    figures.max = latencies.back();
    return figures;
}

// A child process running as `uid` with `descriptors` as its limit.
template <typename Body>
pid_t startAs(uid_t uid, rlim_t descriptors, Body body) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const rlimit limit{descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
        _exit(100);
    }
    _exit(body());
}

// Accounts that each open `each` connections, say so on `ready`, and hold
// them until the write end of `go` is closed (`goWriter`, which the
// children close at once).
std::vector<pid_t> holdConnections(int accounts, int each, int ready, int go, int goWriter) {
    std::vector<pid_t> children;
    for (int a = 0; a < accounts; ++a) {
        children.push_back(startAs(kFirstUid + static_cast<uid_t>(a), static_cast<rlim_t>(each) + 64, [=] {
            close(goWriter);
            std::vector<int> held;
            for (int i = 0; i < each; ++i) {
                const int fd = connectTo(5000);
                if (fd >= 0) held.push_back(fd);
            }
            char byte = 1;
            if (write(ready, &byte, 1) != 1) return 1;
            return read(go, &byte, 1) >= 0 ? 0 : 1;
        }));
    }
    return children;
}

void reap(const std::vector<pid_t>& children) {
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
    }
}

// One row; `goalMs` 0 for a figure without a goal.
void row(const std::string& figure, const Figures& f, double goalMs) {
    char value[128], goal[32] = "-";
    std::snprintf(value, sizeof value, "p50 %.2f ms, p99 %.2f ms, max %.2f ms%s", f.p50, f.p99, f.max,
                  f.failed ? " (requests failed)" : "");
    if (goalMs > 0) std::snprintf(goal, sizeof goal, "p99 <= %.0f ms", goalMs);
    const bool met = f.failed == 0 && f.p99 <= goalMs;
    std::printf("%s\t%s\t%s\t%s\n", figure.c_str(), value, goal, goalMs > 0 ? (met ? "yes" : "NO") : "-");
    std::fflush(stdout);
}

Figures underHeldConnections(int accounts, int each, int samples) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) std::exit(2);
    const std::vector<pid_t> children = holdConnections(accounts, each, ready[1], go[0], go[1]);
    close(ready[1]);
    close(go[0]);
    for (int a = 0; a < accounts; ++a) {
        char byte;
        if (read(ready[0], &byte, 1) != 1) break;
    }
    // The daemon closes the admitted ones at their 3 s deadline: measured
    // while all are still held.
    const Figures figures = measureRoot(samples);
    close(go[1]);
    close(ready[0]);
    reap(children);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    return figures;
}

Figures underStorm(int processes, int samples) {
    int counts[2];
    if (pipe2(counts, O_CLOEXEC) != 0) std::exit(2);
    const auto until = Clock::now() + std::chrono::seconds(60);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(startAs(kFirstUid + 100 + static_cast<uid_t>(p), 256, [=] {
            long made = 0;
            // Ends when told (SIGTERM) or after a minute at most.
            static volatile sig_atomic_t stop = 0;
            signal(SIGTERM, [](int) { stop = 1; });
            while (!stop && Clock::now() < until) {
                const int fd = connectTo(2000);
                if (fd >= 0) {
                    ++made;
                    close(fd);
                }
            }
            return write(counts[1], &made, sizeof made) == sizeof made ? 0 : 1;
        }));
    }
    close(counts[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    const Figures figures = measureRoot(samples);
    const double seconds = std::chrono::duration<double>(Clock::now() - start + std::chrono::milliseconds(500)).count();
    for (pid_t child : children) kill(child, SIGTERM);
    long total = 0;
    for (long made; read(counts[0], &made, sizeof made) == sizeof made;) total += made;
    close(counts[0]);
    reap(children);
    std::fprintf(stderr, "root_latency: the storm made %ld connections in %.1f s (%.0f per second)\n", total, seconds,
                 static_cast<double>(total) / seconds);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = 200, stormProcesses = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--socket") {
            socketPath = argv[i + 1];
        } else if (option == "--samples") {
            samples = std::atoi(argv[i + 1]);
        } else if (option == "--storm-processes") {
            stormProcesses = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "root_latency: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "root_latency: needs root\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    row("imu_daemon: root's set timer, idle", measureRoot(samples), 0);
    row("imu_daemon: root's set timer, one account holding 10,000 idle connections",
        underHeldConnections(1, 10000, samples), kHeldGoalMs);
    row("imu_daemon: root's set timer, 20 accounts holding 64 idle connections each",
        underHeldConnections(20, 64, samples), kHeldGoalMs);
    row("imu_daemon: root's set timer, connect/close storm of " + std::to_string(stormProcesses) + " accounts",
        underStorm(stormProcesses, samples), kStormGoalMs);
    return 0;
}
