// MainProcess: the loader's whole bring-up, run by its constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_loader/commandRunner.h"

// What a bring-up runs on: the runner its commands go to, and the directory
// that every path the loader examines or writes itself lies under ("" on a
// board). Command texts stay as on a board, except that a hook runs at the
// path where it was found.
struct LoaderSystem {
    CommandRunner& runner;
    std::string root;
};

class MainProcess {
public:
    // Runs the reload sequence once, step by step, and returns when it is
    // done. Every step is best effort: failures are only logged, and
    // recorded in the report of the run (report.h).
    MainProcess();
    // The same on `system`: the sequence's tests run it with a recording
    // runner over a temporary directory.
    explicit MainProcess(const LoaderSystem& system);
    ~MainProcess() = default;

    MainProcess(const MainProcess&) = delete;
    MainProcess& operator=(const MainProcess&) = delete;

    // Output kept per command. A command that writes more (a hook running
    // `yes`, say) is still read to its end, so that it never blocks on a full
    // pipe, but the rest is counted and dropped: the loader's memory stays
    // bounded and the bring-up goes on.
    static constexpr size_t kOutputKept = 1024 * 1024;

    // Runs "cd <workingDir> && <shellCommand> 2>&1" through /bin/sh, waits for
    // it and returns what it wrote, up to kOutputKept bytes. With printOutput
    // the output is logged when non-empty, and with onlyOnError too only if
    // the command failed; output beyond the limit is noted in the log.
    static std::string startBlockingProcess(const std::string& workingDir,
                                            const std::string& shellCommand,
                                            bool printOutput, bool onlyOnError);
    // The same, also giving pclose's wait status (-1 when none was obtained).
    static std::string startBlockingProcess(const std::string& workingDir,
                                            const std::string& shellCommand,
                                            bool printOutput, bool onlyOnError,
                                            int& waitStatus);

    // The logging rule of startBlockingProcess, given pclose's wait status
    // (-1 when none was obtained).
    static bool outputShouldBeLogged(bool printOutput, bool onlyOnError,
                                     const std::string& output, int waitStatus);

    static std::string trim(const std::string& text);
    static bool fileExists(const std::string& path);

    // True when `path` exists but is no regular file (a FIFO, a directory, a
    // device): the options are then not read from it at all.
    static bool isIrregularFile(const std::string& path);

    // The value of the first `key = value` line of `path` whose value is not
    // blank; `defaultValue` when there is none, the file cannot be read or it
    // is not a regular file (reading a FIFO would wait for a writer for ever).
    static std::string parseServiceFile(const std::string& path, const std::string& key,
                                        const std::string& defaultValue);
    // The same option converted as std::stoi does (leading number, rest
    // ignored); `defaultValue` when it holds no number or one out of range.
    static int32_t parseServiceFileInt(const std::string& path, const std::string& key,
                                       int32_t defaultValue);

    // The kernel release cut right after its first "tegra", or whole.
    static std::string tegraRelease(const std::string& kernelRelease);

private:
    int32_t vicBooster = 0;
    int32_t syncMode = 0;
};
