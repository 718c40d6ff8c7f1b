#include "driver_loader/dryRun.h"

#include <string>

#include "driver_loader/mainProcessDriverLoad.h"
#include "driver_loader/sequence.h"

namespace {

class Plan {
public:
    explicit Plan(std::ostream& out) : out_(out) {}

    void step(const std::string& command, const std::string& condition) {
        out_ << "  " << ++count_ << ". " << command << "\n";
        if (!condition.empty()) out_ << "     (" << condition << ")\n";
    }
    void note(const std::string& text) { out_ << "     " << text << "\n"; }
    void skipped(const std::string& command, const std::string& reason) {
        out_ << "   - " << command << "\n     (skipped: " << reason << ")\n";
    }

private:
    std::ostream& out_;
    int count_ = 0;
};

std::string presence(const std::string& path) {
    return path + (MainProcess::fileExists(path) ? " exists" : " is missing");
}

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
    out << "\nKernel release: " << release << "\nCommands, in order:\n";

    Plan plan(out);
    hook(plan, sequence::kPreloadHook);
    for (const std::string& command : sequence::ispClockCommands()) plan.step(command, "");
    plan.step(sequence::kArgusRestart, "");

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
            plan.step(command, "module file exists");
        } else {
            plan.skipped(command, "module file is missing");
        }
    }

    plan.step("lsmod | grep bmi_spsc", "");
    plan.note("if bmi_spsc is listed: write 0 to timer_control of every spsc_bmi<N> under "
              "/sys/devices/virtual/bmi_spsc");
    for (const std::string& name : sequence::imuModules()) {
        plan.step("lsmod | grep " + name, "");
        plan.note("if listed: sudo rmmod " + name);
    }
    for (const std::string& name : sequence::imuModules()) {
        plan.step("insmod " + sequence::imuModulePath(release, name),
                  presence(sequence::imuModulePath(release, name)));
    }

    hook(plan, sequence::kPostloadHook);
    for (const std::string& command : sequence::vicClockCommands()) {
        if (vicBooster != 0) {
            plan.step(command, "");
        } else {
            plan.skipped(command, "VICBooster is 0");
        }
    }
    plan.step(sequence::kArgusRestart, "");
}
