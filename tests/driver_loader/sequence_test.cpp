// The bring-up sequence through its seam: a recording runner stands in for
// the shell and a temporary directory for the board's file system, so these
// tests run as any user. The black-box runs on the simulated board are in
// loader_board_test.cpp and report_board_test.cpp.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "driver_loader/board.h"
#include "driver_loader/commandRunner.h"
#include "driver_loader/dryRun.h"
#include "driver_loader/lastRun.h"
#include "driver_loader/mainProcessDriverLoad.h"
#include "driver_loader/report.h"
#include "driver_loader/sequence.h"
#include "driver_loader/settings.h"
#include "driver_loader/stopRequest.h"
#include "support/expected_bring_up.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

const int kExit0 = 0, kExit1 = 1 << 8;

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// `text` matched literally in a regular expression.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

void makeDirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) return;
    }
}

// The shell, as far as the sequence can tell: every command is recorded;
// `lsmod | grep NAME` lists the modules in `loaded`; `answers` gives other
// commands their output and wait status (default: no output, exit 0); a
// command that a stop may end, during which `stop` is requested, is ended.
class RecordingRunner : public CommandRunner {
public:
    CommandResult run(const std::string& workingDir, const std::string& command, bool, bool, const OutputPriority&,
                      OnStop onStop) override {
        EXPECT_EQ(workingDir, "./");
        commands.push_back(command);
        onStops.push_back(onStop);
        if (onCommand) onCommand(command);
        // What the shell runner does to a command that a stop ends.
        if (stop != nullptr && stop->requested() && onStop == OnStop::End) return {"", SIGTERM, true};
        const auto answer = answers.find(command);
        if (answer != answers.end()) return answer->second;
        const std::string probe = "lsmod | grep ";
        if (command.rfind(probe, 0) == 0) {
            const std::string name = command.substr(probe.size());
            if (loaded.count(name)) return {name + "                 16384  0\n", kExit0};
            return {"", kExit1};
        }
        return {"", kExit0};
    }

    Lines commands;
    std::vector<OnStop> onStops;  // what a stop would do to each command
    std::set<std::string> loaded = {"bmi_spsc", "bmi088"};
    std::map<std::string, CommandResult> answers;
    std::function<void(const std::string&)> onCommand;
    const StopRequest* stop = nullptr;
};

// A board's file system under a temporary directory and its kernel
// release: the unit file, every module file of that release, two IMUs with
// running timers.
class Sequence : public ::testing::Test {
public:  // the shapes of a table case reach into the fixture
    void SetUp() override {
        makeDirs(root_ + "/run");
        makeDirs(root_ + "/etc/systemd/system");
        writeFile(root_ + settings::kUnitFile, "[X-KOVA-T]\nsync_mode=2\nVICBooster=1\n");
        for (const auto& module : sequence::cameraModules(release_, sequence::Order::Removal)) addFile(module.path);
        for (const auto& module : sequence::imuModules(release_, sequence::Order::Removal)) addFile(module.path);
        for (const char* imu : {"spsc_bmi0", "spsc_bmi2"}) {
            makeDirs(root_ + kImuClass + imu);
            writeFile(root_ + kImuClass + imu + "/timer_control", "1\n");
        }
    }
    void TearDown() override { EXPECT_TRUE(temp_.remove()); }

    void addFile(const std::string& path, const std::string& content = "module\n", mode_t mode = 0644) {
        makeDirs(root_ + path.substr(0, path.rfind('/')));
        writeFile(root_ + path, content, mode);
    }
    // Runs the whole bring-up on this root; what it wrote on standard
    // output and error is kept.
    void runLoader() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        runner_.stop = stop_.get();
        MainProcess process(LoaderSystem{runner_, board(), *stop_});
        outcome_ = process.outcome();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }
    report::Report lastReport() {
        report::Report report;
        std::string why;
        EXPECT_EQ(report::load(report::reportPath(root_), report, why), report::LoadResult::Loaded) << why;
        return report;
    }
    const report::StepRecord* find(const report::Report& report, const std::string& label) {
        for (const auto& step : report.steps) {
            if (step.label == label) return &step;
        }
        ADD_FAILURE() << "no step " << label;
        return nullptr;
    }
    std::string notRoot() const {
        return geteuid() == 0 ? ""
                              : "; not root (uid " + std::to_string(geteuid()) +
                                    "): module, clock and timer steps will fail";
    }

    Board board() const { return Board(root_, kKernelRelease); }

    static constexpr const char* kImuClass = "/sys/devices/virtual/bmi_spsc/";
    // The module paths are built from the release cut after "tegra".
    static constexpr const char* kKernelRelease = "5.15.136-tegra-rt";
    const std::string release_ = "5.15.136-tegra";
    support::TempDir temp_{"kova-sequence"};
    const std::string root_ = temp_.path();
    std::string out_, err_;
    RecordingRunner runner_;
    // What may stop the run (a test replaces it for a fresh one), and how
    // the last run ended.
    std::unique_ptr<StopRequest> stop_ = std::make_unique<StopRequest>();
    Outcome outcome_;
};

