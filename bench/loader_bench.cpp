// loader_bench: times driver_loader's whole bring-up against a plain /bin/sh
// script that runs the same command list, one shell per command, which is
// the least any runner that starts a shell per command can take.
//
//   loader_bench --loader PATH [--pairs N] -- BASELINE COMMAND...
//
// Both run on the board they are given, with standard output and error
// discarded and the diagnostic log off. A bring-up leaves the board as it
// found it (every module loaded again), so runs follow each other without a
// reset. Runs go in pairs whose order alternates; after one unmeasured run
// of each, the figure is the median over N pairs of the ratio within a pair,
// which a burst of other work on the machine skews far less than a ratio of
// separate medians. Beside the wall time,
// the CPU time of the whole process tree (every shell and tool is waited
// for, so wait4 sums them all) is compared too: it barely moves when other
// work shares the machine, where the wall time does. Prints one result row
// (tab separated: figure, value, goal, met); every run on standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "loader_bench: %s\n", message.c_str());
    std::exit(2);
}

struct Timing {
    double wallMs;
    double cpuMs;  // user and system time of the process and all it waited for
};

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// Runs argv to its end with its output discarded.
Timing timed(const std::vector<const char*>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        fail(std::string("cannot start ") + args[0]);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(std::string(args[0]) + " did not exit 0");
    return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string loader;
    int pairs = 9;
    std::vector<const char*> scriptRun;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            scriptRun.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) fail("missing value after " + arg);
        if (arg == "--loader") loader = argv[++i];
        else if (arg == "--pairs") pairs = std::max(1, std::atoi(argv[++i]));
        else fail("unknown option " + arg);
    }
    if (loader.empty() || scriptRun.empty()) {
        fail("usage: loader_bench --loader PATH [--pairs N] -- BASELINE COMMAND...");
    }
    unsetenv("KOVA_DAEMON_DEBUG");

    const std::vector<const char*> loaderRun = {loader.c_str()};
    timed(loaderRun);
    timed(scriptRun);
    std::vector<double> loaderMs, scriptMs, ratios, cpuRatios;
    for (int i = 0; i < pairs; ++i) {
        const bool loaderFirst = i % 2 == 0;
        Timing l{}, s{};
        if (loaderFirst) l = timed(loaderRun);
        s = timed(scriptRun);
        if (!loaderFirst) l = timed(loaderRun);
        loaderMs.push_back(l.wallMs);
        scriptMs.push_back(s.wallMs);
        ratios.push_back(l.wallMs / s.wallMs);
        cpuRatios.push_back(l.cpuMs / s.cpuMs);
        std::fprintf(stderr,
                     "pair %d  driver_loader %7.1f ms (CPU %7.1f)  sh script %7.1f ms (CPU %7.1f)  ratio %.3f (CPU %.3f)\n",
                     i, l.wallMs, l.cpuMs, s.wallMs, s.cpuMs, l.wallMs / s.wallMs, l.cpuMs / s.cpuMs);
    }
    const double r = median(ratios);
    char value[200];
    std::snprintf(value, sizeof value, "%.3fx (%.0f vs %.0f ms, %d pairs; CPU time %.3fx)", r, median(loaderMs),
                  median(scriptMs), pairs, median(cpuRatios));
    std::printf("driver_loader bring-up / /bin/sh script of its commands\t%s\t<= 1.02x\t%s\n", value,
                r <= 1.02 ? "yes" : "NO");
    return 0;
}
