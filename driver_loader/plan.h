// The bring-up as data: one ordered list of typed steps, made from the
// options in the unit file and the kernel release. The run executes it
// (execute.h), through the board's runner or the dry run's, and the report
// records it, so that the three cannot disagree. What each kind of step
// does is its row's (stepKinds.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/journal_stream.h"
#include "driver_loader/settings.h"

class Board;
namespace stepKinds {
struct Kind;
}

namespace plan {

// What kind of step a step is: its row in stepKinds.cpp, which says what
// the step does (stepKinds.h lists the kinds).
using StepKind = const stepKinds::Kind*;

// What a step starts or names, for the dry run's checks.
struct Use {
    enum Kind { Program, File } kind;
    std::string name;  // a program on PATH, an absolute program, or a file
};

struct Step {
    StepKind kind;
    // The shell command as it runs, the hook's path, or the log message with
    // its tag and line end.
    std::string text;
    // Short name in the report's summary ("insmod .../qn_max96712.ko").
    std::string label;
    // The file the step is about: a module's file, a hook; for a log line,
    // the file whose presence ends it ("Found= true").
    std::string file;
    // Index of the probe whose module must be listed for this step to run;
    // -1 when the step does not depend on one.
    int dependsOn = -1;
    // Set when the options leave the step out (the VIC steps with
    // VICBooster 0): why.
    std::string leftOut;
    // ModuleProbe, removals and insertions: the module; TimerStop: the
    // module whose probe decides.
    std::string module;
    // Programs and files, in the order the command names them.
    std::vector<Use> uses;
    // A log step: its line's priority in the journal. (What a command step
    // logs is rated by the step's result.)
    kova::Priority priority = kova::Priority::Info;
};

// How long the timer stop reads the timers back, waiting for each to show
// 0, before the removal goes ahead all the same. A driver may apply the
// write later than the write returns (a hardware timer stops at its next
// tick; 100 ms has been seen); the slowest sample period of the IMUs is
// about 80 ms (12.5 Hz). Twenty times the slowest stop seen, and well
// under the unit's start timeout (5 min), which a timer that never stops
// must not run into.
constexpr std::chrono::seconds kTimerStopBound{2};

// How long the timer hold waits for the timer starts that imu_daemon has
// under way when it takes the mark: each ends within the milliseconds of
// its writes and read-back; one stuck on a device that hangs must not hold
// the reload up.
constexpr std::chrono::seconds kTimerHoldBound{2};

struct Plan {
    settings::Options options;
    std::string release;  // cut after "tegra"
    std::vector<Step> steps;
};

// Reads the options from the unit file on `board` and builds the plan for
// its kernel release. Starts nothing.
Plan build(const Board& board);

}  // namespace plan
