// imu_load: load and memory benchmark of imu_daemon, measured against a null
// server so that the figures that count are ratios, which hold across
// machines.
//
//   imu_load --daemon-pid PID [--socket PATH] [--rounds N] [--seconds S]
//            [--only SETTING[,SETTING...]] [--label TEXT] [--floor-trace FILE]
//       Runs the whole benchmark against the daemon listening on PATH
//       (default /tmp/imu_daemon.sock), whose process is PID, and prints one
//       result row per figure on standard output (tab separated: figure,
//       value, goal, met). Every single run is described on standard error.
//       --only keeps the load settings named (control:1, control:8,
//       control:64, timer:64 against the null servers; control:N:floor,
//       timer:N:floor for N = 1, 8, 64 against the floor; floor for all six
//       of these) and leaves out the figure of 1,000 idle connections. --label adds ", TEXT" to every
//       figure's name (the board it ran on). The floor writes its trace
//       lines to FILE (default /dev/null).
//   imu_load --null-server PATH [--pause-ms N]
//       The null server alone: thread per connection, accept, one read, an
//       optional pause, "OK\n", close. The benchmark starts two of these.
//   imu_load --floor-server PATH [--floor-trace FILE]
//       The floor: the null server plus exactly what a command owes, done
//       the plainest way. control: the trace line (one write to FILE) and
//       the attribute's open, write and close; timer: the open, write and
//       close, the 5 ms pause and the read-back (open, read, close). The
//       reply is "OK\n" or "ERR\n" as the daemon's would be.
//
// A client thread connects, sends one command, reads the reply up to the
// server's close, and starts again, until its run's time is up. Client i
// commands device i, so that no two clients write the same attribute file.
// Runs against the daemon and its reference server (the null server, or the
// floor) alternate, round after round; each figure is the median over the
// rounds of the ratio within a round.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/imu_names.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kNullPath[] = "/tmp/imu_bench_null.sock";
const char kPausingNullPath[] = "/tmp/imu_bench_null_pause.sock";
const char kFloorPath[] = "/tmp/imu_bench_floor.sock";
constexpr int kReplyTimeoutSeconds = 2;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "imu_load: %s\n", message.c_str());
    std::exit(2);
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// ---------------------------------------------------------------- null server

int nullPauseMs = 0;

void* serveNullConnection(void* arg) {
    const int client = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buffer[256];
    if (read(client, buffer, sizeof buffer - 1) > 0) {
        if (nullPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nullPauseMs));
        (void)send(client, "OK\n", 3, MSG_NOSIGNAL);
    }
    close(client);
    return nullptr;
}

// ---------------------------------------------------------------- floor server

int floorTrace = -1;

void* serveFloorConnection(void* arg) {
    const int client = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buffer[256];
    const ssize_t n = read(client, buffer, sizeof buffer - 1);
    if (n > 0) {
        buffer[n] = '\0';
        char verb[16];
        int device = 0, value = 0;
        bool ok = false;
        if (std::sscanf(buffer, "set %15s %d %d", verb, &device, &value) == 3) {
            const std::string path = std::string(kova::kClassDirectory) + "/" + kova::kDevicePrefix +
                                     std::to_string(device) + "/" + kova::attribute::kTimerControl;
            const std::string text = std::to_string(value) + "\n";
            const bool timer = std::strcmp(verb, "timer") == 0;
            if (!timer) {
                const std::string line = "[TRACE] Setting SPSC timer control for device " + std::to_string(device) +
                                         " to " + std::to_string(value) + "\n";
                // Best effort, as the daemon's trace line; a cast to void does
                // not quiet the fortified build's unused-result warning.
                if (write(floorTrace, line.data(), line.size()) < 0) {
                }
            }
            const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd >= 0) {
                ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                ok = close(fd) == 0 && ok;
            }
            if (timer) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                char back[32] = {};
                const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                const ssize_t got = in >= 0 ? read(in, back, 30) : -1;
                if (in >= 0) close(in);
                ok = got > 0 && text == back;
            }
        }
        (void)send(client, ok ? "OK\n" : "ERR\n", ok ? 3 : 4, MSG_NOSIGNAL);
    }
    close(client);
    return nullptr;
}

