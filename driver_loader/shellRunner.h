// The shell command runner: every command of the bring-up runs through
// /bin/sh, blocking, its output captured and, if asked, logged. Each shell
// runs in a process group of its own, with no signal blocked, so that a stop
// request can end it together with everything it started.
#pragma once

#include <cstddef>
#include <string>

#include "driver_loader/commandRunner.h"

class StopRequest;

// Output kept per command. A command that writes more (a hook running `yes`,
// say) is still read to its end, so that it never blocks on a full pipe, but
// the rest is counted and dropped: the loader's memory stays bounded and the
// bring-up goes on.
constexpr size_t kOutputKept = 1024 * 1024;

// Runs "cd <workingDir> && <shellCommand> 2>&1" through /bin/sh, waits for
// it (for the shell and for every writer of its output to close it) and
// returns what it wrote, up to kOutputKept bytes, as fgets with a 256-byte
// buffer reads it; the shell's wait status goes to `waitStatus` when given
// (-1 when none was obtained). With printOutput the output is logged when
// non-empty, and with onlyOnError too only if the command failed; output
// beyond the limit is noted in the log. Both log entries get `priority`'s
// answer in the journal; without one, error when the command failed and
// info otherwise.
std::string startBlockingProcess(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                                 bool onlyOnError, int* waitStatus = nullptr,
                                 const OutputPriority& priority = nullptr);

// The logging rule of startBlockingProcess, given the shell's wait status (-1
// when none was obtained).
bool outputShouldBeLogged(bool printOutput, bool onlyOnError, const std::string& output, int waitStatus);

// From SIGTERM to SIGKILL for a command ended at a stop.
constexpr int kEndGraceMs = 1000;

// The runner of a run: startBlockingProcess, watching a stop request. When
// the stop comes, a command that may be ended (OnStop::End) gets SIGTERM in
// its process group, and SIGKILL kEndGraceMs later if its shell is still
// there; a module command (OnStop::Finish) runs on, and gets SIGKILL only if
// it outlasts the request's bound. A stopped command's output is not waited
// for beyond its shell's end, and what is left of its process group then is
// killed.
class ShellRunner final : public CommandRunner {
public:
    explicit ShellRunner(const StopRequest& stop) : stop_(stop) {}
    CommandResult run(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                      bool onlyOnError, const OutputPriority& priority, OnStop onStop) override;

private:
    const StopRequest& stop_;
};
