// The work of each kind of step, one function per kind and use: what it does
// in a run, what the dry run finds of it (starting nothing), and how the dry
// run shows it when it runs only if its probe lists its module. The rows of
// stepKinds.cpp name these functions; the runners and the dry run's printer
// only call through the rows.
#pragma once

#include <string>
#include <vector>

#include "driver_loader/plan.h"
#include "driver_loader/stepResult.h"

class Board;
class CommandRunner;

namespace stepWork {

// Where a run's step works: its command goes to `commands`; the files it
// examines and writes itself lie on `board`.
struct Machine {
    CommandRunner& commands;
    const Board& board;
};

// Kinds that start a command (commandStep.cpp): its text, or a hook at the
// path where it is found on the board; judged as the kind says. The dry run
// checks the programs and files the command uses; a probe cannot tell.
StepResult runCommand(const plan::Step& step, const Machine& machine);
StepResult runHookFile(const plan::Step& step, const Machine& machine);
StepResult checkUses(const plan::Step& step, const Board& board);
StepResult checkProbe(const plan::Step& step, const Board& board);
std::vector<std::string> showCommandIfListed(const plan::Step& step, const StepResult& checked);

// The timer stop (timerStop.cpp): 0 to every IMU's timer_control, then each
// read back until it shows 0, within plan::kTimerStopBound. The dry run
// names the timers it would write now and which are missing.
StepResult stopTimers(const plan::Step& step, const Machine& machine);
StepResult checkTimers(const plan::Step& step, const Board& board);
std::vector<std::string> showTimersIfListed(const plan::Step& step, const StepResult& checked);

}  // namespace stepWork