// A server on `path` with one detached thread per connection running `serve`.
[[noreturn]] void serveAt(const std::string& path, void* (*serve)(void*)) {
    // The benchmark that started this server may die without stopping it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) fail("null server: socket: " + std::string(std::strerror(errno)));
    const sockaddr_un address = addressOf(path);
    unlink(path.c_str());
    // The daemon's own backlog (the system's maximum, which INT_MAX is
    // clamped to), so that both servers queue connections alike.
    if (bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        listen(server, INT_MAX) < 0) {
        fail("null server: bind/listen " + path + ": " + std::strerror(errno));
    }
    // Threads are created detached: detaching a running thread afterwards
    // (std::thread::detach) can crash in glibc 2.36's pthread_detach when
    // the thread ends at that moment and its stack is unmapped; this
    // server did, several times, under 64 clients.
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        pthread_t thread;
        if (pthread_create(&thread, &detached, serve,
                           reinterpret_cast<void*>(static_cast<intptr_t>(client))) != 0) {
            close(client);
        }
    }
}

// A reference server (null or floor) in its own process, as the daemon is:
// this program run with `options`, listening on `path`.
class NullServer {
public:
    NullServer(const std::string& path, const std::string& label, std::vector<std::string> options)
        : path_(path), label_(label) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) fail("cannot find my own executable");
        self[n] = '\0';
        options.insert(options.begin(), self);
        std::vector<char*> argv;
        for (std::string& option : options) argv.push_back(&option[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self, nullptr, nullptr, argv.data(), environ) != 0) {
            fail("cannot start the " + label_);
        }
        // Ready once a connection goes through (it sends nothing, so it gets no reply).
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = addressOf(path);
            const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (up) break;
            if (Clock::now() > deadline) fail("null server on " + path + " did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NullServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unlink(path_.c_str());
    }
    NullServer(const NullServer&) = delete;
    NullServer& operator=(const NullServer&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }
    const std::string& label() const { return label_; }
    // A null server that has died would make the daemon look good: the
    // benchmark stops instead.
    void checkAlive() const {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            fail("the null server on " + path_ + " died (" +
                 (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : std::string("exited")) + ")");
        }
    }

private:
    std::string path_;
    std::string label_;
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------- /proc

// A field of /proc/PID/status in its own unit (kB for VmRSS), or -1.
long statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// CPU time the process has used, its ended threads included, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i >= 11) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool waitForThreads(pid_t pid, long wanted, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (statusField(pid, "Threads") != wanted) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---------------------------------------------------------------- load runs

enum class Outcome { Ok, Lost, Wrong };

// One connection, one command, the reply read up to the server's close.
Outcome transact(const sockaddr_un& address, const std::string& command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Outcome::Lost;
    // A server that never answers (or never accepts) costs a bounded wait.
    const timeval timeout{kReplyTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Outcome outcome = Outcome::Lost;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size())) {
        char reply[16];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof reply && (n = read(fd, reply + got, sizeof reply - got)) > 0) got += static_cast<size_t>(n);
        const bool closed = n == 0;  // a timeout or reset leaves the reply unfinished
        if (got == 3 && std::memcmp(reply, "OK\n", 3) == 0 && closed) outcome = Outcome::Ok;
        else if (got > 0) outcome = Outcome::Wrong;
    }
    close(fd);
    return outcome;
}

struct Run {
    double seconds = 0;
    uint64_t ok = 0, lost = 0, wrong = 0;
    double rps = 0;                 // correct replies per second
    double p50 = 0, p99 = 0, max = 0;  // latency of every request, microseconds
    double cpuPerRequest = 0;          // the server's CPU time per correct reply, microseconds
};

