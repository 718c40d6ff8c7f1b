/*
 * Lays out the whole bring-up as a list of steps without starting any of them. build() reads the
 * options and the release first, since both decide which commands and module files go into the
 * list, then appends step after step; the order of its calls is the order of the run. The helpers
 * append through one Builder, which writes into the plan being returned. A probe's index in that
 * list ties later steps to its result, so steps may only be appended, not inserted before a probe
 * or reordered afterwards.
 */
#include "driver_loader/plan.h"

#include "common/imu_reload_mark.h"
#include "driver_loader/board.h"
#include "driver_loader/sequence.h"
#include "driver_loader/stepKinds.h"

namespace plan {
namespace {

// The plan under construction.
class Builder {
public:
    // Keeps a reference only, so the Plan must outlive the Builder.
    explicit Builder(Plan& plan) : plan_(plan) {}

    // Each add returns its step, to be completed at once (the next add may
    // move it).
    // A log line and its priority in the journal: progress at info, the
    // detail messages ("### [TRACE] ") at debug.
    Step& addLog(kova::Priority priority, const std::string& message, int dependsOn = -1,
                 const std::string& leftOut = "") {
        // The values fill Step in the order its fields are declared: kind, text, label, file,
        // dependsOn, leftOut, module, uses, priority. A field added in the middle of Step shifts
        // them here and in addStep.
        return add(Step{&stepKinds::kLog, message, "", "", dependsOn, leftOut, "", {}, priority});
    }
    // A step that does work: its kind, its text (the command, or what it
    // does), its label, what it uses.
    Step& addStep(StepKind kind, const std::string& text, const std::string& label, std::vector<Use> uses) {
        // The step starts out unconditional (-1), not left out, and with no file or module; the
        // caller sets those through the returned reference where they apply.
        return add(Step{kind, text, label, "", -1, "", "", std::move(uses), kova::Priority::Info});
    }
    // The index of the step added last.
    int last() const { return static_cast<int>(plan_.steps.size()) - 1; }

private:
    Step& add(Step step) {
        plan_.steps.push_back(std::move(step));
        return plan_.steps.back();
    }

