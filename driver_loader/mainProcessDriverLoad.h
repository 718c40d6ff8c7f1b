// MainProcess: the loader's bring-up, run by its constructor.
#pragma once

#include "driver_loader/board.h"

class CommandRunner;

// What a bring-up runs on: the runner its commands go to, and the board
// whose files it examines and writes itself and whose kernel release its
// module paths come from. Command texts stay as on a board, except that a
// hook runs at the path where it was found.
struct LoaderSystem {
    CommandRunner& runner;
    Board board;
};

class MainProcess {
public:
    // Runs the reload sequence once on this machine, step by step, and
    // returns when it is done. Every step is best effort: failures are only
    // logged, and recorded in the report of the run (report.h).
    MainProcess();
    // The same on `system`: the sequence's tests run it with a recording
    // runner over a temporary directory.
    explicit MainProcess(const LoaderSystem& system);
    ~MainProcess() = default;

    MainProcess(const MainProcess&) = delete;
    MainProcess& operator=(const MainProcess&) = delete;
};
