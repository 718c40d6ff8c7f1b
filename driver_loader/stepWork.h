// The work of each kind of step, one function per kind and use: what it does
// in a run, what the dry run finds of it (starting nothing), and how the dry
// run shows it when it runs only if its probe lists its module. The rows of
// stepKinds.cpp name these functions; the runners and the dry run's printer
// only call through the rows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/imu_reload_mark.h"
#include "driver_loader/plan.h"
#include "driver_loader/stepResult.h"

class Board;
class CommandRunner;

namespace stepWork {

// A timer that the run's timer stop stopped: its device, the directory the
// device had then, and what the timer read before.
struct StoppedTimer {
    int32_t device;
    dev_t directoryDevice;
    ino_t directoryInode;
    std::string value;
};

// What a run keeps from one step to another.
struct RunState {
    // While the IMU driver is reloaded: imu_daemon starts no timer.
    kova::ReloadHold hold;
    // The timers the timer stop stopped, and the module whose devices have
    // them.
    std::vector<StoppedTimer> stopped;
    std::string timerModule;
};

// Where a run's step works: its command goes to `commands`; the files it
// examines and writes itself lie on `board`; what it leaves for later steps
// goes to `state`.
struct Machine {
    CommandRunner& commands;
    const Board& board;
    RunState& state;
};

// Kinds that start a command (commandStep.cpp): its text, or a hook at the
// path where it is found on the board; judged as the kind says. The dry run
// checks the programs and files the command uses; a probe cannot tell.
StepResult runCommand(const plan::Step& step, const Machine& machine);
StepResult runHookFile(const plan::Step& step, const Machine& machine);
StepResult checkUses(const plan::Step& step, const Board& board);
StepResult checkProbe(const plan::Step& step, const Board& board);
// "if listed: <its text>", then what will make it fail.
std::vector<std::string> showTextIfListed(const plan::Step& step, const StepResult& checked);

// The timer stop (timerStop.cpp): 0 to every IMU's timer_control, then each
// read back until it shows 0, within plan::kTimerStopBound; the timers that
// ran are kept in the run's state. The dry run names the timers it would
// write now and which are missing. At a stop, restartTimers starts again
// those on devices that are still the same, unless the run `removed` their
// module.
StepResult stopTimers(const plan::Step& step, const Machine& machine);
StepResult checkTimers(const plan::Step& step, const Board& board);
std::vector<std::string> showTimersIfListed(const plan::Step& step, const StepResult& checked);
TimersAtStop restartTimers(const Machine& machine, const std::vector<std::string>& removed);

// The hold on the IMU reload mark (timerHold.cpp, common/imu_reload_mark.h):
// taken before the timer stop, within plan::kTimerHoldBound, and released
// once the IMU modules are back. The dry run only shows it.
StepResult holdTimerStarts(const plan::Step& step, const Machine& machine);
StepResult releaseTimerStarts(const plan::Step& step, const Machine& machine);
StepResult checkNothing(const plan::Step& step, const Board& board);
// "if <its module> is listed: <its text>", for a step that stands apart
// from the probe it depends on.
std::vector<std::string> showTextIfModuleListed(const plan::Step& step, const StepResult& checked);

}  // namespace stepWork
