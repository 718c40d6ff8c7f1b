// The command lines of driver_loader, imu_ctl and imu_daemon, the loader's
// dry run and its log's clock, run as they ship on the simulated board.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/sim_board.h"

namespace {

const char kUnit[] = "/etc/systemd/system/kova_t_daemon.service";

sim::Result run(const char* program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return sim::run(argv, env);
}

// The summary a dry run's listing calls for: the steps it numbers, those it
// lists as skipped, and the numbers of those with a reason to fail.
std::string summaryOf(const std::string& plan) {
    int numbered = 0, skipped = 0;
    std::vector<int> failing;
    for (const std::string& line : sim::lines(plan)) {
        if (line.rfind("   - ", 0) == 0) {
            ++skipped;
        } else if (line.size() > 2 && line[2] >= '1' && line[2] <= '9' && line.find(". ") != std::string::npos) {
            numbered = std::stoi(line.substr(2));
        } else if (line.rfind("     will fail: ", 0) == 0 && (failing.empty() || failing.back() != numbered)) {
            failing.push_back(numbered);
        }
    }
    std::string summary = "Summary: " + std::to_string(numbered) + " commands would run, " + std::to_string(skipped) +
                          " skipped; ";
    if (failing.empty()) return summary + "none is known to fail.";
    summary += std::to_string(failing.size()) + (failing.size() == 1 ? " fails" : " fail") +
               " for a missing file or program (";
    for (size_t i = 0; i < failing.size(); ++i) summary += (i ? ", " : "") + std::to_string(failing[i]);
    return summary + ").";
}

// Both tools: -h and --help print the help on standard output, --version the
// project's version, and a usage error is one line on standard error that
// names the problem and points at --help, with status 2. The loader does
// nothing else on any of them.
TEST(CommandLine, BothToolsFollowOneConvention) {
    sim::Board board;
    const struct {
        const char* program;
        const char* name;
    } tools[] = {{DRIVER_LOADER_BIN, "driver_loader"}, {IMU_CTL_BIN, "imu_ctl"}};
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        const std::string name = tool.name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-h"}, {"--help"}, {"--bogus", "--help"}}) {
            const sim::Result help = run(tool.program, args);
            EXPECT_EQ(help.status, 0) << args[0];
            EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
            EXPECT_NE(help.out.find("Exit status: 0 "), std::string::npos) << help.out;
            EXPECT_EQ(help.err, "");
        }
        const sim::Result version = run(tool.program, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, name + " " + KOVA_VERSION + "\n");

        for (const char* bogus : {"--bogus", "-n", ""}) {
            const sim::Result wrong = run(tool.program, {bogus});
            EXPECT_EQ(wrong.status, 2) << bogus;
            EXPECT_EQ(wrong.out, "");
            EXPECT_EQ(sim::lines(wrong.err).size(), 1u) << wrong.err;
            EXPECT_EQ(wrong.err.rfind(name + ": ", 0), 0u) << wrong.err;
            EXPECT_NE(wrong.err.find("'" + std::string(bogus) + "'"), std::string::npos) << wrong.err;
            EXPECT_NE(wrong.err.find("(see '" + name + " --help')\n"), std::string::npos) << wrong.err;
        }
    }
    const sim::Result extra = run(DRIVER_LOADER_BIN, {"--dry-run", "extra"}, {"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.err, "driver_loader: unexpected argument 'extra' (see 'driver_loader --help')\n");
    EXPECT_EQ(extra.out, "");
    EXPECT_TRUE(board.journal().empty()) << "the loader ran something on a usage error";
}

// imu_daemon answers -h, --help and --version as the other two tools do,
// before it takes its lock or touches a device or the socket: nothing is
// left behind for imu_ctl to stumble over.
TEST(CommandLine, ImuDaemonAnswersHelpAndVersionAndStartsNothing) {
    sim::Board board({"--imu", "0"});
    const std::string accelRange = "/sys/devices/virtual/bmi_spsc/spsc_bmi0/accel_range";
    const std::string before = sim::readFile(accelRange);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"--version"}, {"serve", "--help"}}) {
        SCOPED_TRACE(args.back());
        // timeout(1): a daemon that starts serving fails the test instead of hanging it.
        std::vector<std::string> argv = {"timeout", "10", IMU_DAEMON_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const sim::Result result = sim::run(argv);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        if (args.back() == "--version") {
            EXPECT_EQ(result.out, std::string("imu_daemon ") + KOVA_VERSION + "\n");
        } else {
            EXPECT_EQ(result.out.rfind("Usage: imu_daemon ", 0), 0u) << result.out;
            EXPECT_NE(result.out.find("Exit status: 0 "), std::string::npos) << result.out;
        }
        struct stat info {};
        EXPECT_NE(lstat("/tmp/imu_daemon.sock", &info), 0) << "the socket was made";
        EXPECT_NE(lstat("/run/imu_daemon", &info), 0) << "the lock directory was made";
        EXPECT_EQ(sim::readFile(accelRange), before) << "a device was configured";
    }
}

