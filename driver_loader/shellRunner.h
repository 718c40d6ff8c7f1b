// The shell command runner: every command of the bring-up runs through
// /bin/sh, blocking, its output captured and, if asked, logged.
#pragma once

#include <cstddef>
#include <string>

#include "driver_loader/commandRunner.h"

// Output kept per command. A command that writes more (a hook running `yes`,
// say) is still read to its end, so that it never blocks on a full pipe, but
// the rest is counted and dropped: the loader's memory stays bounded and the
// bring-up goes on.
constexpr size_t kOutputKept = 1024 * 1024;

// Runs "cd <workingDir> && <shellCommand> 2>&1" through /bin/sh, waits for
// it and returns what it wrote, up to kOutputKept bytes; pclose's wait
// status goes to `waitStatus` when given (-1 when none was obtained). With
// printOutput the output is logged when non-empty, and with onlyOnError too
// only if the command failed; output beyond the limit is noted in the log.
// Both log entries get `priority`'s answer in the journal; without one,
// error when the command failed and info otherwise.
std::string startBlockingProcess(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                                 bool onlyOnError, int* waitStatus = nullptr,
                                 const OutputPriority& priority = nullptr);

// The logging rule of startBlockingProcess, given pclose's wait status (-1
// when none was obtained).
bool outputShouldBeLogged(bool printOutput, bool onlyOnError, const std::string& output, int waitStatus);

// The runner of a real run.
class ShellRunner final : public CommandRunner {
public:
    CommandResult run(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                      bool onlyOnError, const OutputPriority& priority) override;
};
