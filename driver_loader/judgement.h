// How the report judges each step of a run, by its kind: a failure is what
// leaves the board short of what the step is for, nothing else.
#pragma once

#include <string>

#include "driver_loader/plan.h"

namespace judgement {

// The results a step can have in the report.
constexpr const char* kOk = "ok";
constexpr const char* kFailed = "failed";
constexpr const char* kNotLoaded = "not loaded";   // rmmod of a camera module that was not loaded
constexpr const char* kListed = "listed";          // a probe found its module
constexpr const char* kNotListed = "not listed";   // a probe did not
constexpr const char* kSkipped = "skipped";        // its file is missing, or the options leave it out
constexpr const char* kNotRun = "not run";         // the run ended before it (only in a run that did not finish)
constexpr const char* kRunning = "running";        // the step the run was in when it ended

// The result of a step that ran a command, from pclose's wait status (-1:
// none) and the command's output:
//   camera rmmod: exit 0 ok; "is not currently loaded" in the output (what
//     kmod's rmmod says) not loaded; anything else failed;
//   module probe: exit 0 with a line listed; exit 1 with no output (grep
//     found nothing) not listed; anything else failed (the probe could not
//     tell, for a missing or broken lsmod or grep);
//   every other command: exit 0 ok, anything else failed (a non-zero exit,
//     a signal, or no wait status at all).
const char* judge(plan::StepKind kind, int waitStatus, const std::string& output);

// "exit 0", "exit 1", "signal 9", "no status".
std::string statusText(int waitStatus);

}  // namespace judgement