// `clients` threads against the server `pid` on `path` for `seconds`;
// client i sends "set <verb> i <v>", v alternating 1 and 0 so that a write
// that did not happen shows in a read-back.
Run runLoad(pid_t pid, const std::string& path, const char* verb, int clients, double seconds) {
    const sockaddr_un address = addressOf(path);
    struct Client {
        std::vector<uint32_t> latencyNs;
        uint64_t ok = 0, lost = 0, wrong = 0;
    };
    std::vector<Client> results(static_cast<size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start, deadline;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client& me = results[static_cast<size_t>(i)];
            me.latencyNs.reserve(1 << 16);
            const std::string commands[2] = {
                "set " + std::string(verb) + " " + std::to_string(i) + " 1\n",
                "set " + std::string(verb) + " " + std::to_string(i) + " 0\n",
            };
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (uint64_t k = 0;; ++k) {
                const auto t0 = Clock::now();
                if (t0 >= deadline) break;
                const Outcome outcome = transact(address, commands[k % 2]);
                const auto t1 = Clock::now();
                me.latencyNs.push_back(static_cast<uint32_t>(
                    std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(),
                                      UINT32_MAX)));
                if (outcome == Outcome::Ok) ++me.ok;
                else if (outcome == Outcome::Lost) ++me.lost;
                else ++me.wrong;
            }
        });
    }
    while (ready.load() < clients) std::this_thread::yield();
    const double cpuBefore = cpuSeconds(pid);
    start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.store(true);
    for (std::thread& t : threads) t.join();
    const auto end = Clock::now();
    const double cpu = cpuSeconds(pid) - cpuBefore;

    Run run;
    run.seconds = std::chrono::duration<double>(end - start).count();
    std::vector<uint32_t> all;
    for (const Client& c : results) {
        run.ok += c.ok;
        run.lost += c.lost;
        run.wrong += c.wrong;
        all.insert(all.end(), c.latencyNs.begin(), c.latencyNs.end());
    }
    run.rps = static_cast<double>(run.ok) / run.seconds;
    if (run.ok > 0) run.cpuPerRequest = cpu * 1e6 / static_cast<double>(run.ok);
    if (!all.empty()) {
        auto at = [&all](double q) {
            const size_t index = std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
            std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end());
            return all[index] / 1000.0;
        };
        run.p50 = at(0.50);
        run.p99 = at(0.99);
        run.max = *std::max_element(all.begin(), all.end()) / 1000.0;
    }
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---------------------------------------------------------------- report

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string grouped(double value) {
    std::string digits = std::to_string(static_cast<long long>(value + 0.5));
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

// ", " and the --label text, added to every figure's name.
std::string figureSuffix;

void row(const std::string& figure, const std::string& value, const std::string& goal, const std::string& met) {
    std::printf("%s%s\t%s\t%s\t%s\n", figure.c_str(), figureSuffix.c_str(), value.c_str(), goal.c_str(),
                met.c_str());
    std::fflush(stdout);
}

struct Setting {
    const char* verb;
    int clients;
    const NullServer* null;
    double minThroughput;  // goal on daemon / null throughput
    double maxP99;         // goal on daemon / null p99, 0 for none
    std::vector<Run> daemon, reference;
};

std::string latencies(const std::vector<Run>& runs) {
    std::vector<double> p50, p99;
    double max = 0;
    for (const Run& r : runs) {
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        max = std::max(max, r.max);
    }
    return fixed(median(p50), 0) + "/" + fixed(median(p99), 0) + "/" + fixed(max, 0);
}

void report(const Setting& s) {
    std::vector<double> throughput, p99, daemonRps, nullRps, daemonCpu, nullCpu, daemonP50, nullP50;
    for (size_t r = 0; r < s.daemon.size(); ++r) {
        daemonP50.push_back(s.daemon[r].p50);
        nullP50.push_back(s.reference[r].p50);
        daemonCpu.push_back(s.daemon[r].cpuPerRequest);
        nullCpu.push_back(s.reference[r].cpuPerRequest);
        throughput.push_back(s.daemon[r].rps / s.reference[r].rps);
        if (s.reference[r].p99 > 0) p99.push_back(s.daemon[r].p99 / s.reference[r].p99);
        daemonRps.push_back(s.daemon[r].rps);
        nullRps.push_back(s.reference[r].rps);
    }
    const std::string who = std::string(s.verb) + ", " + std::to_string(s.clients) +
                            (s.clients == 1 ? " client" : " clients");
    const std::string& against = s.null->label();
    const double t = median(throughput);
    row("imu_daemon " + who + ": throughput / " + against,
        fixed(t, 3) + "x (" + grouped(median(daemonRps)) + " vs " + grouped(median(nullRps)) + " req/s; p50 " +
            fixed(median(daemonP50), 0) + " vs " + fixed(median(nullP50), 0) + " us; server CPU " +
            fixed(median(daemonCpu), 0) + " vs " + fixed(median(nullCpu), 0) + " us/req)",
        ">= " + fixed(s.minThroughput, 2) + "x", t >= s.minThroughput ? "yes" : "NO");
    if (s.maxP99 > 0) {
        const double p = median(p99);
        row("imu_daemon " + who + ": p99 latency / " + against,
            fixed(p, 3) + "x (p50/p99/max us: " + latencies(s.daemon) + " vs " + latencies(s.reference) + ")",
            "<= " + fixed(s.maxP99, 2) + "x", p <= s.maxP99 ? "yes" : "NO");
    }
}

void logRun(const char* target, const Setting& s, int round, const Run& r) {
    std::fprintf(stderr,
                 "round %d  %-7s %2d clients  %-6s  %8.0f req/s  p50 %6.0f  p99 %7.0f  max %8.0f us"
                 "  server CPU %5.1f us/req  ok %" PRIu64 " lost %" PRIu64 " wrong %" PRIu64 "\n",
                 round, s.verb, s.clients, target, r.rps, r.p50, r.p99, r.max, r.cpuPerRequest, r.ok, r.lost,
                 r.wrong);
}

// Opens `count` connections that send nothing, so that each holds a daemon
// thread blocked in its read; returns the server's VmRSS in kB meanwhile.
long rssWithIdleConnections(pid_t pid, const std::string& path, int count) {
    const long idleThreads = statusField(pid, "Threads");
    const sockaddr_un address = addressOf(path);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    const bool held = static_cast<int>(fds.size()) == count && waitForThreads(pid, idleThreads + count, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss = held ? statusField(pid, "VmRSS") : -1;
    std::fprintf(stderr, "%s: %zu idle connections, %ld threads, VmRSS %ld kB\n", path.c_str(), fds.size(),
                 statusField(pid, "Threads"), rss);
    for (int fd : fds) close(fd);
    waitForThreads(pid, idleThreads, 10000);
    return rss;
}

std::string mib(long kB) { return fixed(static_cast<double>(kB) / 1024.0, 1) + " MiB"; }

int benchmark(pid_t daemonPid, const std::string& daemonPath, int rounds, double seconds,
              const std::string& only, const std::string& floorTracePath) {
    // 1,000 connections held open at once, plus the null servers' probes.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const NullServer null(kNullPath, "null server", {"--null-server", kNullPath, "--pause-ms", "0"});
    const NullServer pausing(kPausingNullPath, "null server pausing 5 ms",
                             {"--null-server", kPausingNullPath, "--pause-ms", "5"});
    const NullServer floorServer(kFloorPath, "floor", {"--floor-server", kFloorPath, "--floor-trace", floorTracePath});

    const long idleRss = statusField(daemonPid, "VmRSS");
    if (idleRss < 0) fail("no process " + std::to_string(daemonPid));

    std::vector<Setting> settings = {
        {"control", 1, &null, 0.85, 1.5, {}, {}},
        {"control", 8, &null, 0.85, 1.5, {}, {}},
        {"control", 64, &null, 0.85, 1.5, {}, {}},
        {"timer", 64, &pausing, 0.90, 0, {}, {}},
        // The daemon against the least a command costs, measured side by
        // side in the same rounds.
        {"control", 1, &floorServer, 0.97, 0, {}, {}},
        {"control", 8, &floorServer, 0.97, 0, {}, {}},
        {"control", 64, &floorServer, 0.97, 0, {}, {}},
        {"timer", 1, &floorServer, 0.97, 0, {}, {}},
        {"timer", 8, &floorServer, 0.97, 0, {}, {}},
        {"timer", 64, &floorServer, 0.97, 0, {}, {}},
    };
    if (!only.empty()) {
        const auto nameOf = [&floorServer](const Setting& s) {
            return s.verb + (":" + std::to_string(s.clients)) + (s.null == &floorServer ? ":floor" : "");
        };
        std::vector<std::string> wanted;
        std::istringstream list(only);
        for (std::string name; std::getline(list, name, ',');) {
            if (name == "floor") {
                for (const Setting& s : settings) {
                    if (s.null == &floorServer) wanted.push_back(nameOf(s));
                }
                continue;
            }
            if (std::none_of(settings.begin(), settings.end(), [&](const Setting& s) { return nameOf(s) == name; })) {
                fail("no load setting " + name);
            }
            wanted.push_back(name);
        }
        settings.erase(std::remove_if(settings.begin(), settings.end(),
                                      [&](const Setting& s) {
                                          return std::find(wanted.begin(), wanted.end(), nameOf(s)) == wanted.end();
                                      }),
                       settings.end());
    }
    for (Setting& s : settings) {  // warm-up, not counted
        runLoad(daemonPid, daemonPath, s.verb, s.clients, 0.25);
        runLoad(s.null->pid(), s.null->path(), s.verb, s.clients, 0.25);
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < settings.size(); ++i) {
            Setting& s = settings[i];
            // Which server goes first alternates, so that drift favours neither.
            const bool daemonFirst = (round + static_cast<int>(i)) % 2 == 0;
            for (int leg = 0; leg < 2; ++leg) {
                const bool daemon = (leg == 0) == daemonFirst;
                const Run r = daemon ? runLoad(daemonPid, daemonPath, s.verb, s.clients, seconds)
                                     : runLoad(s.null->pid(), s.null->path(), s.verb, s.clients, seconds);
                (daemon ? s.daemon : s.reference).push_back(r);
                if (!daemon) s.null->checkAlive();
                logRun(daemon ? "daemon" : s.null == &floorServer ? "floor" : "null", s, round, r);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    uint64_t total = 0, lost = 0, wrong = 0, nullLost = 0;
    for (const Setting& s : settings) {
        report(s);
        for (const Run& r : s.daemon) {
            total += r.ok + r.lost + r.wrong;
            lost += r.lost;
            wrong += r.wrong;
        }
        for (const Run& r : s.reference) nullLost += r.lost + r.wrong;
    }
    row("imu_daemon: lost or wrong replies, all runs",
        std::to_string(lost + wrong) + " of " + grouped(static_cast<double>(total)) + " (lost " +
            std::to_string(lost) + ", wrong " + std::to_string(wrong) + "; null servers " +
            std::to_string(nullLost) + ")",
        "0", lost + wrong == 0 ? "yes" : "NO");
    row("imu_daemon RSS, idle", mib(idleRss), "-", "-");
    // Threads that pile up under the load leave their stacks and arenas behind.
    row("imu_daemon RSS after the load runs", mib(statusField(daemonPid, "VmRSS")), "-", "-");
    if (!only.empty()) return 0;

    const long heldRss = rssWithIdleConnections(daemonPid, daemonPath, 1000);
    const long nullHeldRss = rssWithIdleConnections(null.pid(), null.path(), 1000);
    row("imu_daemon RSS, 1,000 idle connections",
        heldRss < 0 ? "not reached" : mib(heldRss) + " (null server: " + mib(nullHeldRss) + ")", "<= 32 MiB",
        heldRss >= 0 && heldRss <= 32 * 1024 ? "yes" : "NO");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string nullPath, floorPath, tracePath = "/dev/null", socketPath = kova::kSocketPath, only;
    int pauseMs = 0, rounds = 5;
    long daemonPid = -1;
    double seconds = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) fail("missing value after " + arg);
        const char* value = argv[++i];
        if (arg == "--null-server") nullPath = value;
        else if (arg == "--pause-ms") pauseMs = std::atoi(value);
        else if (arg == "--floor-server") floorPath = value;
        else if (arg == "--floor-trace") tracePath = value;
        else if (arg == "--daemon-pid") daemonPid = std::atol(value);
        else if (arg == "--socket") socketPath = value;
        else if (arg == "--rounds") rounds = std::max(1, std::atoi(value));
        else if (arg == "--seconds") seconds = std::atof(value);
        else if (arg == "--only") only = value;
        else if (arg == "--label") figureSuffix = std::string(", ") + value;
        else fail("unknown option " + arg);
    }
    signal(SIGPIPE, SIG_IGN);
    if (!nullPath.empty()) {
        nullPauseMs = pauseMs;
        serveAt(nullPath, serveNullConnection);
    }
    if (!floorPath.empty()) {
        // A file, as the daemon's standard output is here, one write per line.
        floorTrace = open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (floorTrace < 0) fail("cannot open " + tracePath + ": " + std::strerror(errno));
        serveAt(floorPath, serveFloorConnection);
    }
    if (daemonPid <= 0) {
        fail("usage: imu_load --daemon-pid PID [--socket PATH] [--rounds N] [--seconds S] [--only SETTINGS] "
             "[--label TEXT] [--floor-trace FILE]");
    }
    return benchmark(static_cast<pid_t>(daemonPid), socketPath, rounds, seconds, only, tracePath);
}
