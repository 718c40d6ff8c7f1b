// Where the bring-up's commands go: the shell on a board (shellRunner.h), a
// recording fake in the sequence's tests.
#pragma once

#include <string>

struct CommandResult {
    std::string output;   // what the command wrote (standard output and, for
                          // its last pipeline stage, standard error)
    int waitStatus = -1;  // pclose's wait status; -1 when none was obtained
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs `shellCommand` to its end, as startBlockingProcess does with the
    // same arguments.
    virtual CommandResult run(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                              bool onlyOnError) = 0;
};
