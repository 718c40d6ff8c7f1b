// What each kind of step does, in one place: one row per kind in
// stepKinds.cpp, with its name, whether it runs (and if not, why), its work
// in a run and in the dry run (stepWork.h), how its output is logged, how
// its result is judged, and what it does to its module. The run and the dry
// run go through the same executor (execute.h), which asks these questions;
// the runners and the dry run's printer only call through the rows.
#pragma once

#include <string>
#include <vector>

#include "driver_loader/commandRunner.h"
#include "driver_loader/plan.h"
#include "driver_loader/stepResult.h"
#include "driver_loader/stepWork.h"

class Board;

namespace stepKinds {

// The kinds of step, each its row in stepKinds.cpp (plan::StepKind points
// to one).
struct Kind;
extern const Kind kLog;              // one line of the diagnostic log
extern const Kind kHook;             // a site hook file, run as a program when it exists
extern const Kind kControlWrite;     // a clock or VIC control written through sh -c
extern const Kind kArgusRestart;     // service nvargus-daemon restart
extern const Kind kCameraRemoval;    // rmmod of a camera module, when its file exists
extern const Kind kCameraInsertion;  // insmod of a camera module, when its file exists
extern const Kind kModuleProbe;      // lsmod | grep NAME: is the module loaded?
extern const Kind kTimerHold;        // imu_daemon's timer starts held off: the IMU reload mark taken
extern const Kind kTimerStop;        // 0 written to every IMU's timer_control, then read back
extern const Kind kImuRemoval;       // sudo rmmod of an IMU module
extern const Kind kImuInsertion;     // insmod of an IMU module, whether its file exists or not
extern const Kind kTimerRelease;     // the IMU reload mark released: timer starts allowed again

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
// Whether a step of the kind does work (its row names work for it: it
// starts a program, writes a file or takes a lock); a log line does none.
bool doesWork(plan::StepKind kind);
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

// A step that does work, which its kind let run: carried out on `machine`
// (a run), or checked on `board` starting nothing (the dry run).
StepResult run(const plan::Step& step, const stepWork::Machine& machine);
StepResult check(const plan::Step& step, const Board& board);
// The dry run's lines for a step that runs only if its probe lists its
// module, from what check() found.
std::vector<std::string> showIfListed(const plan::Step& step, const StepResult& checked);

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
