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

struct Rules {
    const char* name;
    Gate gate;
    // Why a step whose file is missing is skipped; "" for "<file> is missing".
    const char* noFile;
    // What a step that runs depends on, for the dry run ("" for nothing).
    std::string (*because)(const Step& step);
    Starts starts;
    Output output;
    const char* (*judge)(int waitStatus, const std::string& output);
    ModuleChange change;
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

const Rules& rules(StepKind kind) {
    // name, gate, reason without its file, what a run depends on; what it
    // starts, its output, its judgement; what it does to its module.
    static const Rules log{"log", Gate::None, "", nothing,
                           Starts::Nothing, Output::Quiet, plainJudge, ModuleChange::None};
    static const Rules hook{"hook", Gate::ItsFile, "no hook file", hookFileExists,
                            Starts::HookFile, Output::Logged, plainJudge, ModuleChange::None};
    // A successful tee echoes the rate, which is noise.
    static const Rules controlWrite{"control write", Gate::None, "", nothing,
                                    Starts::Command, Output::LoggedIfFailed, plainJudge, ModuleChange::None};
    static const Rules argusRestart{"argus restart", Gate::None, "", nothing,
                                    Starts::Command, Output::Quiet, plainJudge, ModuleChange::None};
    // Whether a camera module is loaded is not asked: its file decides.
    static const Rules cameraRemoval{"camera rmmod", Gate::ItsFile, "", itsFileExists,
                                     Starts::Command, Output::Logged, removalJudge, ModuleChange::Removes};
    static const Rules cameraInsertion{"camera insmod", Gate::ItsFile, "", nothing,
                                       Starts::Command, Output::Logged, plainJudge, ModuleChange::Inserts};
    static const Rules moduleProbe{"module probe", Gate::None, "", nothing,
                                   Starts::Command, Output::Quiet, probeJudge, ModuleChange::None};
    static const Rules timerStop{"timer stop", Gate::None, "", nothing,
                                 Starts::TimerWrites, Output::Quiet, plainJudge, ModuleChange::None};
    static const Rules imuRemoval{"imu rmmod", Gate::None, "", nothing,
                                  Starts::Command, Output::Logged, plainJudge, ModuleChange::Removes};
    static const Rules imuInsertion{"imu insmod", Gate::None, "", runsAnyway,
                                    Starts::Command, Output::Logged, plainJudge, ModuleChange::Inserts};
    switch (kind) {
        case StepKind::Log: return log;
        case StepKind::Hook: return hook;
        case StepKind::ControlWrite: return controlWrite;
        case StepKind::ArgusRestart: return argusRestart;
        case StepKind::CameraRemoval: return cameraRemoval;
        case StepKind::CameraInsertion: return cameraInsertion;
        case StepKind::ModuleProbe: return moduleProbe;
        case StepKind::TimerStop: return timerStop;
        case StepKind::ImuRemoval: return imuRemoval;
        case StepKind::ImuInsertion: return imuInsertion;
    }
    return log;
}

}  // namespace

Decision decide(const Step& step, const Board& board, Probe probe) {
    const Rules& kind = rules(step.kind);
    if (!step.leftOut.empty()) return {Decision::Skip, step.leftOut};
    if (probe == Probe::NotListed) return {Decision::Skip, step.module + " not listed"};
    if (kind.gate == Gate::ItsFile && !board.exists(step.file)) {
        return {Decision::Skip, kind.noFile[0] != '\0' ? kind.noFile : step.file + " is missing"};
    }
    if (probe == Probe::CannotTell) return {Decision::IfListed, ""};
    return {Decision::Run, kind.because(step)};
}

const char* name(StepKind kind) { return rules(kind).name; }
Starts starts(StepKind kind) { return rules(kind).starts; }
bool printsOutput(StepKind kind) { return rules(kind).output != Output::Quiet; }
bool printsOnlyOnError(StepKind kind) { return rules(kind).output == Output::LoggedIfFailed; }
bool isProbe(StepKind kind) { return rules(kind).judge == probeJudge; }
ModuleChange changes(StepKind kind) { return rules(kind).change; }
OnStop onStop(StepKind kind) { return changes(kind) == ModuleChange::None ? OnStop::End : OnStop::Finish; }

std::string message(const Step& step, const Board& board) {
    if (step.file.empty()) return step.text;
    return step.text + (board.exists(step.file) ? "true" : "false") + "\n";
}

std::string command(const Step& step, const Board& board) {
    // Every other command names board paths as they are on a board.
    return starts(step.kind) == Starts::HookFile ? board.path(step.text) : step.text;
}

const char* judge(StepKind kind, int waitStatus, const std::string& output) {
    return rules(kind).judge(waitStatus, output);
}

Probe probeSays(const std::string& result) {
    if (result == judgement::kListed) return Probe::Listed;
    if (result == judgement::kCannotTell) return Probe::CannotTell;
    return Probe::NotListed;
}

}  // namespace stepKinds