    Plan& plan_;
};

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
// "/a/b.ko" gives "b.ko".
std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Adds one step per write. A non-empty `leftOut` does not drop the steps: they stay in the list
// with the reason on them.
void controlWrites(Builder& builder, const std::vector<sequence::ControlWrite>& writes, const std::string& leftOut) {
    for (const auto& write : writes) {
        // The shell comes first, then the programs and files that the write itself declares.
        std::vector<Use> uses = {{Use::Program, "sh"}};
        for (const auto& program : write.programs) uses.push_back({Use::Program, program});
        for (const auto& file : write.files) uses.push_back({Use::File, file});
        builder.addStep(&stepKinds::kControlWrite, write.command, write.label, uses).leftOut = leftOut;
    }
}

// `logName` is the hook's name in its log line ("Preload"); the line says
// whether the hook is there when it is reached.
void hook(Builder& builder, const char* path, const char* label, const char* logName) {
    // The message has no line end, unlike the other log lines: setting `file` makes the presence
    // of that file complete the line when the step is reached.
    builder.addLog(kova::Priority::Info, std::string("[KOVA-T Daemon] Searching for ") + logName + " file " + path +
                                             ", Found= ")
        .file = path;
    builder.addStep(&stepKinds::kHook, path, label, {{Use::Program, path}}).file = path;
}

// lsmod | grep NAME, quiet: its output is only looked at.
int probe(Builder& builder, const std::string& name) {
    // Returns the probe's index, which callers store in dependsOn of the steps that need the
    // module listed.
    builder
        .addStep(&stepKinds::kModuleProbe, "lsmod | grep " + name, "lsmod | grep " + name,
                    {{Use::Program, "lsmod"}, {Use::Program, "grep"}})
        .module = name;
    return builder.last();
}

}  // namespace

Plan build(const Board& board) {
    Plan plan;
    Builder builder(plan);
    plan.options = settings::readOptions(board);
    plan.release = settings::tegraRelease(board.kernelRelease());
    const std::string& release = plan.release;

    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] ** Start KOVA-T Daemon, Driver Loader Service\n");
    // An irregular unit file does not end the build; the warning becomes a step, and the plan goes
    // on with the options as read.
    if (plan.options.unitFileIrregular) {
        builder.addLog(kova::Priority::Warning, std::string("[KOVA-T Daemon] ") + settings::kUnitFile +
                                                    " is not a regular file, using the default options\n");
    }
    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] Found tegra release: " + release + "\n");

    hook(builder, sequence::kPreloadHook, "preload hook", "Preload");
    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] Activate Boosting clock control\n");
    controlWrites(builder, sequence::ispClockWrites(), "");
    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] Restarting NVArgus\n");
    builder.addStep(&stepKinds::kArgusRestart, sequence::kArgusRestart, "restart nvargus-daemon",
                       {{Use::Program, "service"}});

    // Whether a camera module is loaded is not asked: its file on disk decides.
    for (const auto& module : sequence::cameraModules(release, sequence::Order::Removal)) {
        Step& step = builder.addStep(&stepKinds::kCameraRemoval, "rmmod " + module.name, "rmmod " + module.name,
                                        {{Use::Program, "rmmod"}});
        // rmmod takes the module's name, so the file is not among the uses; it is recorded here
        // because its presence decides whether the removal runs.
        step.file = module.path;
        step.module = module.name;
    }
    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] KOVA-T Daemon removed\n");
    for (const auto& module : sequence::cameraModules(release, sequence::Order::Insertion)) {
        Step& step = builder.addStep(
            &stepKinds::kCameraInsertion, sequence::insertionCommand(module, plan.options.syncMode),
            "insmod .../" + basename(module.path), {{Use::Program, "insmod"}, {Use::File, module.path}});
        step.file = module.path;
        step.module = module.name;
    }
    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] KOVA-T Daemon loaded\n");

    // The IMU driver refuses removal while its timers run.
    const std::vector<sequence::Module> imus = sequence::imuModules(release, sequence::Order::Removal);
    // front() needs a non-empty list, so imuModules() must return at least one module for any
    // release. The first module to be removed stands for the whole timer handling.
    const std::string& timerModule = imus.front().name;
    // Five later steps hang on this one index: two log lines, the hold, the stop and the release.
    const int timers = probe(builder, timerModule);
    builder.addLog(kova::Priority::Debug, "### [TRACE] SPSC modules found, stopping all timers first\n", timers);
    builder.addLog(kova::Priority::Debug, "### [TRACE] Stopping all SPSC timers\n", timers);
    // No client of the daemon may start a timer again before the removal.
    {
        // Comes before the stop, since a timer started between the stop and the removal would make
        // the driver refuse again. It lists no uses because it names no program or file for the
        // dry run to check.
        Step& step = builder.addStep(&stepKinds::kTimerHold,
                                        std::string("hold off imu_daemon's timer starts until the IMU modules are back "
                                                    "(lock ") +
                                            kova::kImuReloadMark + ")",
                                        "hold IMU timer starts", {});
        step.dependsOn = timers;
        step.module = timerModule;
    }
    {
        // Taken from the constant, so that the text follows the real bound: 2 gives "2 s".
        const std::string bound = std::to_string(kTimerStopBound.count()) + " s";
        Step& step = builder.addStep(&stepKinds::kTimerStop,
                                        "write 0 to every IMU's timer_control, wait up to " + bound +
                                            " for each to read 0",
                                        "stop IMU timers", {});
        step.dependsOn = timers;
        step.module = timerModule;
    }
    for (const auto& module : imus) {
        // Each module has its own probe right before its removal, so one that is not loaded skips
        // only its own log line and rmmod.
        const int listed = probe(builder, module.name);
        builder.addLog(kova::Priority::Debug, "### [TRACE] Removing module: " + module.name + "\n", listed);
        Step& step = builder.addStep(&stepKinds::kImuRemoval, "sudo rmmod " + module.name, "sudo rmmod " + module.name,
                                        {{Use::Program, "sudo"}, {Use::Program, "rmmod"}});
        step.dependsOn = listed;
        step.module = module.name;
    }
    for (const auto& module : sequence::imuModules(release, sequence::Order::Insertion)) {
        builder.addLog(kova::Priority::Debug, "### [TRACE] Loading SPSC module: " + module.path + "\n");
        // No dependsOn here: an IMU module is to be inserted even if its probe did not find it
        // loaded before.
        Step& step = builder.addStep(
            &stepKinds::kImuInsertion, sequence::insertionCommand(module, plan.options.syncMode),
            "insmod .../" + basename(module.path), {{Use::Program, "insmod"}, {Use::File, module.path}});
        step.file = module.path;
        step.module = module.name;
    }
    {
        // Depends on the same probe as the hold, so that both have one condition, and must stay
        // behind the insertions: until then there is no driver whose timers could be started.
        Step& step = builder.addStep(&stepKinds::kTimerRelease, "let imu_daemon start IMU timers again",
                                        "release IMU timer starts", {});
        step.dependsOn = timers;
        step.module = timerModule;
    }
    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] IMU Drivers loaded\n");

    hook(builder, sequence::kPostloadHook, "postload hook", "Postload");
    // An empty reason means the steps run, so only the value 0 leaves out the log line and the
    // clock writes below.
    const std::string vicLeftOut = plan.options.vicBooster != 0 ? "" : "VICBooster is 0";
    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] Activate Boosting VIC control (JP6.x)\n", -1, vicLeftOut);
    controlWrites(builder, sequence::vicClockWrites(), vicLeftOut);

    builder.addLog(kova::Priority::Info, "[KOVA-T Daemon] Restarting NVArgus\n");
    builder.addStep(&stepKinds::kArgusRestart, sequence::kArgusRestart, "restart nvargus-daemon",
                       {{Use::Program, "service"}});
    return plan;
}

}  // namespace plan