TEST(DryRun, PrintsThePlanInOrderAndRunsNothing) {
    sim::Board board({"--modules", "qn_kovat,bmi_spsc,bmi088"});
    sim::writeFile(kUnit, "sync_mode=5\nVICBooster=1\n");
    const std::string rateBefore = sim::readFile("/sys/kernel/debug/bpmp/debug/clk/vi/rate");

    const sim::Result result = run(DRIVER_LOADER_BIN, {"--dry-run"}, {"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(board.journal().empty());
    EXPECT_EQ(sim::readFile("/sys/kernel/debug/bpmp/debug/clk/vi/rate"), rateBefore);
    EXPECT_EQ(result.err, "");
    const std::string& plan = result.out;
    EXPECT_NE(plan.find("sync_mode=5 (outside 0..2, using 0)"), std::string::npos) << plan;
    EXPECT_NE(plan.find("Kernel release: "), std::string::npos);
    EXPECT_NE(plan.find(". rmmod qn_kovat\n"), std::string::npos) << plan;
    EXPECT_NE(plan.find("- rmmod qn_max9296\n"), std::string::npos) << plan;  // file missing
    EXPECT_NE(plan.find("(skipped: no hook file)"), std::string::npos);
    // Everything this board has is in place.
    EXPECT_EQ(plan.find("will fail"), std::string::npos) << plan;
    EXPECT_EQ(sim::lines(plan).back(), summaryOf(plan)) << plan;
    EXPECT_NE(plan.find("; none is known to fail.\n"), std::string::npos) << plan;
    // The plan keeps the run's order: the preload hook, clocks, Argus, camera
    // removals, insertions, IMU modules, the postload hook, VIC, Argus.
    const size_t order[] = {plan.find("kova_t_daemon.preload"), plan.find("mrq_rate_locked"),
                            plan.find("service nvargus-daemon restart"), plan.find("rmmod qn_kovat"),
                            plan.find("insmod " + board.moduleDir() + "/kernel/drivers/ferroquin/kovat"),
                            plan.find("bmi_spsc.ko"), plan.find("kova_t_daemon.postload"),
                            plan.find("echo on >"), plan.rfind("service nvargus-daemon restart")};
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) {
        EXPECT_LT(order[i - 1], order[i]) << "step " << i << " of\n" << plan;
    }
}

// Each file a step uses is checked: clock and VIC controls, module files,
// the hooks, the IMU timers and the tools on PATH.
TEST(DryRun, SaysWhichStepsWillFailAndWhy) {
    sim::Board board({"--modules", "qn_kovat,bmi_spsc", "--no-clocks", "--imu", "0,2"});
    sim::writeFile(kUnit, "VICBooster=1\n");
    sim::writeFile("/etc/systemd/system/kova_t_daemon.preload", "#!/bin/sh\n", 0644);  // not executable
    sim::writeFile("/etc/systemd/system/kova_t_daemon.postload", "#!/bin/sh\n", 0755);
    ASSERT_EQ(unlink("/sys/devices/virtual/bmi_spsc/spsc_bmi2/timer_control"), 0);
    ASSERT_EQ(unlink("/run/simboard/bin/service"), 0);

    const sim::Result result = run(DRIVER_LOADER_BIN, {"--dry-run"}, {"PATH=/run/simboard/bin:/usr/bin:/bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(board.journal().empty());
    const std::vector<std::string> plan = sim::lines(result.out);
    // The step line and the reasons that follow it, up to the next step.
    auto reasons = [&](const std::string& step) {
        std::vector<std::string> found;
        for (size_t i = 0; i < plan.size(); ++i) {
            if (plan[i].find(step) == std::string::npos) continue;
            for (size_t j = i + 1; j < plan.size() && plan[j].rfind("     ", 0) == 0; ++j) {
                if (plan[j].find("will fail: ") != std::string::npos) found.push_back(plan[j]);
            }
            return found;
        }
        ADD_FAILURE() << "no step " << step << " in\n" << result.out;
        return found;
    };
    const std::string modules = board.moduleDir() + "/kernel/drivers/ferroquin/";
    const std::string clk = "/sys/kernel/debug/bpmp/debug/clk/";
    const std::string vic = "/sys/devices/platform/bus@0/13e00000.host1x/15340000.vic/";
    const struct {
        std::string step;
        std::vector<std::string> reasons;
    } cases[] = {
        {"1. /etc/systemd/system/kova_t_daemon.preload",
         {"     will fail: /etc/systemd/system/kova_t_daemon.preload is not executable"}},
        {"echo 1 > " + clk + "isp/mrq_rate_locked", {"     will fail: " + clk + "isp/mrq_rate_locked is missing"}},
        {"cat " + clk + "emc/max_rate",
         {"     will fail: " + clk + "emc/max_rate is missing", "     will fail: " + clk + "emc/rate is missing"}},
        {". service nvargus-daemon restart", {"     will fail: service is not on PATH"}},
        {". rmmod qn_kovat", {}},
        {". insmod " + modules + "kovat/qn_kovat.ko", {}},
        {"insmod " + modules + "bmi088/bmi_spsc.ko", {}},
        {"insmod " + modules + "bmi088/bmi088.ko", {"     will fail: " + modules + "bmi088/bmi088.ko is missing"}},
        {". /etc/systemd/system/kova_t_daemon.postload", {}},
        {"echo 729600000 > " + vic + "devfreq/15340000.vic/max_freq",
         {"     will fail: " + vic + "devfreq/15340000.vic/max_freq is missing"}},
    };
    for (const auto& c : cases) EXPECT_EQ(reasons(c.step), c.reasons) << c.step;
    EXPECT_NE(result.out.find("(now: spsc_bmi0, spsc_bmi2)\n"
                              "       that write will fail: /sys/devices/virtual/bmi_spsc/spsc_bmi2/timer_control"
                              " is missing\n"),
              std::string::npos)
        << result.out;
    // Exactly these steps have a reason to fail: the preload hook, every
    // clock and VIC control, both Argus restarts and bmi088.ko; and the
    // summary counts the steps listed and names those.
    for (size_t i = 0; i < plan.size(); ++i) {
        const std::string& line = plan[i];
        if (line.size() < 3 || line[2] < '1' || line[2] > '9') continue;
        bool fails = false;
        for (size_t j = i + 1; j < plan.size() && plan[j].rfind("     ", 0) == 0; ++j) {
            fails = fails || plan[j].rfind("     will fail: ", 0) == 0;
        }
        const bool shouldFail = line.find(". /etc/systemd/system/kova_t_daemon.preload") != std::string::npos ||
                                line.find(clk) != std::string::npos || line.find(vic) != std::string::npos ||
                                line.find(". service ") != std::string::npos ||
                                line.find("bmi088/bmi088.ko") != std::string::npos;
        EXPECT_EQ(fails, shouldFail) << line;
    }
    EXPECT_EQ(plan.back(), summaryOf(result.out)) << result.out;
}

// The log's stamp is local time on a 24-hour clock: run in a zone whose
// local hour is in the afternoon now, half an hour off any whole-hour zone,
// and compare the stamp with the clock read around the run.
TEST(LoaderLog, StampsAreLocalTimeOnA24HourClock) {
    sim::Board board;
    const std::time_t now = std::time(nullptr);
    long offset = 0;  // seconds east of UTC
    for (long hours = -10; hours <= 13; ++hours) {
        offset = hours * 3600 + 1800;
        const std::time_t local = now + offset;
        std::tm fields{};
        gmtime_r(&local, &fields);
        if (fields.tm_hour >= 13 && fields.tm_hour <= 22) break;
    }
    // POSIX zones count west of UTC: "KVT-5:30" is 5:30 ahead.
    const long west = -offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "TZ=KVT%c%ld:%02ld", west < 0 ? '-' : '+', labs(west) / 3600,
                  labs(west) % 3600 / 60);

    const std::time_t before = std::time(nullptr);
    const sim::Result result = run(DRIVER_LOADER_BIN, {}, {"KOVA_DAEMON_DEBUG=1", zone});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(result.status, 0);
    const std::vector<std::string> log = sim::lines(result.err);
    ASSERT_FALSE(log.empty());
    const std::string first = log.front().substr(0, 21), last = log.back().substr(0, 21);
    std::vector<std::string> expected;
    for (std::time_t t = before; t <= after; ++t) {
        const std::time_t local = t + offset;
        std::tm fields{};
        gmtime_r(&local, &fields);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &fields);
        expected.push_back(stamp);
    }
    auto within = [&](const std::string& stamp) {
        for (const std::string& e : expected) {
            if (e == stamp) return true;
        }
        return false;
    };
    EXPECT_TRUE(within(first)) << zone << ": " << first << ", expected " << expected.front() << " to "
                               << expected.back();
    EXPECT_TRUE(within(last)) << zone << ": " << last;
}

}  // namespace
