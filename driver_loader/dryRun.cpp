#include "driver_loader/dryRun.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "driver_loader/board.h"
#include "driver_loader/execute.h"
#include "driver_loader/judgement.h"
#include "driver_loader/plan.h"
#include "driver_loader/settings.h"
#include "driver_loader/stopRequest.h"

namespace {

// Where the shell would find `program`, as it searches PATH; empty if nowhere.
// The loader's own PATH, not the board's: the commands run here.
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::string();
}

// Starts nothing and answers from what the board shows: a step fails when a
// program it starts cannot be started or a file it names (a module, a clock
// or power control, an IMU timer) does not exist; a probe cannot tell.
class DryRunner final : public StepRunner {
public:
    explicit DryRunner(const Board& board) : board_(board) {}

    StepResult run(const plan::Step& step) override {
        StepResult result;
        if (stepKinds::starts(step.kind) == stepKinds::Starts::TimerWrites) {
            timers(result);
        } else {
            for (const plan::Use& use : step.uses) problem(use, result.lines);
        }
        result.result = stepKinds::isProbe(step.kind) ? judgement::kCannotTell
                        : result.lines.empty()        ? judgement::kOk
                                                      : judgement::kFailed;
        return result;
    }

private:
    void problem(const plan::Use& use, std::vector<std::string>& found) const {
        const std::string& name = use.name;
        if (use.kind == plan::Use::File) {
            if (!board_.exists(name)) found.push_back(name + " is missing");
        } else if (name[0] == '/') {
            if (!board_.isExecutable(name)) {
                found.push_back(name + (board_.exists(name) ? " is not executable" : " is missing"));
            }
        } else if (findOnPath(name).empty()) {
            found.push_back(name + " is not on PATH");
        }
    }

    // The timers a timer stop would write: those of the devices published
    // when it runs; the ones published now are the best guess.
    void timers(StepResult& result) const {
        kova::DeviceScan scan = kova::scanSPSCDevices(board_.root());
        std::sort(scan.devices.begin(), scan.devices.end());
        for (int32_t device : scan.devices) {
            const std::string timer = kova::imuAttributePath(device, kova::attribute::kTimerControl);
            result.note += (result.note.empty() ? "" : ", ") + ("spsc_bmi" + std::to_string(device));
            if (!board_.exists(timer)) result.lines.push_back(timer + " is missing");
        }
    }

    const Board& board_;
};

// The dry run's printer: numbers the steps that would run, lists the ones
// that would be skipped, and ends in a summary of those that will fail.
class Printer final : public Observer {
public:
    Printer(std::ostream& out, const plan::Plan& plan) : out_(out), plan_(plan) {}

    void logLine(const std::string&, kova::Priority) override {}
    void skipped(size_t step, const std::string& why) override {
        out_ << "   - " << plan_.steps[step].text << "\n     (skipped: " << why << ")\n";
        ++skipped_;
    }
    void starting(size_t) override {}
    void finished(size_t index, const stepKinds::Decision& decision, const StepResult& result) override {
        const plan::Step& step = plan_.steps[index];
        if (decision.what == stepKinds::Decision::IfListed) {
            // Shown under the probe it depends on, which printed just before.
            if (stepKinds::starts(step.kind) == stepKinds::Starts::TimerWrites) {
                note("if " + step.module + " is listed: write 0 to timer_control of every IMU under " +
                     kova::kClassDirectory + " and wait up to " + std::to_string(plan::kTimerStopBound.count()) +
                     " s for each to read 0 (now: " + (result.note.empty() ? "none" : result.note) + ")");
                for (const std::string& problem : result.lines) note("  that write will fail: " + problem);
            } else {
                note("if listed: " + step.text);
                for (const std::string& problem : result.lines) note("  that command will fail: " + problem);
            }
            return;
        }
        out_ << "  " << ++count_ << ". " << step.text << "\n";
        if (!decision.why.empty()) out_ << "     (" << decision.why << ")\n";
        for (const std::string& problem : result.lines) out_ << "     will fail: " << problem << "\n";
        if (!result.lines.empty()) failing_.push_back(count_);
    }

    void summary() {
        out_ << "Summary: " << count_ << " commands would run, " << skipped_ << " skipped; ";
        if (failing_.empty()) {
            out_ << "none is known to fail.\n";
            return;
        }
        out_ << failing_.size() << (failing_.size() == 1 ? " fails" : " fail") << " for a missing file or program (";
        for (size_t i = 0; i < failing_.size(); ++i) out_ << (i ? ", " : "") << failing_[i];
        out_ << ").\n";
    }

private:
    void note(const std::string& text) { out_ << "     " << text << "\n"; }

    std::ostream& out_;
    const plan::Plan& plan_;
    int count_ = 0;
    int skipped_ = 0;
    std::vector<int> failing_;
};

}  // namespace

void printBringUpPlan(std::ostream& out, const Board& board) {
    const plan::Plan plan = plan::build(board);
    const settings::Options& options = plan.options;

    if (geteuid() != 0) out << "not root: module, clock and timer steps will fail\n";
    out << "driver_loader dry run: nothing is started or written.\n"
        << "Unit file: " << settings::kUnitFile << (options.unitFileExists ? "\n" : " (missing: defaults apply)\n")
        << "  VICBooster=" << options.vicBooster
        << (options.vicBooster != 0 ? " (VIC clock pinned)" : " (VIC clock left alone)")
        << "\n  sync_mode=" << options.readSyncMode;
    if (options.readSyncMode != options.syncMode) out << " (outside 0..2, using 0)";
    out << "\nKernel release: " << plan.release
        << "\nCommands, in order, each checked for the programs and files it uses:\n";

    Printer printer(out, plan);
    DryRunner runner(board);
    // Nothing it starts needs stopping: the signals end it as they come.
    const StopRequest never;
    execute(plan, board, runner, printer, never);
    printer.summary();
}
