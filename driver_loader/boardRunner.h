// The runner of a run: each step does its kind's work (stepKinds.h), its
// commands going to the command runner (the shell on a board) and the files
// it examines and writes itself lying on the board.
#pragma once

#include "driver_loader/execute.h"
#include "driver_loader/stepWork.h"

class BoardRunner final : public StepRunner {
public:
    BoardRunner(CommandRunner& commands, const Board& board) : machine_{commands, board} {}
    StepResult run(const plan::Step& step) override { return stepKinds::run(step, machine_); }

private:
    const stepWork::Machine machine_;
};
