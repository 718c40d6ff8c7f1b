// The results a step can have, as the report and the dry run name them. How
// each kind of step comes to one is stepKinds.h's.
#pragma once

#include <string>

#include "common/journal_stream.h"

namespace judgement {

constexpr const char* kOk = "ok";
constexpr const char* kFailed = "failed";
constexpr const char* kNotLoaded = "not loaded";   // rmmod of a camera module that was not loaded
constexpr const char* kListed = "listed";          // a probe found its module
constexpr const char* kNotListed = "not listed";   // a probe did not
constexpr const char* kCannotTell = "cannot tell"; // a probe the dry run does not start
constexpr const char* kSkipped = "skipped";        // its file is missing, or the options leave it out
constexpr const char* kNotRun = "not run";         // the run ended before it (only in a run that did not finish)
constexpr const char* kRunning = "running";        // the step the run was in when it ended
constexpr const char* kStopped = "stopped";        // its command was ended because the run was stopped;
                                                   // also why a stopped run skips a step

// "exit 0", "exit 1", "signal 9", "no status" from pclose's wait status (-1: none).
std::string statusText(int waitStatus);

// The priority in the journal of what a step with `result` logs: error for
// a failed step, info for any other result.
kova::Priority priority(const std::string& result);

}  // namespace judgement