TEST_F(Sequence, RunsEveryStepInOrderAndStopsTheTimersBeforeTheIMUModulesGo) {
    std::string timersAtRemoval;
    runner_.onCommand = [&](const std::string& command) {
        if (command == "sudo rmmod bmi_spsc") {
            timersAtRemoval = readFile(root_ + kImuClass + "spsc_bmi0/timer_control") +
                              readFile(root_ + kImuClass + "spsc_bmi2/timer_control");
        }
    };
    runLoader();

    const Lines expected = expected::wholeBringUp("/usr/lib/modules/" + release_, "2", true);
    EXPECT_EQ(runner_.commands, expected);
    EXPECT_EQ(timersAtRemoval, "0\n0\n");
    // Discovery's lines are the run's only output with the log off.
    EXPECT_EQ(err_, "");
    EXPECT_TRUE(out_ == "Found SPSC device: 0\nFound SPSC device: 2\n" ||
                out_ == "Found SPSC device: 2\nFound SPSC device: 0\n")
        << out_;

    const report::Report report = lastReport();
    EXPECT_TRUE(report.finished);
    // The hooks are absent.
    const int steps = expected::wholeBringUpStepCount(true);
    EXPECT_EQ(report::stepsRun(report), steps);
    EXPECT_EQ(report::stepsFailed(report), 0);
    EXPECT_TRUE(std::regex_match(report::summary(report), std::regex(std::to_string(steps) +
                                                                     " steps in [0-9]+\\.[0-9] s, none failed" +
                                                                     literal(notRoot()))))
        << report::summary(report);
    EXPECT_EQ(find(report, "stop IMU timers")->note, "2 timers stopped");

    // Every kind of step a run reports is one that driver_loader(8)
    // explains, in its list of how each kind is judged.
    const std::string pages = readFile(KOVA_SOURCE_DIR "/packaging/man/pages.md");
    const size_t from = pages.find("Each kind of step is judged"), to = pages.find("\n# OPTIONS", from);
    ASSERT_NE(to, std::string::npos);
    const std::string kinds = pages.substr(from, to - from);
    for (const report::StepRecord& step : report.steps) {
        EXPECT_NE(kinds.find("**" + step.kind + "**"), std::string::npos) << "driver_loader(8) does not explain " << step.kind;
    }
}

