// driver_loader as it ships, run on the simulated board.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/expected_bring_up.h"
#include "support/sim_board.h"

namespace {

using Lines = std::vector<std::string>;

const char kUnit[] = "/etc/systemd/system/kova_t_daemon.service";

sim::Result runLoader(const std::vector<std::string>& env = {}) {
    return sim::run({DRIVER_LOADER_BIN}, env);
}

// The board's journal of a command the loader starts: its fakes record
// "sh -c" with the shell's argument, lsmod without the grep it feeds, and
// sudo before the command it runs.
Lines journalOf(const std::string& command) {
    const std::string shell = "sh -c \"";
    if (command.rfind(shell, 0) == 0 && command.back() == '"') {
        return {"sh -c " + command.substr(shell.size(), command.size() - shell.size() - 1)};
    }
    if (command.rfind("lsmod | grep ", 0) == 0) return {"lsmod"};
    if (command.rfind("sudo ", 0) == 0) return {command, command.substr(5)};
    return {command};
}

// The journal of a whole run (tests/expected-bring-up) on a board with every
// module file present and loaded, for the given sync mode, with or without
// the VIC step.
Lines fullRun(const sim::Board& board, const std::string& sync, bool vic) {
    Lines journal;
    for (const std::string& command : expected::wholeBringUp(board.moduleDir(), sync, vic)) {
        for (const std::string& line : journalOf(command)) journal.push_back(line);
    }
    return journal;
}

bool contains(const Lines& lines, const std::string& needle) {
    for (const auto& line : lines) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(LoaderOnBoard, RunsTheWholeSequenceInOrderAndBoostsTheClocks) {
    sim::Board board({"--imu", "0,2"});
    sim::writeFile(kUnit, "[Service]\nExecStart=/usr/bin/driver_loader\n[X-KOVA]\nsync_mode=2\nVICBooster=1\n");

    const sim::Result result = runLoader();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");  // log off
    EXPECT_EQ(board.commands(), fullRun(board, "2", true));
    // Each device's timer was at 0 when bmi_spsc went away, and the devices
    // came back with the module.
    EXPECT_TRUE(contains(board.journal(), "# timers at bmi_spsc removal: spsc_bmi0=$'0\\n' spsc_bmi2=$'0\\n'"));
    // The driver shows "0\n" whatever was written: the bytes are in the journal of writes.
    EXPECT_TRUE(contains(board.journal(), "# write spsc_bmi0/timer_control $'0\\n'"));
    EXPECT_TRUE(contains(board.journal(), "# write spsc_bmi2/timer_control $'0\\n'"));
    // One line per device, in the order the directory lists them, which
    // sysfs does not keep: compared as a set.
    const Lines found = sim::lines(result.out);
    EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()),
              (std::multiset<std::string>{"Found SPSC device: 0", "Found SPSC device: 2"}));

    const std::string clk = "/sys/kernel/debug/bpmp/debug/clk/";
    for (const char* clock : {"vi", "isp", "nvcsi", "emc"}) {
        EXPECT_EQ(sim::readFile(clk + clock + "/mrq_rate_locked"), "1\n") << clock;
        EXPECT_EQ(sim::readFile(clk + clock + "/rate"), sim::readFile(clk + clock + "/max_rate")) << clock;
    }
    const std::string vic = "/sys/devices/platform/bus@0/13e00000.host1x/15340000.vic/";
    EXPECT_EQ(sim::readFile(vic + "power/control"), "auto\n");
    EXPECT_EQ(sim::readFile(vic + "devfreq/15340000.vic/governor"), "userspace\n");
    EXPECT_EQ(sim::readFile(vic + "devfreq/15340000.vic/max_freq"), "729600000\n");
    EXPECT_EQ(sim::readFile(vic + "devfreq/15340000.vic/userspace/set_freq"), "729600000\n");
}

TEST(LoaderOnBoard, OptionValuesChooseTheSyncModeAndTheVicStep) {
    const struct {
        const char* unit;  // nullptr: no unit file
        const char* sync;
        bool vic;
    } cases[] = {
        {nullptr, "0", false},
        {"sync_mode=1\nVICBooster=0\n", "1", false},
        {"sync_mode=3\nVICBooster=-1\n", "0", true},
        {"sync_mode=-1\r\nVICBooster=7 # on\r\n", "0", true},
        {"sync_mode=2abc\nVICBooster=x\n", "2", false},
    };
    for (const auto& c : cases) {
        sim::Board board;
        if (c.unit != nullptr) sim::writeFile(kUnit, c.unit);
        EXPECT_EQ(runLoader().status, 0);
        EXPECT_EQ(board.commands(), fullRun(board, c.sync, c.vic)) << (c.unit ? c.unit : "no unit file");
    }
}

