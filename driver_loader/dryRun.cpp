#include "driver_loader/dryRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "driver_loader/mainProcessDriverLoad.h"
#include "driver_loader/plan.h"
#include "driver_loader/sequence.h"

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Where the shell would find `program`, as it searches PATH; empty if nowhere.
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::string();
}

// What would make a step fail before it does anything: a program that cannot
// be started, or a file it names (a module, a clock or power control) that
// does not exist.
std::vector<std::string> problems(const plan::Step& step, const std::string& root) {
    std::vector<std::string> found;
    for (const plan::Use& use : step.uses) {
        const std::string& name = use.name;
        if (use.kind == plan::Use::File) {
            if (!MainProcess::fileExists(root + name)) found.push_back(name + " is missing");
        } else if (name[0] == '/') {
            if (!isExecutableFile(root + name)) {
                found.push_back(name + (MainProcess::fileExists(root + name) ? " is not executable" : " is missing"));
            }
        } else if (findOnPath(name).empty()) {
            found.push_back(name + " is not on PATH");
        }
    }
    return found;
}

class Printer {
public:
    explicit Printer(std::ostream& out) : out_(out) {}

    // A step that runs; `condition` says why, if it depends on something.
    void step(const std::string& command, const std::vector<std::string>& found, const std::string& condition = "") {
        out_ << "  " << ++count_ << ". " << command << "\n";
        if (!condition.empty()) out_ << "     (" << condition << ")\n";
        for (const std::string& problem : found) out_ << "     will fail: " << problem << "\n";
        if (!found.empty()) failing_.push_back(count_);
    }
    void note(const std::string& text) { out_ << "     " << text << "\n"; }
    void skipped(const std::string& command, const std::string& reason) {
        out_ << "   - " << command << "\n     (skipped: " << reason << ")\n";
        ++skipped_;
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
    std::ostream& out_;
    int count_ = 0;
    int skipped_ = 0;
    std::vector<int> failing_;
};

// The timers a TimerStop step would write: those of the devices published
// when it runs; the ones published now are the best guess.
void timerNote(Printer& printer, const plan::Step& step, const std::string& root) {
    kova::DeviceScan scan = kova::scanSPSCDevices(root);
    std::sort(scan.devices.begin(), scan.devices.end());
    std::vector<std::string> missingTimers;
    std::string devices;
    for (int32_t device : scan.devices) {
        const std::string timer = kova::imuAttributePath(device, kova::attribute::kTimerControl);
        devices += (devices.empty() ? "" : ", ") + ("spsc_bmi" + std::to_string(device));
        if (!MainProcess::fileExists(root + timer)) missingTimers.push_back(timer + " is missing");
    }
    printer.note("if " + step.module + " is listed: write 0 to timer_control of every IMU under " +
                 kova::kClassDirectory + " (now: " + (devices.empty() ? "none" : devices) + ")");
    for (const std::string& problem : missingTimers) printer.note("  that write will fail: " + problem);
}

}  // namespace

void printBringUpPlan(std::ostream& out, const std::string& root) {
    const plan::Plan plan = plan::build(root, sequence::release());

    if (geteuid() != 0) out << "not root: module, clock and timer steps will fail\n";
    out << "driver_loader dry run: nothing is started or written.\n"
        << "Unit file: " << sequence::kUnitFile << (plan.unitFileExists ? "\n" : " (missing: defaults apply)\n")
        << "  VICBooster=" << plan.vicBooster
        << (plan.vicBooster != 0 ? " (VIC clock pinned)" : " (VIC clock left alone)")
        << "\n  sync_mode=" << plan.readSyncMode;
    if (plan.readSyncMode != plan.syncMode) out << " (outside 0..2, using 0)";
    out << "\nKernel release: " << plan.release
        << "\nCommands, in order, each checked for the programs and files it uses:\n";

    Printer printer(out);
    for (const plan::Step& step : plan.steps) {
        if (!plan::doesWork(step)) continue;
        if (!step.leftOut.empty()) {
            printer.skipped(step.text, step.leftOut);
        } else if (step.dependsOn >= 0) {
            // Shown under the probe it depends on, which printed just before.
            if (step.kind == plan::StepKind::TimerStop) {
                timerNote(printer, step, root);
            } else {
                printer.note("if listed: " + step.text);
                for (const std::string& problem : problems(step, root)) {
                    printer.note("  that command will fail: " + problem);
                }
            }
        } else if (step.kind == plan::StepKind::Hook) {
            if (MainProcess::fileExists(root + step.text)) {
                printer.step(step.text, problems(step, root), "hook file exists");
            } else {
                printer.skipped(step.text, "no hook file");
            }
        } else if (step.kind == plan::StepKind::CameraRemoval) {
            if (MainProcess::fileExists(root + step.onlyIfExists)) {
                printer.step(step.text, problems(step, root), step.onlyIfExists + " exists");
            } else {
                printer.skipped(step.text, step.onlyIfExists + " is missing");
            }
        } else if (step.kind == plan::StepKind::CameraInsertion) {
            if (MainProcess::fileExists(root + step.onlyIfExists)) {
                printer.step(step.text, problems(step, root));
            } else {
                printer.skipped(step.text, "module file is missing");
            }
        } else if (step.kind == plan::StepKind::ImuInsertion) {
            printer.step(step.text, problems(step, root), "runs whether or not its file exists");
        } else {
            printer.step(step.text, problems(step, root));
        }
    }
    printer.summary();
}