// The dry run prints the plan the run executes: the steps it numbers are
// the steps a run runs, and the ones it skips are those the run's report
// skips, for the same reason, for any board and options. (That the commands
// are those a run starts, the whole bring-up test holds.) The reasons are
// also held to words of this test's own: the two agreeing with each other
// would not show a reason worded wrongly in both.
TEST_F(Sequence, TheDryRunListsExactlyWhatTheRunRunsAndSkips) {
    const auto missing = [](const sequence::Module& module) {
        return Lines{"rmmod " + module.name + " / " + module.path + " is missing",
                     "insmod " + module.path + " / " + module.path + " is missing"};
    };
    const struct {
        const char* label;
        std::function<void(Sequence&)> shape;
        // Some of the steps the run skips, each "<step> / <reason>".
        std::function<Lines(const Sequence&)> skipped;
    } cases[] = {
        {"every module, VIC on", [](Sequence&) {},
         [](const Sequence&) {
             return Lines{std::string(sequence::kPreloadHook) + " / no hook file",
                          std::string(sequence::kPostloadHook) + " / no hook file"};
         }},
        {"VIC off, some module files missing",
         [](Sequence& t) {
             writeFile(t.root_ + settings::kUnitFile, "VICBooster=0\nsync_mode=7\n");
             for (const auto& module : sequence::cameraModules(t.release_, sequence::Order::Removal)) {
                 if (module.name == "qn_kovat" || module.name == "cam_cdi_tsc") unlink((t.root_ + module.path).c_str());
             }
         },
         [&missing](const Sequence& t) {
             Lines skipped;
             for (const auto& module : sequence::cameraModules(t.release_, sequence::Order::Removal)) {
                 if (module.name == "qn_kovat") skipped = missing(module);
             }
             return skipped;
         }},
        {"hooks present, no unit file",
         [](Sequence& t) {
             unlink((t.root_ + settings::kUnitFile).c_str());
             t.addFile(sequence::kPreloadHook, "#!/bin/sh\n", 0755);
             t.addFile(sequence::kPostloadHook, "#!/bin/sh\n", 0755);
         },
         [](const Sequence&) { return Lines{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.shape(*this);
        runner_.commands.clear();
        runner_.loaded.clear();  // the probes' dependants are notes in the dry run
        std::ostringstream plan;
        printBringUpPlan(plan, board());
        runLoader();

        Lines numbered, listedSkipped;
        const std::regex step(R"( +[0-9]+\. (.*))"), skippedStep(R"(   - (.*))"), reason(R"( +\(skipped: (.*)\))");
        std::istringstream lines(plan.str());
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, step)) numbered.push_back(match[1]);
            if (std::regex_match(line, match, skippedStep)) listedSkipped.push_back(match[1]);
            if (std::regex_match(line, match, reason)) listedSkipped.back() += " / " + match[1].str();
        }
        // The steps the run's report shows as run, whether they started a
        // command or not.
        Lines ran;
        const report::Report report = lastReport();
        for (const report::StepRecord& record : report.steps) {
            if (record.micros >= 0) ran.push_back(record.ran);
        }
        EXPECT_EQ(ran, numbered) << plan.str();
        Lines reportSkipped;
        for (const report::StepRecord& record : report.steps) {
            // Unlisted modules' steps are the notes under their probe.
            const bool probeSaysNo = record.note.find(" not listed") != std::string::npos;
            if (record.result == "skipped" && !probeSaysNo) reportSkipped.push_back(record.ran + " / " + record.note);
        }
        EXPECT_EQ(reportSkipped, listedSkipped) << plan.str();
        for (const std::string& expected : c.skipped(*this)) {
            EXPECT_NE(std::find(reportSkipped.begin(), reportSkipped.end(), expected), reportSkipped.end())
                << expected << "\nnot among the skipped steps:\n" << testing::PrintToString(reportSkipped);
        }
    }
}

// Each kind of step judged as the man page says: what fails is named in the
// summary with its exit status or signal, and its first lines of output are
// kept; a camera module that was not loaded is no failure.
TEST_F(Sequence, JudgesEachKindOfStep) {
    const std::string modules = "/usr/lib/modules/" + release_ + "/kernel/drivers/ferroquin/";
    const std::string preload = root_ + sequence::kPreloadHook;
    struct Case {
        std::string command;  // answered with `answer`
        CommandResult answer;
        std::string label;    // the step in the report
        std::string result;
        std::string status;
    };
    std::vector<Case> cases;
    // One statement per case: g++ 12 at -O3 warns falsely about a large
    // aggregate table of strings.
    auto add = [&](const std::string& command, const std::string& output, int waitStatus, const std::string& label,
                   const std::string& result, const std::string& status) {
        cases.push_back(Case{command, CommandResult{output, waitStatus}, label, result, status});
    };
    add(preload, "preload: no camera found\n", kExit1, "preload hook", "failed", "exit 1");
    add("sh -c \"echo 1 > /sys/kernel/debug/bpmp/debug/clk/isp/mrq_rate_locked\"",
        "sh: 1: cannot create: Permission denied\n", 2 << 8, "lock clock isp", "failed", "exit 2");
    add("service nvargus-daemon restart", "Job failed\n", kExit1, "restart nvargus-daemon", "failed", "exit 1");
    add("rmmod qn_kovat", "rmmod: ERROR: Module qn_kovat is not currently loaded\n", kExit1, "rmmod qn_kovat",
        "not loaded", "exit 1");
    add("rmmod qn_kovat", "rmmod: ERROR: Module qn_kovat is in use\n", kExit1, "rmmod qn_kovat", "failed", "exit 1");
    add("insmod " + modules + "max96712/qn_max96712.ko sync_mode=2",
        "insmod: ERROR: could not insert module: Invalid parameters\n", kExit1, "insmod .../qn_max96712.ko", "failed",
        "exit 1");
    add("insmod " + modules + "kovat/qn_kovat.ko", "", SIGKILL, "insmod .../qn_kovat.ko", "failed", "signal 9");
    add("insmod " + modules + "kovathdr/qn_kovathdr.ko", "", -1, "insmod .../qn_kovathdr.ko", "failed", "no status");
    add("lsmod | grep bmi088", "sh: 1: grep: not found\n", 127 << 8, "lsmod | grep bmi088", "failed", "exit 127");
    add("sudo rmmod bmi088", "rmmod: ERROR: Module bmi088 is in use\n", kExit1, "sudo rmmod bmi088", "failed",
        "exit 1");
    add("insmod " + modules + "bmi088/bmi_spsc.ko", "insmod: ERROR: File exists\n", kExit1, "insmod .../bmi_spsc.ko",
        "failed", "exit 1");
    add("insmod " + modules + "bmi088/bmi088.ko", "ok\n", kExit0, "insmod .../bmi088.ko", "ok", "exit 0");
    addFile(sequence::kPreloadHook, "#!/bin/sh\n", 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " -> " + c.result);
        runner_.answers = {{c.command, c.answer}};
        runLoader();
        const report::Report report = lastReport();
        const report::StepRecord* step = find(report, c.label);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->result, c.result);
        EXPECT_EQ(step->status, c.status);
        const bool failed = c.result == "failed";
        // Nvargus-daemon is restarted twice, by the same command.
        int sameLabel = 0;
        for (const auto& record : report.steps) sameLabel += record.label == c.label ? 1 : 0;
        EXPECT_EQ(report::stepsFailed(report), failed ? sameLabel : 0);
        const std::string named = std::to_string(sameLabel) + " failed: " + c.label + " (" + c.status + ")";
        EXPECT_EQ(report::summary(report).find(named) != std::string::npos, failed) << report::summary(report);
        EXPECT_EQ(step->output, failed ? report::firstLines(c.answer.output) : Lines{});
    }
}