TEST(LoaderOnBoard, HandlesOnlyTheModulesWhoseFilesArePresent) {
    sim::Board board({"--modules", "qn_max9296,cam_cdi_tsc,qn_kovat,bmi088", "--loaded", "none"});
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
    const std::string root = board.moduleDir() + "/kernel/drivers/ferroquin/";
    const Lines expected = {
        "service nvargus-daemon restart",
        "rmmod cam_cdi_tsc",
        "rmmod qn_kovat",
        "rmmod qn_max9296",
        "insmod " + board.moduleDir() + "/kernel/drivers/media/platform/tegra/cdi/cam_cdi_tsc.ko",
        "insmod " + root + "max9296/qn_max9296.ko sync_mode=0",
        "insmod " + root + "kovat/qn_kovat.ko",
        "lsmod",
        "lsmod",
        "lsmod",
        // bmi_spsc.ko is missing but its insertion is still attempted.
        "insmod " + root + "bmi088/bmi_spsc.ko",
        "insmod " + root + "bmi088/bmi088.ko",
        "service nvargus-daemon restart",
    };
    Lines commands;
    for (const auto& command : board.commands()) {
        if (command.rfind("sh -c", 0) != 0) commands.push_back(command);
    }
    EXPECT_EQ(commands, expected);
    // Nothing was loaded: the removals failed and said so in the log.
    EXPECT_NE(result.err.find("[KOVA-T Daemon] Process rmmod qn_kovat outputs rmmod: ERROR: Module "
                              "qn_kovat is not currently loaded\n"),
              std::string::npos);
    EXPECT_NE(result.err.find("outputs insmod: ERROR: could not load module " + root +
                              "bmi088/bmi_spsc.ko: No such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(result.err.find("SPSC modules found"), std::string::npos);
    EXPECT_EQ(result.err.find("Removing module"), std::string::npos);
    EXPECT_EQ(result.status, 0);
}

TEST(LoaderOnBoard, WithoutModuleFilesStillRunsMilestonesRestartsAndImuInsertion) {
    sim::Board board({"--modules", "none"});
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(result.status, 0);
    const Lines commands = board.commands();
    for (const auto& command : commands) {
        EXPECT_EQ(command.rfind("rmmod", 0), std::string::npos) << command;
        EXPECT_EQ(command.find("insmod " + board.moduleDir() + "/kernel/drivers/media"), std::string::npos);
    }
    EXPECT_NE(result.err.find("[KOVA-T Daemon] KOVA-T Daemon removed\n"), std::string::npos);
    EXPECT_NE(result.err.find("[KOVA-T Daemon] KOVA-T Daemon loaded\n"), std::string::npos);
    EXPECT_TRUE(contains(commands, "bmi088/bmi_spsc.ko"));
    EXPECT_TRUE(contains(commands, "bmi088/bmi088.ko"));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "service nvargus-daemon restart"), 2);
}

TEST(LoaderOnBoard, RunsHooksAroundTheSequence) {
    sim::Board board;
    sim::writeFile("/etc/systemd/system/kova_t_daemon.preload",
                   "#!/bin/sh\necho preload >> /run/simboard/journal\necho preparing\n", 0755);
    sim::writeFile("/etc/systemd/system/kova_t_daemon.postload",
                   "#!/bin/sh\necho postload >> /run/simboard/journal\n", 0755);
    sim::writeFile(kUnit, "VICBooster=1\n");
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});

    const Lines commands = board.commands();
    auto position = [&](const std::string& line) {
        return std::find(commands.begin(), commands.end(), line) - commands.begin();
    };
    EXPECT_EQ(commands.front(), "preload");
    EXPECT_EQ(position("postload"), position("insmod " + board.moduleDir() +
                                             "/kernel/drivers/ferroquin/bmi088/bmi088.ko") + 1);
    EXPECT_EQ(position("postload") + 1,
              position("sh -c echo on > /sys/devices/platform/bus@0/13e00000.host1x/15340000.vic/power/control"));
    EXPECT_NE(result.err.find("Searching for Preload file /etc/systemd/system/kova_t_daemon.preload, Found= true\n"),
              std::string::npos);
    EXPECT_NE(result.err.find("[KOVA-T Daemon] Process /etc/systemd/system/kova_t_daemon.preload outputs preparing\n\n"),
              std::string::npos);
}

TEST(LoaderOnBoard, ReportsMissingHooksAndFailingClockControlsAndStillFinishes) {
    sim::Board board({"--no-clocks"});
    sim::writeFile(kUnit, "VICBooster=1\n");
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("Searching for Preload file /etc/systemd/system/kova_t_daemon.preload, Found= false\n"),
              std::string::npos);
    EXPECT_NE(result.err.find("Searching for Postload file /etc/systemd/system/kova_t_daemon.postload, Found= false\n"),
              std::string::npos);
    // One entry per failing clock and VIC command.
    size_t failures = 0;
    for (const auto& line : sim::lines(result.err)) {
        if (line.find("[KOVA-T Daemon] Process sh -c \"") != std::string::npos) ++failures;
    }
    EXPECT_EQ(failures, 8u + 5u);
    EXPECT_NE(result.err.find("Initialization completed in "), std::string::npos);
}

TEST(LoaderOnBoard, LeavesTimersAndImuModulesAloneWhenBmiSpscIsNotLoaded) {
    sim::Board board({"--loaded", "bmi088"});
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
    EXPECT_FALSE(contains(board.journal(), "rmmod bmi_spsc"));
    EXPECT_TRUE(contains(board.journal(), "sudo rmmod bmi088"));
    EXPECT_EQ(result.err.find("Stopping all SPSC timers"), std::string::npos);
    EXPECT_TRUE(contains(board.commands(), "bmi088/bmi_spsc.ko"));
    EXPECT_EQ(result.out, "");  // no discovery ran
}

