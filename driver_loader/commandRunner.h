// Where the bring-up's commands go: the shell on a board (shellRunner.h), a
// recording fake in the sequence's tests.
#pragma once

#include <functional>
#include <string>

#include "common/journal_stream.h"

struct CommandResult {
    std::string output;   // what the command wrote (standard output and, for
                          // its last pipeline stage, standard error)
    int waitStatus = -1;  // the shell's wait status; -1 when none was obtained
    bool ended = false;   // the runner ended it because the run was stopped
};

// What a stop request (stopRequest.h) does to a command in progress.
enum class OnStop {
    End,     // ended at once: a hook, an Argus restart, a probe, a clock write
    Finish,  // let finish (a module's insmod or rmmod), unless it outlasts
             // the request's bound
};

// The priority in the journal of a command's logged output, from the
// command's wait status (-1: none) and its output.
using OutputPriority = std::function<kova::Priority(int waitStatus, const std::string& output)>;

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs `shellCommand` to its end, as startBlockingProcess does with the
    // same arguments, unless a stop request ends it as `onStop` says.
    virtual CommandResult run(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                              bool onlyOnError, const OutputPriority& priority, OnStop onStop) = 0;
};
