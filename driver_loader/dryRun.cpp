#include "driver_loader/dryRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/imu_sysfs.h"
#include "driver_loader/mainProcessDriverLoad.h"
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

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// What would make `command` fail before it does anything: a program that
// cannot be started, or a file it names (a module, a clock or power control)
// that does not exist. The commands are the sequence's own texts: a program
// at the start of each pipeline stage (sh -c "..." unwrapped; sudo followed
// by the program it runs), every absolute path a file.
std::vector<std::string> problems(const std::string& command) {
    static const std::string kShell = "sh -c \"";
    std::vector<std::string> found;
    std::string body = command;
    if (body.compare(0, kShell.size(), kShell) == 0) {
        if (findOnPath("sh").empty()) found.push_back("sh is not on PATH");
        body = body.substr(kShell.size());
        if (!body.empty() && body.back() == '"') body.pop_back();
    }
    std::istringstream stages(body);
    for (std::string stage; std::getline(stages, stage, '|');) {
        const std::vector<std::string> stageWords = words(stage);
        for (size_t i = 0; i < stageWords.size(); ++i) {
            const std::string& word = stageWords[i];
            const bool isProgram = i == 0 || (i == 1 && stageWords[0] == "sudo");
            if (word[0] == '/') {
                if (isProgram && !isExecutableFile(word)) {
                    found.push_back(word + (MainProcess::fileExists(word) ? " is not executable" : " is missing"));
                } else if (!isProgram && !MainProcess::fileExists(word)) {
                    found.push_back(word + " is missing");
                }
            } else if (isProgram && word != "echo" && findOnPath(word).empty()) {
                found.push_back(word + " is not on PATH");
            }
        }
    }
    return found;
}

class Plan {
public:
    explicit Plan(std::ostream& out) : out_(out) {}

    // A command that runs; `condition` says why, if it depends on something.
    void step(const std::string& command, const std::string& condition = "") {
        const std::vector<std::string> found = problems(command);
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

void hook(Plan& plan, const char* path) {
    if (MainProcess::fileExists(path)) {
        plan.step(path, "hook file exists");
    } else {
        plan.skipped(path, "no hook file");
    }
}

}  // namespace

void printBringUpPlan(std::ostream& out) {
    const int32_t vicBooster = MainProcess::parseServiceFileInt(sequence::kUnitFile, "VICBooster", 0);
    const int32_t readSyncMode = MainProcess::parseServiceFileInt(sequence::kUnitFile, "sync_mode", 0);
    const int32_t syncMode = sequence::usableSyncMode(readSyncMode);
    const std::string release = sequence::release();

    out << "driver_loader dry run: nothing is started or written.\n"
        << "Unit file: " << sequence::kUnitFile
        << (MainProcess::fileExists(sequence::kUnitFile) ? "\n" : " (missing: defaults apply)\n")
        << "  VICBooster=" << vicBooster << (vicBooster != 0 ? " (VIC clock pinned)" : " (VIC clock left alone)")
        << "\n  sync_mode=" << readSyncMode;
    if (readSyncMode != syncMode) out << " (outside 0..2, using 0)";
    out << "\nKernel release: " << release
        << "\nCommands, in order, each checked for the programs and files it uses:\n";

    Plan plan(out);
    hook(plan, sequence::kPreloadHook);
    for (const std::string& command : sequence::ispClockCommands()) plan.step(command);
    plan.step(sequence::kArgusRestart);

    const auto cameras = sequence::cameraModules(release);
    for (const auto& module : cameras) {
        if (MainProcess::fileExists(module.path)) {
            plan.step("rmmod " + module.name, module.path + " exists");
        } else {
            plan.skipped("rmmod " + module.name, module.path + " is missing");
        }
    }
    for (size_t index : sequence::insertionOrder()) {
        const auto& module = cameras[index];
        const std::string command = sequence::insertionCommand(module, syncMode);
        if (MainProcess::fileExists(module.path)) {
            plan.step(command);
        } else {
            plan.skipped(command, "module file is missing");
        }
    }

    // The timers are those of the devices published when the step runs;
    // the ones published now are the best guess.
    kova::DeviceScan scan = kova::scanSPSCDevices();
    std::sort(scan.devices.begin(), scan.devices.end());
    std::vector<std::string> missingTimers;
    std::string devices;
    for (int32_t device : scan.devices) {
        const std::string timer = kova::imuAttributePath(device, "timer_control");
        devices += (devices.empty() ? "" : ", ") + ("spsc_bmi" + std::to_string(device));
        if (!MainProcess::fileExists(timer)) missingTimers.push_back(timer + " is missing");
    }
    plan.step("lsmod | grep bmi_spsc");
    plan.note("if bmi_spsc is listed: write 0 to timer_control of every IMU under "
              "/sys/devices/virtual/bmi_spsc (now: " + (devices.empty() ? "none" : devices) + ")");
    for (const std::string& problem : missingTimers) plan.note("  that write will fail: " + problem);
    for (const std::string& name : sequence::imuModules()) {
        plan.step("lsmod | grep " + name);
        plan.note("if listed: sudo rmmod " + name);
        for (const std::string& problem : problems("sudo rmmod " + name)) {
            plan.note("  that command will fail: " + problem);
        }
    }
    for (const std::string& name : sequence::imuModules()) {
        plan.step("insmod " + sequence::imuModulePath(release, name), "runs whether or not its file exists");
    }

    hook(plan, sequence::kPostloadHook);
    for (const std::string& command : sequence::vicClockCommands()) {
        if (vicBooster != 0) {
            plan.step(command);
        } else {
            plan.skipped(command, "VICBooster is 0");
        }
    }
    plan.step(sequence::kArgusRestart);
    plan.summary();
}