// What depends on a probe runs only when the probe lists its module; a grep
// that exits 0 without a line lists nothing.
TEST_F(Sequence, AProbeDecidesTheTimerStopAndTheRemoval) {
    runner_.loaded = {"bmi088"};
    runner_.answers["lsmod | grep bmi_spsc"] = {"", kExit0};  // silent and successful
    runLoader();
    for (const std::string& command : runner_.commands) EXPECT_NE(command, "sudo rmmod bmi_spsc");
    EXPECT_EQ(readFile(root_ + kImuClass + "spsc_bmi0/timer_control"), "1\n");
    const report::Report report = lastReport();
    EXPECT_EQ(find(report, "stop IMU timers")->result, "skipped");
    EXPECT_EQ(find(report, "stop IMU timers")->note, "bmi_spsc not listed");
    EXPECT_EQ(find(report, "sudo rmmod bmi088")->result, "ok");
    EXPECT_EQ(report::stepsFailed(report), 0);
}

TEST_F(Sequence, ATimerThatCannotBeWrittenFailsTheTimerStop) {
    const std::string timer = root_ + kImuClass + "spsc_bmi2/timer_control";
    unlink(timer.c_str());
    mkdir(timer.c_str(), 0755);  // cannot be opened for writing
    runLoader();
    const report::Report report = lastReport();
    EXPECT_EQ(find(report, "stop IMU timers")->result, "failed");
    EXPECT_NE(report::summary(report).find("1 failed: stop IMU timers (timer_control not written: spsc_bmi2)"),
              std::string::npos)
        << report::summary(report);
    EXPECT_EQ(readFile(root_ + kImuClass + "spsc_bmi0/timer_control"), "0\n");
}