TEST(LoaderOnBoard, ATimerThatKeepsRunningMakesTheRemovalFailAndTheSequenceGoesOn) {
    sim::Board board({"--imu", "0,2"});
    // spsc_bmi2's timer cannot be stopped: its attribute is read-only and
    // holds 1, and a running timer holds the driver module.
    const std::string timer = "/sys/devices/virtual/bmi_spsc/spsc_bmi2/timer_control";
    const std::string stuck = "/run/simboard/stuck_timer";
    sim::writeFile(stuck, "1\n");
    ASSERT_EQ(mount(stuck.c_str(), timer.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, timer.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(contains(board.journal(), "# timers at bmi_spsc removal: spsc_bmi0=$'0\\n' spsc_bmi2=$'1\\n'"));
    EXPECT_NE(result.err.find("Process sudo rmmod bmi_spsc outputs rmmod: ERROR: Module bmi_spsc is in use"),
              std::string::npos) << result.err;
    // bmi_spsc stayed loaded, so inserting it again fails too; the rest of
    // the sequence runs all the same.
    EXPECT_NE(result.err.find("insmod: ERROR: could not insert module"), std::string::npos) << result.err;
    EXPECT_TRUE(contains(board.commands(), "sudo rmmod bmi088"));
    EXPECT_EQ(board.commands().back(), "service nvargus-daemon restart");
    EXPECT_NE(result.err.find("[KOVA-T Daemon] Initialization completed in "), std::string::npos);
}

// A driver that applies the stop 100 ms after the write: the loader reads
// the timers back until they show 0, so bmi_spsc goes and comes back.
TEST(LoaderOnBoard, WaitsForTimersThatStopLate) {
    sim::Board board({"--imu", "0,2", "--timer-latency-us", "100000"});
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(board.commands(), fullRun(board, "0", false));
    EXPECT_TRUE(contains(board.journal(), "# timers at bmi_spsc removal: spsc_bmi0=$'0\\n' spsc_bmi2=$'0\\n'"))
        << sim::readFile(sim::kJournal);
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
    EXPECT_EQ(last.status, 0) << last.out;
    EXPECT_TRUE(contains(sim::lines(last.out), "(2 timers stopped)")) << last.out;
}

// A timer that never stops: the step fails at the bound (2 s) naming the
// device, in the log and the report; the removal is tried all the same and
// the sequence runs to its end.
TEST(LoaderOnBoard, ATimerThatNeverStopsFailsTheStepAtTheBound) {
    sim::Board board({"--imu", "0,2", "--stuck-timers", "2"});
    const sim::Result result = sim::run({"timeout", "60", DRIVER_LOADER_BIN}, {"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(result.status, 0) << "124: the loader waited on for the timer";
    EXPECT_NE(result.err.find("[KOVA-T Daemon] IMU timers not stopped: spsc_bmi2 still running after 2 s\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(contains(board.journal(), "# timers at bmi_spsc removal: spsc_bmi0=$'0\\n' spsc_bmi2=$'1\\n'"));
    EXPECT_TRUE(contains(board.commands(), "sudo rmmod bmi088"));
    EXPECT_EQ(board.commands().back(), "service nvargus-daemon restart");

    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last", "--json"});
    EXPECT_EQ(last.status, 1);
    std::smatch step;
    ASSERT_TRUE(std::regex_search(last.out, step,
                                  std::regex("\"label\": \"stop IMU timers\", \"ran\": \"[^\"]*\", \"result\": "
                                             "\"failed\", \"status\": \"\", \"duration_us\": ([0-9]+), "
                                             "\"note\": \"spsc_bmi2 still running after 2 s\"")))
        << last.out;
    // It waited for the bound, and no longer than a bound that is not
    // per device or per read.
    const long long waited = std::stoll(step[1]);
    EXPECT_GE(waited, 2000000);
    EXPECT_LT(waited, 30000000);
    EXPECT_TRUE(std::regex_search(last.out, std::regex("sudo rmmod bmi_spsc\", \"result\": \"failed\"")));
}

// Two runs started together (one by hand while the unit runs): one waits
// for the other, says so and for which process, then runs whole; neither
// has a failed step. --dry-run and --last take no lock meanwhile.
TEST(LoaderOnBoard, TwoRunsStartedTogetherRunOneAfterTheOther) {
    // What stands at the lock's path before: nothing, or an entry that only
    // root could have put there and the loader would not have made, which
    // one run moves aside.
    const struct {
        const char* label;
        const char* plant;  // a shell command
    } cases[] = {
        {"no lock yet", "true"},
        {"a FIFO", "mkfifo /run/kova-t/lock"},
        {"a directory", "mkdir /run/kova-t/lock && touch /run/kova-t/lock/kept"},
        {"a symbolic link", "ln -s /run/simboard/elsewhere /run/kova-t/lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::Board board({"--imu", "0,2"});
        ASSERT_EQ(std::system((std::string("mkdir -m 0700 /run/kova-t && ") + c.plant).c_str()), 0);
        // Each run holds the lock for a second at least.
        sim::writeFile("/etc/systemd/system/kova_t_daemon.preload",
                       "#!/bin/sh\ntouch /run/simboard/preload-ran\nsleep 1\n", 0755);
        const std::vector<std::string> env = {"KOVA_DAEMON_DEBUG=1"};
        sim::Background first({DRIVER_LOADER_BIN}, "/run/simboard/first.out", "/run/simboard/first.err", env);
        sim::Background second({DRIVER_LOADER_BIN}, "/run/simboard/second.out", "/run/simboard/second.err", env);
        const pid_t pids[] = {first.pid(), second.pid()};

        ASSERT_TRUE(sim::waitFor("/run/simboard/preload-ran", 30000));
        for (const char* option : {"--dry-run", "--last"}) {
            const sim::Result unlocked = sim::run({"timeout", "10", DRIVER_LOADER_BIN, option});
            EXPECT_NE(unlocked.status, 124) << option;
            EXPECT_EQ(unlocked.err.find("waiting"), std::string::npos) << option << ": " << unlocked.err;
        }
        EXPECT_EQ(first.wait(), 0);
        EXPECT_EQ(second.wait(), 0);

        const std::string errs[] = {sim::readFile("/run/simboard/first.err"),
                                    sim::readFile("/run/simboard/second.err")};
        int waited = -1;
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(errs[i].find("Initialization completed in "), std::string::npos) << errs[i];
            EXPECT_EQ(errs[i].find("ERROR"), std::string::npos) << errs[i];
            EXPECT_EQ(errs[i].find("not stopped"), std::string::npos) << errs[i];
            if (errs[i].find("waiting") != std::string::npos) {
                EXPECT_EQ(waited, -1) << "both waited";
                waited = i;
            }
        }
        ASSERT_NE(waited, -1) << "neither waited:\n" << errs[0] << errs[1];
        EXPECT_NE(errs[waited].find("driver_loader: waiting for the bring-up of process " +
                                    std::to_string(pids[1 - waited]) +
                                    " to end (lock /run/kova-t/lock, at most 120 s)\n"),
                  std::string::npos)
            << errs[waited];
        const bool planted = std::string(c.plant) != "true";
        EXPECT_EQ(errs[1 - waited].find("driver_loader: /run/kova-t/lock was ") != std::string::npos, planted)
            << errs[1 - waited];
        EXPECT_EQ(std::system("ls -d /run/kova-t/lock.moved-* >/dev/null 2>&1") == 0, planted);

        Lines twice = fullRun(board, "0", false);
        const Lines once = twice;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(board.commands(), twice);
        const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
        EXPECT_EQ(last.status, 0) << last.out;
    }
}

TEST(LoaderOnBoard, DebugSwitchIsOnOnlyForValuesStartingWithOne) {
    const struct {
        const char* env;  // nullptr: unset
        bool on;
    } cases[] = {{"KOVA_DAEMON_DEBUG=1", true}, {"KOVA_DAEMON_DEBUG=10", true},
                 {"KOVA_DAEMON_DEBUG=0", false}, {"KOVA_DAEMON_DEBUG=", false},
                 {"KOVA_DAEMON_DEBUG=true", false}, {"KOVA_DAEMON_DEBUG= 1", false},
                 {nullptr, false}};
    sim::Board board;
    for (const auto& c : cases) {
        const sim::Result result = c.env ? runLoader({c.env}) : runLoader();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(!result.err.empty(), c.on) << (c.env ? c.env : "unset") << ": " << result.err;
    }
}

TEST(LoaderOnBoard, EveryLogMessageStartsWithALocalTimestamp) {
    sim::Board board;
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1", "TZ=UTC"});
    const Lines log = sim::lines(result.err);
    ASSERT_FALSE(log.empty());
    const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]((\[KOVA-T (Driver|Daemon)\] )|(### \[TRACE\] )).*)");
    EXPECT_TRUE(std::regex_match(log.front(), std::regex(R"(\[[^\]]{19}\]\[KOVA-T Driver\] Version v0\.2\.0)")))
        << log.front();
    for (const auto& line : log) {
        // Continuation lines of a command's output and the empty line after it
        // carry no prefix.
        if (line.empty() || line[0] != '[') continue;
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    }
    EXPECT_TRUE(std::regex_match(log.back(), std::regex(R"(.*\[KOVA-T Daemon\] Initialization completed in \d+ ms)")));
}

}  // namespace

namespace {

// Every tool the loader starts is missing (the shell's "not found") or
// fails, and no clock or IMU control file exists: each failure is logged
// once and the sequence still runs to its end.
TEST(LoaderFaults, FinishesWhenEveryToolAndControlFileIsGone) {
    const struct {
        const char* label;
        const char* stub;  // %s: the tool's name
        int status;
    } cases[] = {
        {"missing", "sh: 1: %s: not found", 127},
        {"failing", "%s: simulated failure", 1},
    };
    for (const auto& c : cases) {
        sim::Board board({"--no-clocks", "--loaded", "none"});
        sim::writeFile(kUnit, "VICBooster=1\n");
        for (const char* tool : {"insmod", "rmmod", "lsmod", "service", "sudo", "sh"}) {
            char message[64];
            std::snprintf(message, sizeof message, c.stub, tool);
            sim::writeFile(std::string("/run/simboard/bin/") + tool,
                           std::string("#!/bin/bash\necho '") + message + "' >&2\nexit " +
                               std::to_string(c.status) + "\n",
                           0755);
        }
        const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
        EXPECT_EQ(result.status, 0) << c.label;
        size_t logged = 0;
        for (const auto& line : sim::lines(result.err)) {
            if (line.find("[KOVA-T Daemon] Process ") != std::string::npos) ++logged;
        }
        // 7 camera removals, 7 insertions, 8 clock and 5 VIC commands, 2 IMU
        // insertions; the Argus restarts and lsmod probes are quiet runs.
        EXPECT_EQ(logged, 29u) << c.label << "\n" << result.err;
        EXPECT_NE(result.err.find("[KOVA-T Daemon] IMU Drivers loaded\n"), std::string::npos) << c.label;
        EXPECT_NE(result.err.find("[KOVA-T Daemon] Initialization completed in "), std::string::npos) << c.label;
    }
}

}  // namespace

namespace {

// A hook, a unit file or a tool that misbehaves must neither wedge nor
// abort the bring-up.

// A postload hook floods its output: the loader keeps the first MiB, reads
// the rest to the end, notes the drop and finishes the sequence, while its
// own memory stays small (it held all of it, twice over, before).
TEST(LoaderRobustness, AFloodingHookIsCutInTheLogAndTheBringUpGoesOn) {
    sim::Board board;
    sim::writeFile("/etc/systemd/system/kova_t_daemon.postload",
                   "#!/bin/sh\nyes | head -c 268435456\necho postload done >> /run/simboard/journal\n", 0755);
    const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
    rusage usage {};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);

    EXPECT_EQ(result.status, 0);
    const Lines commands = board.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "service nvargus-daemon restart");
    EXPECT_EQ(commands.end() - std::find(commands.begin(), commands.end(), "postload done"), 2);
    EXPECT_NE(result.err.find("[KOVA-T Daemon] Process /etc/systemd/system/kova_t_daemon.postload wrote " +
                              std::to_string(268435456 - 1048576) +
                              " more bytes of output, dropped (only the first 1048576 are kept)\n"),
              std::string::npos);
    EXPECT_NE(result.err.find("Initialization completed in "), std::string::npos);
    // The largest process this test binary has waited for, the loader among
    // them: a few MiB, where the 256 MiB flood used to take twice its size.
    EXPECT_LT(usage.ru_maxrss, 64L * 1024) << "KiB";
}

// The unit file is a FIFO (nobody writing), a directory or a masked unit's
// link to the null device: the options are the defaults, one log line says
// why, and neither the run nor the dry run waits for a writer. The null
// device linked to is a node of the board's own, so that a loader that
// changed what the link names changes nothing of the machine's /dev/null.
TEST(LoaderRobustness, AUnitFileThatIsNoRegularFileMeansTheDefaults) {
    const char* kinds[] = {"fifo", "directory", "devnull"};
    for (const std::string kind : kinds) {
        sim::Board board;
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo(kUnit, 0644), 0);
        } else if (kind == "directory") {
            ASSERT_EQ(mkdir(kUnit, 0755), 0);
        } else {
            constexpr char kNull[] = "/run/simboard/null";
            ASSERT_EQ(mknod(kNull, S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
            ASSERT_EQ(symlink(kNull, kUnit), 0);
        }
        // timeout(1) bounds a wedged run, which would end with status 124.
        const sim::Result result = sim::run({"timeout", "60", DRIVER_LOADER_BIN}, {"KOVA_DAEMON_DEBUG=1"});
        EXPECT_EQ(result.status, 0) << kind;
        const std::string note = std::string("[KOVA-T Daemon] ") + kUnit +
                                 " is not a regular file, using the default options\n";
        const size_t at = result.err.find(note);
        EXPECT_NE(at, std::string::npos) << kind << "\n" << result.err;
        EXPECT_EQ(result.err.find(note, at + 1), std::string::npos) << kind << ": logged twice";
        EXPECT_EQ(board.commands(), fullRun(board, "0", false)) << kind;

        const sim::Result dry = sim::run({"timeout", "60", DRIVER_LOADER_BIN, "--dry-run"});
        EXPECT_EQ(dry.status, 0) << kind;
        EXPECT_NE(dry.out.find("VICBooster=0"), std::string::npos) << kind << "\n" << dry.out;
        EXPECT_NE(dry.out.find("sync_mode=0"), std::string::npos) << kind << "\n" << dry.out;
    }
}

// The module probe "lsmod | grep <name>" counts only when it succeeds and
// prints a line: with grep missing or broken its output is the error
// message, a grep that exits 0 silently lists nothing, and bmi_spsc, not
// loaded here, must not be taken for loaded (no timer stop, no removal).
TEST(LoaderRobustness, AFailingModuleProbeIsNoModule) {
    const struct {
        const char* label;
        const char* grep;  // the board's grep
    } cases[] = {
        {"grep missing", "#!/bin/sh\necho \"sh: 1: grep: not found\" >&2\nexit 127\n"},
        {"grep failing", "#!/bin/sh\necho \"grep: $1: simulated read error\" >&2\nexit 2\n"},
        {"grep silent", "#!/bin/sh\nexit 0\n"},  // succeeds without a line: no module either
        {"lsmod missing", nullptr},
    };
    for (const auto& c : cases) {
        sim::Board board({"--loaded", "none"});
        if (c.grep != nullptr) {
            sim::writeFile("/run/simboard/bin/grep", c.grep, 0755);
        } else {
            sim::writeFile("/run/simboard/bin/lsmod", "#!/bin/sh\necho 'sh: 1: lsmod: not found' >&2\nexit 127\n",
                           0755);
        }
        const sim::Result result = runLoader({"KOVA_DAEMON_DEBUG=1"});
        EXPECT_EQ(result.status, 0) << c.label;
        EXPECT_EQ(result.err.find("SPSC modules found"), std::string::npos) << c.label;
        EXPECT_EQ(result.err.find("Removing module"), std::string::npos) << c.label;
        EXPECT_FALSE(contains(board.commands(), "rmmod bmi")) << c.label;
        EXPECT_TRUE(contains(board.commands(), "bmi088/bmi_spsc.ko")) << c.label;
        EXPECT_TRUE(contains(board.commands(), "bmi088/bmi088.ko")) << c.label;
    }
}

}  // namespace

namespace {

// SIGTERM (systemctl stop or restart) or SIGINT (Ctrl-C) while the loader
// runs: a module group is never left half done, a hook is ended at once.

using Names = std::set<std::string>;
const Names kAllModules = {"cam_cdi_tsc", "qn_kovatrel_uhd", "qn_kovat", "qn_kovathdr", "qn_max9295",
                           "qn_max96712", "qn_max9296",      "bmi_spsc", "bmi088"};

// The modules the board has loaded now.
Names loadedModules() {
    const Lines names = sim::lines(sim::run({"ls", "/run/simboard/loaded"}).out);
    return Names(names.begin(), names.end());
}

// The journal's commands after the first `line`.
Lines commandsAfter(const sim::Board& board, const std::string& line) {
    const Lines commands = board.commands();
    const auto at = std::find(commands.begin(), commands.end(), line);
    return at == commands.end() ? Lines{"(no " + line + ")"} : Lines(at + 1, commands.end());
}

// The board's rmmod sends the loader SIGTERM while it removes qn_kovat, as a
// `systemctl stop` during the reload would: the removal is let finish, the
// three camera modules out by then are inserted again in insertion order,
// nothing else runs; --last says so. When one of them cannot be put back
// (its insmod refused), the loader exits 1 and names it.
TEST(LoaderStop, AStopDuringTheCameraRemovalsPutsTheRemovedModulesBack) {
    const struct {
        const char* refuse;  // a module insmod refuses
        int status;
        const char* modules;  // the end of the log's last line and the summary's beginning
        const char* json;
    } cases[] = {
        {nullptr, 0, "modules put back: cam_cdi_tsc qn_kovat qn_kovatrel_uhd",
         R"("put_back": ["cam_cdi_tsc", "qn_kovat", "qn_kovatrel_uhd"], "not_put_back": [])"},
        {"qn_kovat", 1, "modules put back: cam_cdi_tsc qn_kovatrel_uhd; NOT put back: qn_kovat",
         R"("put_back": ["cam_cdi_tsc", "qn_kovatrel_uhd"], "not_put_back": ["qn_kovat"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse ? c.refuse : "nothing refused");
        std::vector<std::string> shape = {"--imu", "0"};
        if (c.refuse != nullptr) shape.insert(shape.end(), {"--refuse", c.refuse});
        sim::Board board(shape);
        const std::string bin = "/run/simboard/bin/", pidFile = "/run/simboard/loader.pid";
        ASSERT_EQ(rename((bin + "rmmod").c_str(), (bin + "rmmod.board").c_str()), 0);
        sim::writeFile(bin + "rmmod",
                       "#!/bin/bash\n"
                       "if [ \"$1\" = qn_kovat ]; then\n"
                       "  for i in $(seq 3000); do [ -s " + pidFile + " ] && break; sleep 0.01; done\n"
                       "  kill -TERM \"$(cat " + pidFile + ")\"\n"
                       "fi\n"
                       "exec " + bin + "rmmod.board \"$@\"\n",
                       0755);
        sim::Background loader({DRIVER_LOADER_BIN}, "/tmp/loader.out", "/tmp/loader.err", {"KOVA_DAEMON_DEBUG=1"});
        sim::writeFile(pidFile + ".new", std::to_string(loader.pid()));
        ASSERT_EQ(rename((pidFile + ".new").c_str(), pidFile.c_str()), 0);
        EXPECT_EQ(loader.wait(), c.status);

        const std::string root = board.moduleDir() + "/kernel/drivers/";
        EXPECT_EQ(commandsAfter(board, "rmmod qn_kovat"),
                  (Lines{"insmod " + root + "media/platform/tegra/cdi/cam_cdi_tsc.ko",
                         "insmod " + root + "ferroquin/kovat/qn_kovat.ko",
                         "insmod " + root + "ferroquin/kovarel4k/qn_kovatrel_uhd.ko"}));
        Names expected = kAllModules;
        if (c.refuse != nullptr) expected.erase(c.refuse);
        EXPECT_EQ(loadedModules(), expected);

        const std::string log = sim::readFile("/tmp/loader.err");
        EXPECT_TRUE(contains(sim::lines(log), "[KOVA-T Daemon] Stop requested (SIGTERM): putting back the modules "
                                              "this run removed, skipping the rest"))
            << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[KOVA-T Daemon\] Initialization ended after \d+ ms: )"
                                                      "stopped by SIGTERM, " +
                                                      std::string(c.modules) + "\n$")))
            << log;
        EXPECT_EQ(log.find("Initialization completed"), std::string::npos);

        const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
        EXPECT_EQ(last.status, 1);  // the bring-up did not complete
        const Lines table = sim::lines(last.out);
        ASSERT_FALSE(table.empty());
        EXPECT_NE(table.front().find(", as root, stopped by SIGTERM"), std::string::npos) << last.out;
        EXPECT_EQ(table.back().rfind("Summary: stopped by SIGTERM, " + std::string(c.modules) + "; ", 0), 0u)
            << last.out;
        EXPECT_TRUE(contains(table, "module probe   lsmod | grep bmi_spsc (stopped)")) << last.out;
        const sim::Result json = sim::run({DRIVER_LOADER_BIN, "--last", "--json"});
        EXPECT_NE(json.out.find(std::string("\"stopped_by\": \"SIGTERM\", ") + c.json), std::string::npos)
            << json.out;
    }
}

// A signal to the loader from the board's `tool` when it is called with
// `argument` (or for its `call`-th time): the tool sends it, then does its
// job; after SIGKILL it does none, as if it had been killed with the loader.
// The loader's pid is in the file the test writes once it runs.
void signalFromTool(const std::string& tool, const std::string& argument, int call, const char* signal) {
    const std::string bin = "/run/simboard/bin/", pidFile = "/run/simboard/loader.pid";
    ASSERT_EQ(rename((bin + tool).c_str(), (bin + tool + ".board").c_str()), 0);
    sim::writeFile(bin + tool,
                   "#!/bin/bash\n"
                   "calls=$(( $(cat /run/simboard/" + tool + ".calls 2>/dev/null || echo 0) + 1 ))\n"
                   "echo $calls > /run/simboard/" + tool + ".calls\n"
                   "if [ \"$*\" = '" + argument + "' ] || [ $calls = " + std::to_string(call) + " ]; then\n"
                   "  for i in $(seq 3000); do [ -s " + pidFile + " ] && break; sleep 0.01; done\n"
                   "  kill -" + signal + " \"$(cat " + pidFile + ")\"\n"
                   "  [ " + signal + " = KILL ] && exit 137\n"
                   "fi\n"
                   "exec " + bin + tool + ".board \"$@\"\n",
                   0755);
}

// A stop or a kill at a given point: what the run leaves, its exit status,
// and what --last says.
//   - a stop after an insmod the board refused: that insmod is tried again
//     at the stop, refused again, and named, exit 1;
//   - a stop just after the IMU timers were stopped, before bmi_spsc went:
//     the timers run again, exit 0;
//   - a kill (the stop timeout's SIGKILL, the OOM killer): the report names
//     the modules the run had taken out, and what to do.
TEST(LoaderStop, AStopOrAKillSaysWhatItLeftOut) {
    const struct {
        const char* label;
        std::vector<std::string> shape;
        const char* tool;
        const char* argument;
        int call;
        const char* signal;
        int status;
        Names notLoaded;
        const char* summary;  // what --last's summary holds
        const char* json;
        const char* timers;   // what timer_control of both IMUs reads after it
    } cases[] = {
        {"a stop after a refused insmod", {"--refuse", "qn_kovat"}, "insmod", "", 0, "TERM", 1, {"qn_kovat"},
         "Summary: stopped by SIGTERM, modules NOT put back: qn_kovat; ",
         R"("put_back": [], "not_put_back": ["qn_kovat"])", "1"},
        {"a stop after the timer stop", {}, "lsmod", "-", 2, "TERM", 0, {},
         "Summary: stopped by SIGTERM, no module was out, IMU timers started again: spsc_bmi0 spsc_bmi1; ",
         R"("timers_started_again": ["spsc_bmi0", "spsc_bmi1"], "timers_not_started_again": [])", "1"},
        {"a kill in the camera removals", {}, "rmmod", "qn_kovatrel_uhd", 0, "KILL", 128 + SIGKILL, {"cam_cdi_tsc"},
         "(rmmod qn_kovatrel_uhd), modules it removed and did not insert again: cam_cdi_tsc; run the bring-up again "
         "to load them (systemctl restart kova_t_daemon), ",
         R"("modules_out": ["cam_cdi_tsc"])", "1"},
        {"a kill in the IMU removals", {}, "rmmod", "bmi088", 0, "KILL", 128 + SIGKILL, {"bmi_spsc"},
         "modules it removed and did not insert again: bmi_spsc (until the IMU modules are back, every IMU command "
         "is answered ERR); run the bring-up again",
         R"("modules_out": ["bmi_spsc"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> shape = {"--imu", "0,1"};
        shape.insert(shape.end(), c.shape.begin(), c.shape.end());
        sim::Board board(shape);
        // The refused insmod comes first; the stop with the next insmod.
        const std::string argument = std::string(c.tool) == "insmod"
                                         ? board.moduleDir() + "/kernel/drivers/ferroquin/kovarel4k/qn_kovatrel_uhd.ko"
                                         : c.argument;
        ASSERT_NO_FATAL_FAILURE(signalFromTool(c.tool, argument, c.call, c.signal));
        const std::string pidFile = "/run/simboard/loader.pid";
        sim::Background loader({DRIVER_LOADER_BIN}, "/tmp/loader.out", "/tmp/loader.err", {"KOVA_DAEMON_DEBUG=1"});
        sim::writeFile(pidFile + ".new", std::to_string(loader.pid()));
        ASSERT_EQ(rename((pidFile + ".new").c_str(), pidFile.c_str()), 0);
        EXPECT_EQ(loader.wait(), c.status) << sim::readFile("/tmp/loader.err");

        Names expected = kAllModules;
        for (const std::string& name : c.notLoaded) expected.erase(name);
        EXPECT_EQ(loadedModules(), expected);
        for (int device : {0, 1}) {
            if (*c.timers == '\0') continue;
            const std::string timer = "/sys/devices/virtual/bmi_spsc/spsc_bmi" + std::to_string(device) + "/timer_control";
            // A timer_control store takes effect a moment after it returns.
            const std::string expected = std::string(c.timers) + "\n";
            for (int i = 0; i < 500 && sim::readFile(timer) != expected; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(sim::readFile(timer), expected) << timer;
        }
        const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
        EXPECT_EQ(last.status, 1);  // the bring-up did not complete
        EXPECT_NE(sim::lines(last.out).back().find(c.summary), std::string::npos) << last.out;
        const sim::Result json = sim::run({DRIVER_LOADER_BIN, "--last", "--json"});
        EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
    }
}

// Ctrl-C during a preload hook that waits for a job of its own: the hook
// and its job are ended at once (they would run for five minutes), no
// module is touched, and the run exits 0. In the journal the hook's output
// is no error, the stop and the last line notices.
TEST(LoaderStop, AStopDuringAHookEndsItAndEverythingItStartedAtOnce) {
    sim::Board board({"--imu", "0"});
    sim::writeFile("/etc/systemd/system/kova_t_daemon.preload",
                   "#!/bin/sh\n"
                   "echo 'preload: waiting'\n"
                   "sleep 300 &\n"
                   "echo $$ $! > /run/simboard/hook.new && mv /run/simboard/hook.new /run/simboard/hook\n"
                   "wait\n",
                   0755);
    const std::string log = "/tmp/loader.err";
    sim::writeFile(log, "");
    const kova::UniqueFd logFd(open(log.c_str(), O_RDONLY | O_CLOEXEC));
    const auto start = std::chrono::steady_clock::now();
    sim::Background loader({DRIVER_LOADER_BIN}, "/tmp/loader.out", log,
                           {"KOVA_DAEMON_DEBUG=1", "JOURNAL_STREAM=" + sim::streamName(logFd.get())});
    ASSERT_TRUE(sim::waitFor("/run/simboard/hook", 60000));
    EXPECT_EQ(loader.stop(SIGINT), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    std::istringstream pids(sim::readFile("/run/simboard/hook"));
    pid_t hook = 0, job = 0;
    pids >> hook >> job;
    for (pid_t pid : {hook, job}) {
        ASSERT_GT(pid, 0);
        // Ended (a signal sent is not yet a process gone): gone, or a zombie
        // of a parent that has not reaped it yet.
        std::string stat;
        for (int tries = 0; tries < 1000; ++tries) {
            stat = sim::readFile("/proc/" + std::to_string(pid) + "/stat");
            if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
            usleep(10000);
        }
        EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    }
    EXPECT_EQ(board.commands(), Lines{});
    EXPECT_EQ(loadedModules(), kAllModules);
    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
    EXPECT_TRUE(contains(sim::lines(last.out), "stopped     signal 15")) << last.out;
    EXPECT_EQ(sim::lines(last.out).back().rfind(
                  "Summary: stopped by SIGINT, no module was out; ended step 1 (preload hook); 1 step in ", 0),
              0u)
        << last.out;
    EXPECT_NE(last.out.find(", none failed"), std::string::npos) << last.out;

    const std::string journal = std::regex_replace(sim::readFile(log), std::regex(R"(\[[0-9: -]+\])"), "[T]");
    for (const std::string& line : {
             std::string("<6>[T][KOVA-T Daemon] Process /etc/systemd/system/kova_t_daemon.preload outputs preload: "
                         "waiting\n"),
             std::string("<5>[T][KOVA-T Daemon] Stop requested (SIGINT): putting back the modules this run removed, "
                         "skipping the rest\n"),
             std::string("<5>[T][KOVA-T Daemon] Initialization ended after "),
         }) {
        EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;
    }
}

// A run that waits for another's bring-up (one started by hand holds the
// lock) has changed nothing when the stop comes: it ends its wait at once,
// says so, runs nothing and exits 0, a clean stop for the service manager.
// The run it waited for goes on whole.
TEST(LoaderStop, ARunWaitingForTheLockEndsItsWaitAndRunsNothing) {
    sim::Board board({"--imu", "0"});
    // The first run holds the lock until the test lets its hook end.
    sim::writeFile("/etc/systemd/system/kova_t_daemon.preload",
                   "#!/bin/sh\ntouch /run/simboard/preload-ran\n"
                   "while [ ! -e /run/simboard/preload-go ]; do sleep 0.05; done\n",
                   0755);
    const std::vector<std::string> env = {"KOVA_DAEMON_DEBUG=1"};
    sim::Background first({DRIVER_LOADER_BIN}, "/run/simboard/first.out", "/run/simboard/first.err", env);
    ASSERT_TRUE(sim::waitFor("/run/simboard/preload-ran", 30000));
    const std::string secondErr = "/run/simboard/second.err";
    sim::Background second({DRIVER_LOADER_BIN}, "/run/simboard/second.out", secondErr, env);
    const auto said = [&]() { return sim::readFile(secondErr).find("driver_loader: waiting for ") != std::string::npos; };
    for (int i = 0; i < 3000 && !said(); ++i) usleep(10000);
    ASSERT_TRUE(said()) << sim::readFile(secondErr);

    EXPECT_EQ(second.stop(SIGTERM), 0);
    const std::string err = sim::readFile(secondErr);
    EXPECT_NE(err.find("driver_loader: stopped by SIGTERM while waiting for process " + std::to_string(first.pid()) +
                       "; this bring-up does not run\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Initialization"), std::string::npos) << err;

    sim::writeFile("/run/simboard/preload-go", "");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(board.commands(), fullRun(board, "0", false));
    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
    EXPECT_EQ(last.status, 0) << last.out;
}

}  // namespace
