// The runner of a run: a step's command goes to the command runner (the
// shell on a board), the timer stop writes the IMUs' timers itself, and
// each result is judged as its kind says; a command that the command runner
// ended because the run was stopped is "stopped".
#pragma once

#include "driver_loader/execute.h"

class Board;
class CommandRunner;

class BoardRunner final : public StepRunner {
public:
    BoardRunner(CommandRunner& commands, const Board& board) : commands_(commands), board_(board) {}
    StepResult run(const plan::Step& step) override;

private:
    CommandRunner& commands_;
    const Board& board_;
};
