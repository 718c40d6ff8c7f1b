// What a step that does work came to, as the run and the dry run report it;
// and what a stopped run did to the IMU timers.
#pragma once

#include <string>
#include <vector>

struct StepResult {
    std::string result;              // one of judgement's results
    std::string status;              // "exit 1", "signal 9", ...; "" when no command ran
    std::string note;                // the timer stop: what it did (the dry run: the devices now)
    std::vector<std::string> lines;  // a run: the first lines of a failed step's output;
                                     // the dry run: what will make it fail
};

// The IMU timers a stopped run started again (device names): those its
// timer stop had stopped, on devices still there, and those it could not.
struct TimersAtStop {
    std::vector<std::string> started, notStarted;
};