// The report is root's alone, replaced whole by every run; --last prints it
// with the exit status that says whether a step failed.
TEST_F(Sequence, TheReportIsPrivateReplacedWholeAndPrintedByLast) {
    std::ostringstream out, err;
    EXPECT_EQ(printLastRun(out, err, false, root_), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "driver_loader: no report of a run: " + root_ + "/run/kova-t/last-run: " +
                             std::strerror(ENOENT) + "\n");

    const std::string path = report::reportPath(root_);
    runner_.answers["rmmod qn_max9295"] = {"rmmod: ERROR: \x1b[31mbusy\x1b[0m \xff\n", kExit1};
    runLoader();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((root_ + "/run/kova-t").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    out.str("");
    EXPECT_EQ(printLastRun(out, err, false, root_), 1);
    const std::string table = out.str();
    EXPECT_NE(table.find("FAILED      exit 1"), std::string::npos) << table;
    // The command's colour codes and a byte that is no UTF-8 are shown, not
    // sent to the terminal.
    EXPECT_NE(table.find("       | rmmod: ERROR: \\x1b[31mbusy\\x1b[0m \\xff\n"), std::string::npos) << table;
    const std::string steps = std::to_string(expected::wholeBringUpStepCount(true));
    EXPECT_NE(table.find("\nSummary: " + steps + " steps in "), std::string::npos) << table;
    EXPECT_NE(table.find(", 1 failed: rmmod qn_max9295 (exit 1)" + notRoot() + "\n"), std::string::npos) << table;

    out.str("");
    EXPECT_EQ(printLastRun(out, err, true, root_), 1);
    const std::string json = out.str();
    EXPECT_NE(json.find("\"steps_run\": " + steps + ", \"steps_failed\": 1, \"failed\": true"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"label\": \"rmmod qn_max9295\", \"ran\": \"rmmod qn_max9295\", \"result\": \"failed\", "
                        "\"status\": \"exit 1\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"output\": [\"rmmod: ERROR: \\u001b[31mbusy\\u001b[0m \\ufffd\"]"), std::string::npos)
        << json;

    // The next run replaces it, leaving nothing else in the directory.
    runner_.answers.clear();
    runLoader();
    out.str("");
    EXPECT_EQ(printLastRun(out, err, false, root_), 0);
    EXPECT_NE(out.str().find(", none failed"), std::string::npos);
    EXPECT_EQ(std::system(("test \"$(ls -A '" + root_ + "/run/kova-t')\" = last-run").c_str()), 0);
}

// A run that never ends (a hook that hangs until the unit's start timeout)
// leaves a report that says where it stood.
TEST_F(Sequence, AnUnfinishedRunShowsTheStepItWasIn) {
    addFile(sequence::kPreloadHook, "#!/bin/sh\n", 0755);
    std::string during;
    int status = -1;
    runner_.onCommand = [&](const std::string& command) {
        if (command != root_ + sequence::kPreloadHook) return;
        std::ostringstream out, err;
        status = printLastRun(out, err, false, root_);
        during = out.str();
    };
    runLoader();
    EXPECT_EQ(status, 1);
    EXPECT_NE(during.find(", did not finish\n"), std::string::npos) << during;
    EXPECT_NE(during.find("Summary: did not finish: ended in step 1 (preload hook), 1 step in "), std::string::npos)
        << during;
    EXPECT_NE(during.find("1 failed: preload hook (running)"), std::string::npos) << during;
}

// A report that cannot be written leaves the run as it was (the same
// commands, no output, no message with the log off), and leaves no report
// behind: an earlier one would pass for the last.
TEST_F(Sequence, AReportThatCannotBeWrittenChangesNothingAndLeavesNone) {
    const struct {
        const char* label;
        const char* shape;  // a shell command in the root
        const char* why;    // what --last says, after the path
    } cases[] = {
        {"a directory where the temporary file goes", "mkdir -p run/kova-t/last-run.new/x",
         "/run/kova-t/last-run: No such file or directory"},
        {"/run is a file", "rm -rf run && echo not a directory > run", "/run/kova-t: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        runner_.commands.clear();
        runLoader();
        const Lines normal = runner_.commands;
        const std::string normalOut = out_;
        ASSERT_EQ(lastReport().finished, true);
        ASSERT_EQ(std::system(("cd '" + root_ + "' && " + c.shape).c_str()), 0);

        runner_.commands.clear();
        runLoader();
        EXPECT_EQ(runner_.commands, normal);
        EXPECT_EQ(err_, "");
        EXPECT_EQ(out_.size(), normalOut.size());
        std::ostringstream out, err;
        EXPECT_EQ(printLastRun(out, err, false, root_), 2);
        EXPECT_EQ(err.str(), "driver_loader: no report of a run: " + root_ + c.why + "\n");
        ASSERT_EQ(std::system(("rm -rf '" + root_ + "/run' && mkdir '" + root_ + "/run'").c_str()), 0);
    }
}

// --last opens the report as the writer does and refuses anything the
// writer would not have left: one line says why, exit status 2. A run then
// replaces what it can: a directory open to others is made private.
TEST_F(Sequence, LastRefusesWhatTheWriterWouldNotHaveLeft) {
    const std::string dir = root_ + "/run/kova-t", path = dir + "/last-run";
    const struct {
        const char* label;
        std::string shape;  // a shell command
        std::string why;
        bool runFixes;      // the next run's report is read again
    } cases[] = {
        {"directory open to others", "chmod 0755 '" + dir + "'", dir + " is open to other users (mode 0755)", true},
        {"file open to others", "chmod 0644 '" + path + "'", path + " is open to other users (mode 0644)", true},
        {"file is a link", "mv '" + path + "' '" + root_ + "/elsewhere' && ln -s ../../elsewhere '" + path + "'",
         path + " is a symbolic link", true},
        {"directory is a link", "mv '" + dir + "' '" + root_ + "/run/other' && ln -s other '" + dir + "'",
         dir + " is a symbolic link", false},
        {"file is a FIFO", "rm '" + path + "' && mkfifo -m 0600 '" + path + "'", path + " is not a regular file",
         false},
        {"file is larger than 1 MiB", "head -c 1048577 /dev/zero >> '" + path + "'",
         path + " is larger than 1 MiB, more than any report; not read", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        runLoader();
        ASSERT_EQ(std::system(c.shape.c_str()), 0);
        std::ostringstream out, err;
        EXPECT_EQ(printLastRun(out, err, false, root_), 2);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "driver_loader: no report of a run: " + c.why + "\n");
        if (c.runFixes) {
            runLoader();
            struct stat info {};
            ASSERT_EQ(stat(dir.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            out.str("");
            EXPECT_EQ(printLastRun(out, err, false, root_), 0) << err.str();
        }
        ASSERT_EQ(std::system(("rm -rf '" + root_ + "/run' '" + root_ + "/elsewhere' && mkdir '" + root_ + "/run'")
                                  .c_str()),
                  0);
    }

    // A report of exactly 1 MiB is read (lines it does not know are passed over).
    runLoader();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    std::string padding = "padding\t";
    padding += std::string(static_cast<size_t>(1048576 - info.st_size) - padding.size() - 1, 'x') + "\n";
    std::ofstream(path, std::ios::app) << padding;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    ASSERT_EQ(info.st_size, 1048576);
    std::ostringstream out, err;
    EXPECT_EQ(printLastRun(out, err, false, root_), 0) << err.str();
}

// Under a service manager the summary becomes the unit's status line.
TEST_F(Sequence, TheSummaryIsTheServiceManagersStatusLine) {
    const std::string socketPath = root_ + "/notify";
    kova::UniqueFd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(manager.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    runner_.answers["insmod /usr/lib/modules/" + release_ + "/kernel/drivers/ferroquin/max9296/qn_max9296.ko sync_mode=2"] =
        {"insmod: ERROR: could not insert module: Invalid parameters\n", kExit1};
    runLoader();
    unsetenv("NOTIFY_SOCKET");

    char buffer[1024];
    const ssize_t n = recv(manager.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string message(buffer, static_cast<size_t>(n));
    EXPECT_TRUE(std::regex_match(message, std::regex("STATUS=" + std::to_string(expected::wholeBringUpStepCount(true)) +
                                                     " steps in [0-9.]+ s, 1 failed: insmod .../qn_max9296.ko "
                                                     "\\(exit 1\\)" + literal(notRoot()))))
        << message;
}

// ---- a stop request during the run ----

// The stop comes while one command runs: that command is let finish (or, a
// hook, ended), the modules the run removed are inserted again in
// insertion order, and every other step is skipped as "stopped". Each case
// names the command during which the stop comes and the commands that run
// after it.
TEST_F(Sequence, AStopPutsBackWhatTheRunRemovedAndSkipsTheRest) {
    const std::string camera = "/usr/lib/modules/" + release_ + "/kernel/drivers/ferroquin/";
    const std::string cdi = "insmod /usr/lib/modules/" + release_ + "/kernel/drivers/media/platform/tegra/cdi/cam_cdi_tsc.ko";
    const std::string preload = root_ + sequence::kPreloadHook;
    struct Case {
        std::string label, during;
        Lines after, putBack;
        std::map<std::string, CommandResult> answers;
        int failed;  // steps that failed before the stop (an insertion tried again: once)
        Lines notPutBack = {}, timersStarted = {};
        // What the timers read at the end: they ran until the timer stop.
        std::string timerControl = "1\n";
    };
    const CommandResult refused = {"insmod: ERROR: could not insert module: Invalid parameters\n", kExit1};
    const std::vector<Case> cases = {
        {"the preload hook", preload, {}, {}, {}, 0},
        {"the first Argus restart", "service nvargus-daemon restart", {}, {}, {}, 0},
        {"a camera removal",
         "rmmod qn_kovat",
         {cdi, "insmod " + camera + "kovat/qn_kovat.ko", "insmod " + camera + "kovarel4k/qn_kovatrel_uhd.ko"},
         {"cam_cdi_tsc", "qn_kovat", "qn_kovatrel_uhd"},
         {},
         0},
        {"a camera removal, after one that failed and one of a module not loaded",
         "rmmod qn_max9295",
         {cdi, "insmod " + camera + "max9295/qn_max9295.ko", "insmod " + camera + "kovarel4k/qn_kovatrel_uhd.ko"},
         {"cam_cdi_tsc", "qn_max9295", "qn_kovatrel_uhd"},
         {{"rmmod qn_kovathdr", {"rmmod: ERROR: Module qn_kovathdr is in use\n", kExit1}},
          {"rmmod qn_kovat", {"rmmod: ERROR: Module qn_kovat is not currently loaded\n", kExit1}}},
         1},
        {"a camera insertion",
         "insmod " + camera + "max9295/qn_max9295.ko",
         {"insmod " + camera + "kovathdr/qn_kovathdr.ko", "insmod " + camera + "kovat/qn_kovat.ko",
          "insmod " + camera + "kovarel4k/qn_kovatrel_uhd.ko"},
         {"qn_kovathdr", "qn_kovat", "qn_kovatrel_uhd"},
         {},
         0},
        // One that insmod refused before the stop is tried again, and named
        // when it is refused again.
        {"a camera insertion, after one that was refused",
         "insmod " + camera + "kovathdr/qn_kovathdr.ko",
         {"insmod " + camera + "max96712/qn_max96712.ko sync_mode=2", "insmod " + camera + "kovat/qn_kovat.ko",
          "insmod " + camera + "kovarel4k/qn_kovatrel_uhd.ko"},
         {"qn_kovat", "qn_kovatrel_uhd"},
         {{"insmod " + camera + "max96712/qn_max96712.ko sync_mode=2", refused}},
         1,
         {"qn_max96712"}},
        {"a camera insertion that is refused",
         "insmod " + camera + "kovat/qn_kovat.ko",
         {"insmod " + camera + "kovat/qn_kovat.ko", "insmod " + camera + "kovarel4k/qn_kovatrel_uhd.ko"},
         {"qn_kovatrel_uhd"},
         {{"insmod " + camera + "kovat/qn_kovat.ko", refused}},
         1,
         {"qn_kovat"}},
        {"the IMU timer probe", "lsmod | grep bmi_spsc", {}, {}, {}, 0},
        // The timers were stopped and their driver stays: they run again.
        {"the IMU removal probe", "lsmod | grep bmi_spsc#2", {}, {}, {}, 0, {}, {"spsc_bmi0", "spsc_bmi2"}},
        // Their driver was removed: the timers are those of new devices now
        // (here, where nothing removes the devices, the stopped ones).
        {"the removal of bmi_spsc", "sudo rmmod bmi_spsc", {"insmod " + camera + "bmi088/bmi_spsc.ko"}, {"bmi_spsc"}, {},
         0, {}, {}, "0\n"},
        {"the removal of bmi088",
         "sudo rmmod bmi088",
         {"insmod " + camera + "bmi088/bmi_spsc.ko", "insmod " + camera + "bmi088/bmi088.ko"},
         {"bmi_spsc", "bmi088"},
         {},
         0, {}, {}, "0\n"},
        {"the last Argus restart", "service nvargus-daemon restart#2", {}, {}, {}, 0, {}, {}, "0\n"},
    };
    addFile(sequence::kPreloadHook, "#!/bin/sh\n", 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        stop_ = std::make_unique<StopRequest>();
        runner_.commands.clear();
        runner_.onStops.clear();
        runner_.answers = c.answers;
        // "#2": its second run.
        const size_t mark = c.during.find('#');
        const std::string during = c.during.substr(0, mark);
        int runs = mark == std::string::npos ? 1 : std::atoi(c.during.c_str() + mark + 1);
        size_t stoppedIn = 0;
        runner_.onCommand = [&](const std::string& command) {
            if (command != during || --runs != 0) return;
            stop_->request(SIGTERM);
            stoppedIn = runner_.commands.size();
        };
        runLoader();

        ASSERT_GT(stoppedIn, 0u) << "never ran " << c.during;
        const Lines after(runner_.commands.begin() + static_cast<std::ptrdiff_t>(stoppedIn), runner_.commands.end());
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(outcome_.stopSignal, SIGTERM);
        EXPECT_EQ(outcome_.putBack, c.putBack);
        EXPECT_EQ(outcome_.notPutBack, c.notPutBack);
        EXPECT_EQ(outcome_.timers.started, c.timersStarted);
        EXPECT_EQ(outcome_.timers.notStarted, Lines{});
        for (const char* imu : {"spsc_bmi0", "spsc_bmi2"}) {
            EXPECT_EQ(readFile(root_ + kImuClass + imu + "/timer_control"), c.timerControl) << imu;
            writeFile(root_ + kImuClass + imu + "/timer_control", "1\n");
        }

        const report::Report report = lastReport();
        EXPECT_TRUE(report.finished);
        EXPECT_EQ(report.stoppedBy, "SIGTERM");
        EXPECT_EQ(report.putBack, c.putBack);
        EXPECT_EQ(report.notPutBack, c.notPutBack);
        EXPECT_EQ(report.timersStarted, c.timersStarted);
        EXPECT_TRUE(report::failed(report));  // the bring-up did not complete
        const auto names = [](const Lines& list) {
            std::string text;
            for (const std::string& name : list) text += (text.empty() ? "" : " ") + name;
            return text;
        };
        std::string modules = c.putBack.empty() && c.notPutBack.empty() ? ", no module was out" : "";
        if (!c.putBack.empty()) modules += ", modules put back: " + names(c.putBack);
        if (!c.notPutBack.empty()) modules += "; NOT put back: " + names(c.notPutBack);
        if (!c.timersStarted.empty()) modules += ", IMU timers started again: " + names(c.timersStarted);
        EXPECT_EQ(report::summary(report).rfind("stopped by SIGTERM" + modules + "; ", 0), 0u) << report::summary(report);
        // Nothing failed but what failed before the stop, nothing was left
        // "not run": each step ran, or was skipped with its reason.
        EXPECT_EQ(report::stepsFailed(report), c.failed);
        size_t skippedAsStopped = 0;
        for (const report::StepRecord& step : report.steps) {
            EXPECT_NE(step.result, "not run") << step.label;
            skippedAsStopped += step.result == "skipped" && step.note == "stopped" ? 1 : 0;
        }
        EXPECT_EQ(skippedAsStopped > 0, c.label != "the last Argus restart");
        for (const std::string& module : c.notPutBack) {
            const report::StepRecord* insertion = nullptr;
            for (const report::StepRecord& step : report.steps) {
                if (step.kind == "camera insmod" && step.ran.find("/" + module + ".ko") != std::string::npos) insertion = &step;
            }
            ASSERT_NE(insertion, nullptr) << module;
            EXPECT_EQ(insertion->result, "failed");
            EXPECT_EQ(insertion->note, "tried again at the stop");
        }
        if (c.during == preload) {
            EXPECT_EQ(find(report, "preload hook")->result, "stopped");
            EXPECT_EQ(find(report, "preload hook")->status, "signal 15");
            EXPECT_NE(report::summary(report).find("; ended step 1 (preload hook); "), std::string::npos);
        }
    }
    // The runner is told which commands a stop may end: all but the modules'.
    for (size_t i = 0; i < runner_.commands.size(); ++i) {
        const std::string& command = runner_.commands[i];
        const bool module = command.rfind("insmod ", 0) == 0 || command.rfind("rmmod ", 0) == 0 ||
                            command.rfind("sudo rmmod ", 0) == 0;
        EXPECT_EQ(runner_.onStops[i], module ? OnStop::Finish : OnStop::End) << command;
    }
}

// Past the request's bound nothing more is inserted: the modules still out
// are named, in the log's last line and the report, and the run counts as
// one that left modules out.
TEST_F(Sequence, AStopPastItsBoundNamesTheModulesLeftOut) {
    stop_ = std::make_unique<StopRequest>(std::chrono::milliseconds(0));
    runner_.onCommand = [&](const std::string& command) {
        if (command == "rmmod qn_kovat") stop_->request(SIGINT);
    };
    runLoader();
    EXPECT_EQ(runner_.commands.back(), "rmmod qn_kovat");
    EXPECT_EQ(outcome_.putBack, Lines{});
    EXPECT_EQ(outcome_.notPutBack, (Lines{"cam_cdi_tsc", "qn_kovat", "qn_kovatrel_uhd"}));
    const report::Report report = lastReport();
    EXPECT_EQ(report::summary(report).rfind("stopped by SIGINT, modules NOT put back: cam_cdi_tsc qn_kovat "
                                            "qn_kovatrel_uhd; ", 0),
              0u)
        << report::summary(report);
    EXPECT_EQ(find(report, "insmod .../qn_kovat.ko")->note, "stopped, no time left to put the module back");
    EXPECT_EQ(find(report, "insmod .../qn_max9295.ko")->note, "stopped");
}

}  // namespace
