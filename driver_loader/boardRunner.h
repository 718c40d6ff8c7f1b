// The runner of a run: each step does its kind's work (stepKinds.h), its
// commands going to the command runner (the shell on a board), the files it
// examines and writes itself lying on the board, and what it leaves for
// later steps (the IMU reload mark, the timers it stopped) kept here for the
// length of the run.
#pragma once

#include "driver_loader/execute.h"
#include "driver_loader/stepWork.h"

class BoardRunner final : public StepRunner {
public:
    BoardRunner(CommandRunner& commands, const Board& board) : machine_{commands, board, state_} {}
    StepResult run(const plan::Step& step) override { return stepKinds::run(step, machine_); }
    TimersAtStop restartTimers(const std::vector<std::string>& removed) override {
        return stepWork::restartTimers(machine_, removed);
    }

private:
    stepWork::RunState state_;
    const stepWork::Machine machine_;
};
