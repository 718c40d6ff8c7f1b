#include "driver_loader/stepKinds.h"

#include <sys/wait.h>

#include "common/text.h"
#include "driver_loader/board.h"
#include "driver_loader/judgement.h"

namespace stepKinds {
namespace {

using plan::Step;
using plan::StepKind;

// What decides whether a step of the kind runs, besides the options and
// its probe.
enum class Gate {
    None,
    ItsFile,  // its file must exist when the step is reached
};

// What the runner does with a command's output.
enum class Output {
    Quiet,           // nothing: the output is only looked at, if at all
    Logged,          // logged when there is any
    LoggedIfFailed,  // logged when there is any and the command failed
};

int exitCode(int waitStatus) {
    return waitStatus != -1 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

const char* plainJudge(int waitStatus, const std::string&) {
    return exitCode(waitStatus) == 0 ? judgement::kOk : judgement::kFailed;
}

const char* removalJudge(int waitStatus, const std::string& output) {
    const int code = exitCode(waitStatus);
    if (code == 0) return judgement::kOk;
    // The camera modules are removed whenever their file exists, loaded or
    // not: one that was not loaded leaves nothing to undo.
    if (code != -1 && output.find("is not currently loaded") != std::string::npos) return judgement::kNotLoaded;
    return judgement::kFailed;
}

const char* probeJudge(int waitStatus, const std::string& output) {
    const int code = exitCode(waitStatus);
    // A silent grep that exits 0 lists nothing: no line, no module.
    if (code == 0) return kova::trim(output).empty() ? judgement::kNotListed : judgement::kListed;
    if (code == 1 && output.empty()) return judgement::kNotListed;
    return judgement::kFailed;
}

std::string nothing(const Step&) { return std::string(); }
std::string hookFileExists(const Step&) { return "hook file exists"; }
std::string itsFileExists(const Step& step) { return step.file + " exists"; }
std::string runsAnyway(const Step&) { return "runs whether or not its file exists"; }

}  // namespace

struct Kind {
    const char* name;
    Gate gate;
    // Why a step whose file is missing is skipped; "" for "<file> is missing".
    const char* noFile;
    // What a step that runs depends on, for the dry run ("" for nothing).
    std::string (*because)(const Step& step);
    // Its work (stepWork.h): in a run, in the dry run, and how the dry run
    // shows it when it depends on a probe (nullptr: "if listed: <text>");
    // no work for a log line.
    StepResult (*run)(const Step& step, const stepWork::Machine& machine);
    StepResult (*check)(const Step& step, const Board& board);
    std::vector<std::string> (*showIfListed)(const Step& step, const StepResult& checked);
    // What happens to a command's output, and how its result is judged.
    Output output;
    const char* (*judge)(int waitStatus, const std::string& output);
    ModuleChange change;
};

// name, gate, reason without its file, what a run depends on; its work in a
// run, in the dry run, shown under its probe; its output, its judgement;
// what it does to its module.
using namespace stepWork;
const Kind kLog{"log", Gate::None, "", nothing,
                nullptr, nullptr, nullptr,
                Output::Quiet, plainJudge, ModuleChange::None};
const Kind kHook{"hook", Gate::ItsFile, "no hook file", hookFileExists,
                 runHookFile, checkUses, showTextIfListed,
                 Output::Logged, plainJudge, ModuleChange::None};
// A successful tee echoes the rate, which is noise.
const Kind kControlWrite{"control write", Gate::None, "", nothing,
                         runCommand, checkUses, showTextIfListed,
                         Output::LoggedIfFailed, plainJudge, ModuleChange::None};
const Kind kArgusRestart{"argus restart", Gate::None, "", nothing,
                         runCommand, checkUses, showTextIfListed,
                         Output::Quiet, plainJudge, ModuleChange::None};
// Whether a camera module is loaded is not asked: its file decides.
const Kind kCameraRemoval{"camera rmmod", Gate::ItsFile, "", itsFileExists,
                          runCommand, checkUses, showTextIfListed,
                          Output::Logged, removalJudge, ModuleChange::Removes};
const Kind kCameraInsertion{"camera insmod", Gate::ItsFile, "", nothing,
                            runCommand, checkUses, showTextIfListed,
                            Output::Logged, plainJudge, ModuleChange::Inserts};
const Kind kModuleProbe{"module probe", Gate::None, "", nothing,
                        runCommand, checkProbe, showTextIfListed,
                        Output::Quiet, probeJudge, ModuleChange::None};
const Kind kTimerHold{"timer hold", Gate::None, "", nothing,
                      holdTimerStarts, checkNothing, showTextIfModuleListed,
                      Output::Quiet, plainJudge, ModuleChange::None};
const Kind kTimerStop{"timer stop", Gate::None, "", nothing,
                      stopTimers, checkTimers, showTimersIfListed,
                      Output::Quiet, plainJudge, ModuleChange::None};
const Kind kImuRemoval{"imu rmmod", Gate::None, "", nothing,
                       runCommand, checkUses, showTextIfListed,
                       Output::Logged, plainJudge, ModuleChange::Removes};
const Kind kImuInsertion{"imu insmod", Gate::None, "", runsAnyway,
                         runCommand, checkUses, showTextIfListed,
                         Output::Logged, plainJudge, ModuleChange::Inserts};

const Kind kTimerRelease{"timer release", Gate::None, "", nothing,
                         releaseTimerStarts, checkNothing, showTextIfModuleListed,
                         Output::Quiet, plainJudge, ModuleChange::None};

Decision decide(const Step& step, const Board& board, Probe probe) {
    const Kind& kind = *step.kind;
    if (!step.leftOut.empty()) return {Decision::Skip, step.leftOut};
    if (probe == Probe::NotListed) return {Decision::Skip, step.module + " not listed"};
    if (kind.gate == Gate::ItsFile && !board.exists(step.file)) {
        return {Decision::Skip, kind.noFile[0] != '\0' ? kind.noFile : step.file + " is missing"};
    }
    if (probe == Probe::CannotTell) return {Decision::IfListed, ""};
    return {Decision::Run, kind.because(step)};
}

const char* name(StepKind kind) { return kind->name; }
bool doesWork(StepKind kind) { return kind->run != nullptr; }
bool printsOutput(StepKind kind) { return kind->output != Output::Quiet; }
bool printsOnlyOnError(StepKind kind) { return kind->output == Output::LoggedIfFailed; }
bool isProbe(StepKind kind) { return kind->judge == probeJudge; }
ModuleChange changes(StepKind kind) { return kind->change; }
OnStop onStop(StepKind kind) { return changes(kind) == ModuleChange::None ? OnStop::End : OnStop::Finish; }

std::string message(const Step& step, const Board& board) {
    if (step.file.empty()) return step.text;
    return step.text + (board.exists(step.file) ? "true" : "false") + "\n";
}

StepResult run(const Step& step, const stepWork::Machine& machine) { return step.kind->run(step, machine); }
StepResult check(const Step& step, const Board& board) { return step.kind->check(step, board); }
std::vector<std::string> showIfListed(const Step& step, const StepResult& checked) {
    // A kind that never depends on a probe need not say how it is shown
    // under one.
    return step.kind->showIfListed ? step.kind->showIfListed(step, checked) : stepWork::showTextIfListed(step, checked);
}

const char* judge(StepKind kind, int waitStatus, const std::string& output) {
    return kind->judge(waitStatus, output);
}

Probe probeSays(const std::string& result) {
    if (result == judgement::kListed) return Probe::Listed;
    if (result == judgement::kCannotTell) return Probe::CannotTell;
    return Probe::NotListed;
}

}  // namespace stepKinds
