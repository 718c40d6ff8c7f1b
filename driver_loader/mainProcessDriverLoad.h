// MainProcess: the loader's bring-up, run by its constructor.
#pragma once

#include "driver_loader/board.h"
#include "driver_loader/execute.h"

class CommandRunner;
class StopRequest;

// What a bring-up runs on: the runner its commands go to, the board whose
// files it examines and writes itself and whose kernel release its module
// paths come from, and the request that may stop it. Command texts stay as
// on a board, except that a hook runs at the path where it was found.
struct LoaderSystem {
    CommandRunner& runner;
    Board board;
    const StopRequest& stop;
};

class MainProcess {
public:
    // Runs the reload sequence once on this machine, step by step, and
    // returns when it is done. Every step is best effort: failures are only
    // logged, and recorded in the report of the run (report.h). SIGTERM,
    // SIGINT and SIGHUP stop the run (once catchStopSignals(stop) holds):
    // the modules it removed are put back, and the rest is skipped.
    explicit MainProcess(const StopRequest& stop);
    // The same on `system`: the sequence's tests run it with a recording
    // runner over a temporary directory.
    explicit MainProcess(const LoaderSystem& system);
    ~MainProcess() = default;

    MainProcess(const MainProcess&) = delete;
    MainProcess& operator=(const MainProcess&) = delete;

    // How the run ended: whether it was stopped, and which modules it put back.
    const Outcome& outcome() const { return outcome_; }
    // False when a stop left a module out or an IMU timer stopped that
    // could not be started again.
    bool leftWhole() const { return outcome_.notPutBack.empty() && outcome_.timers.notStarted.empty(); }

private:
    void run(const LoaderSystem& system);

    Outcome outcome_;
};
