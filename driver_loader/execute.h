// Running a plan: one loop for the run and the dry run. Each step is decided
// as its kind says (stepKinds.h), then handed to a runner: the board's
// does the kind's work; the dry run's starts nothing and answers from what
// the board shows (as ninja's dry-run command runner stands beside its real
// one). What happens is told to an observer: the
// log and the report of a run, or the dry run's printer.
//
// A stop request (stopRequest.h) ends the loop at the step at which it is
// seen; then the insertions of the modules this run removed and has not
// inserted again run, in plan order and within the request's bound (an
// insertion that had failed before the stop is tried again), so that no
// module group is left half done, and the IMU timers the run stopped are
// started again where their driver stayed; every other step left is skipped
// as "stopped".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/journal_stream.h"
#include "driver_loader/plan.h"
#include "driver_loader/stepKinds.h"
#include "driver_loader/stepResult.h"

class Board;
class StopRequest;

class StepRunner {
public:
    virtual ~StepRunner() = default;
    // Carries out a step that does work, which its kind let run.
    virtual StepResult run(const plan::Step& step) = 0;
    // At a stop, once the modules are put back: starts again the IMU timers
    // the run stopped, unless their driver is among the modules it
    // `removed` (its devices are new then), on devices that are still the
    // same.
    virtual TimersAtStop restartTimers(const std::vector<std::string>& removed) {
        (void)removed;
        return {};
    }
};

class Observer {
public:
    virtual ~Observer() = default;
    // A log step reached and not left out: its line, as written now, and
    // its priority in the journal.
    virtual void logLine(const std::string& message, kova::Priority priority) = 0;
    // A step that does work, in plan order: skipped, or started and done.
    virtual void skipped(size_t step, const std::string& why) = 0;
    virtual void starting(size_t step) = 0;
    virtual void finished(size_t step, const stepKinds::Decision& decision, const StepResult& result) = 0;
    // The modules the run has removed and not inserted again, in the order
    // of their removal, each time that changes.
    virtual void modulesOut(const std::vector<std::string>& modules) = 0;
};

// How a run ended.
struct Outcome {
    int stopSignal = 0;  // the signal that stopped it; 0 when it ran to its end
    // A stopped run: the modules it had removed and not inserted again, by
    // name, in the order of their insertions: inserted after the stop, and
    // not (their insertion failed again, was skipped, or the bound had
    // passed).
    std::vector<std::string> putBack, notPutBack;
    // A stopped run: the IMU timers it started again, and could not.
    TimersAtStop timers;
};

// Runs every step of `plan` on `board`, in order, until `stop` is requested;
// no failure stops it.
Outcome execute(const plan::Plan& plan, const Board& board, StepRunner& runner, Observer& observer,
                const StopRequest& stop);
