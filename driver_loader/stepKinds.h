// What each kind of step does, in one place: its name, whether it runs (and
// if not, why), what it starts, and how its result is judged. The run and
// the dry run go through the same executor (execute.h), which asks these
// questions; neither has a switch of its own over the kinds.
#pragma once

#include <string>

#include "driver_loader/commandRunner.h"
#include "driver_loader/plan.h"

class Board;

namespace stepKinds {

// What a step of a kind starts.
enum class Starts {
    Nothing,      // a log line
    Command,      // its text, through the shell
    HookFile,     // the hook, through the shell, at the path where it was found
    TimerWrites,  // 0 to every IMU's timer_control, written by the loader itself
};

// What a step of a kind does to its module (step.module).
enum class ModuleChange {
    None,
    Removes,  // rmmod: once it succeeded, the run has the module to put back
    Inserts,  // insmod: puts it back
};

// What the probe a step depends on found; Listed for a step that depends on
// none.
enum class Probe { Listed, NotListed, CannotTell };

struct Decision {
    enum What {
        Run,
        Skip,
        IfListed,  // the dry run: it runs if its probe lists the module
    } what;
    // Skip: why, for the report and the dry run. Run: what it depends on,
    // for the dry run ("hook file exists"), or nothing.
    std::string why;
};

// Whether `step` runs when it is reached on `board`: the options may leave
// it out, its probe may not list its module, a hook or camera module needs
// its file.
Decision decide(const plan::Step& step, const Board& board, Probe probe);

// The kind as the report and its reader name it ("camera rmmod").
const char* name(plan::StepKind kind);
Starts starts(plan::StepKind kind);
// The runner's flags: output logged, and then only when the command failed.
bool printsOutput(plan::StepKind kind);
bool printsOnlyOnError(plan::StepKind kind);
// A probe: what it finds decides the steps that depend on it.
bool isProbe(plan::StepKind kind);
ModuleChange changes(plan::StepKind kind);
// What a stop request does to its command in progress: a module's insmod or
// rmmod is let finish (a module half inserted or removed is worse than one
// more second), every other command is ended.
OnStop onStop(plan::StepKind kind);

// The line a log step writes when it is reached; a hook's line ends in
// whether the hook is there then.
std::string message(const plan::Step& step, const Board& board);
// The command a step starts: its text; a hook at the path where it is found.
std::string command(const plan::Step& step, const Board& board);

// The result of a step that ran a command, from pclose's wait status (-1:
// none) and the command's output:
//   camera rmmod: exit 0 ok; "is not currently loaded" in the output (what
//     kmod's rmmod says) not loaded; anything else failed;
//   module probe: exit 0 with a line listed; exit 1 with no output (grep
//     found nothing) not listed; anything else failed (the probe could not
//     tell, for a missing or broken lsmod or grep);
//   every other command: exit 0 ok, anything else failed (a non-zero exit,
//     a signal, or no wait status at all).
const char* judge(plan::StepKind kind, int waitStatus, const std::string& output);

// What a probe's result says of its module: a probe that failed lists nothing.
Probe probeSays(const std::string& result);

}  // namespace stepKinds
