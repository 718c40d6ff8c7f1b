#include "driver_loader/plan.h"

#include "driver_loader/mainProcessDriverLoad.h"
#include "driver_loader/sequence.h"

namespace plan {
namespace {

// The plan under construction: each add returns the step's index.
class Builder {
public:
    explicit Builder(Plan& plan) : plan_(plan) {}

    int add(Step step) {
        plan_.steps.push_back(std::move(step));
        return static_cast<int>(plan_.steps.size()) - 1;
    }
    int log(const std::string& message, int dependsOn = -1, const std::string& leftOut = "") {
        Step step{StepKind::Log, message, "", false, false, "", dependsOn, leftOut, "", {}};
        return add(step);
    }
    int command(StepKind kind, const std::string& text, const std::string& label, bool logged,
                bool onlyOnError, std::vector<Use> uses) {
        Step step{kind, text, label, logged, onlyOnError, "", -1, "", "", std::move(uses)};
        return add(step);
    }
    Step& at(int index) { return plan_.steps[static_cast<size_t>(index)]; }

private:
    Plan& plan_;
};

std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void controlWrites(Builder& builder, const std::vector<sequence::ControlWrite>& writes, const std::string& leftOut) {
    for (const auto& write : writes) {
        std::vector<Use> uses = {{Use::Program, "sh"}};
        for (const auto& program : write.programs) uses.push_back({Use::Program, program});
        for (const auto& file : write.files) uses.push_back({Use::File, file});
        // Clock commands log their output only when they fail: a successful
        // tee echoes the rate, which is noise.
        const int index = builder.command(StepKind::ControlWrite, write.command, write.label, true, true, uses);
        builder.at(index).leftOut = leftOut;
    }
}

// `logName` is the hook's name in its log line ("Preload").
void hook(Builder& builder, const char* path, const char* label, const char* logName) {
    const int index = builder.command(StepKind::Hook, path, label, true, false, {{Use::Program, path}});
    builder.at(index).onlyIfExists = path;
    builder.at(index).module = logName;
}

// lsmod | grep NAME, quiet: its output is only looked at.
int probe(Builder& builder, const std::string& name) {
    const int index = builder.command(StepKind::ModuleProbe, "lsmod | grep " + name, "lsmod | grep " + name, false,
                                      false, {{Use::Program, "lsmod"}, {Use::Program, "grep"}});
    builder.at(index).module = name;
    return index;
}

}  // namespace

Plan build(const std::string& root, const std::string& release) {
    Plan plan;
    Builder builder(plan);
    const std::string unitFile = root + sequence::kUnitFile;
    plan.unitFileExists = MainProcess::fileExists(unitFile);
    plan.vicBooster = MainProcess::parseServiceFileInt(unitFile, "VICBooster", 0);
    plan.readSyncMode = MainProcess::parseServiceFileInt(unitFile, "sync_mode", 0);
    plan.syncMode = sequence::usableSyncMode(plan.readSyncMode);
    plan.release = release;

    builder.log("[KOVA-T Daemon] ** Start KOVA-T Daemon, Driver Loader Service\n");
    if (MainProcess::isIrregularFile(unitFile)) {
        builder.log(std::string("[KOVA-T Daemon] ") + sequence::kUnitFile +
                    " is not a regular file, using the default options\n");
    }
    builder.log("[KOVA-T Daemon] Found tegra release: " + release + "\n");

    hook(builder, sequence::kPreloadHook, "preload hook", "Preload");
    builder.log("[KOVA-T Daemon] Activate Boosting clock control\n");
    controlWrites(builder, sequence::ispClockWrites(), "");
    builder.log("[KOVA-T Daemon] Restarting NVArgus\n");
    builder.command(StepKind::ArgusRestart, sequence::kArgusRestart, "restart nvargus-daemon", false, false,
                    {{Use::Program, "service"}});

    // Whether a camera module is loaded is not asked: its file on disk decides.
    const std::vector<sequence::CameraModule> cameras = sequence::cameraModules(release);
    for (const auto& module : cameras) {
        const int index = builder.command(StepKind::CameraRemoval, "rmmod " + module.name, "rmmod " + module.name,
                                          true, false, {{Use::Program, "rmmod"}});
        builder.at(index).onlyIfExists = module.path;
        builder.at(index).module = module.name;
    }
    builder.log("[KOVA-T Daemon] KOVA-T Daemon removed\n");
    for (size_t position : sequence::insertionOrder()) {
        const auto& module = cameras[position];
        const int index = builder.command(StepKind::CameraInsertion, sequence::insertionCommand(module, plan.syncMode),
                                          "insmod .../" + basename(module.path), true, false,
                                          {{Use::Program, "insmod"}, {Use::File, module.path}});
        builder.at(index).onlyIfExists = module.path;
        builder.at(index).module = module.name;
    }
    builder.log("[KOVA-T Daemon] KOVA-T Daemon loaded\n");

    // The IMU driver refuses removal while its timers run.
    const std::string& timerModule = sequence::imuModules().front();
    const int timers = probe(builder, timerModule);
    builder.log("### [TRACE] SPSC modules found, stopping all timers first\n", timers);
    builder.log("### [TRACE] Stopping all SPSC timers\n", timers);
    {
        const int index = builder.command(StepKind::TimerStop, "write 0 to every IMU's timer_control",
                                          "stop IMU timers", false, false, {});
        builder.at(index).dependsOn = timers;
        builder.at(index).module = timerModule;
    }
    for (const std::string& name : sequence::imuModules()) {
        const int listed = probe(builder, name);
        builder.log("### [TRACE] Removing module: " + name + "\n", listed);
        const int index = builder.command(StepKind::ImuRemoval, "sudo rmmod " + name, "sudo rmmod " + name, true,
                                          false, {{Use::Program, "sudo"}, {Use::Program, "rmmod"}});
        builder.at(index).dependsOn = listed;
        builder.at(index).module = name;
    }
    for (const std::string& name : sequence::imuInsertionOrder()) {
        const std::string path = sequence::imuModulePath(release, name);
        builder.log("### [TRACE] Loading SPSC module: " + path + "\n");
        const int index = builder.command(StepKind::ImuInsertion, "insmod " + path, "insmod .../" + basename(path),
                                          true, false, {{Use::Program, "insmod"}, {Use::File, path}});
        builder.at(index).module = name;
    }
    builder.log("[KOVA-T Daemon] IMU Drivers loaded\n");

    hook(builder, sequence::kPostloadHook, "postload hook", "Postload");
    const std::string vicLeftOut = plan.vicBooster != 0 ? "" : "VICBooster is 0";
    builder.log("[KOVA-T Daemon] Activate Boosting VIC control (JP6.x)\n", -1, vicLeftOut);
    controlWrites(builder, sequence::vicClockWrites(), vicLeftOut);

    builder.log("[KOVA-T Daemon] Restarting NVArgus\n");
    builder.command(StepKind::ArgusRestart, sequence::kArgusRestart, "restart nvargus-daemon", false, false,
                    {{Use::Program, "service"}});
    return plan;
}

bool doesWork(const Step& step) { return step.kind != StepKind::Log; }

const char* kindName(StepKind kind) {
    switch (kind) {
        case StepKind::Log: return "log";
        case StepKind::Hook: return "hook";
        case StepKind::ControlWrite: return "control write";
        case StepKind::ArgusRestart: return "argus restart";
        case StepKind::CameraRemoval: return "camera rmmod";
        case StepKind::CameraInsertion: return "camera insmod";
        case StepKind::ModuleProbe: return "module probe";
        case StepKind::TimerStop: return "timer stop";
        case StepKind::ImuRemoval: return "imu rmmod";
        case StepKind::ImuInsertion: return "imu insmod";
    }
    return "?";
}

}  // namespace plan
