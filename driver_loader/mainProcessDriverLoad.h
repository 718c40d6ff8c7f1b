// MainProcess: the loader's whole bring-up, run by its constructor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class MainProcess {
public:
    // Runs the reload sequence once, step by step, and returns when it is
    // done. Every step is best effort: failures are only logged.
    MainProcess();
    ~MainProcess() = default;

    MainProcess(const MainProcess&) = delete;
    MainProcess& operator=(const MainProcess&) = delete;

    // Runs "cd <workingDir> && <shellCommand> 2>&1" through /bin/sh, waits for
    // it and returns everything it wrote. With printOutput the output is
    // logged when non-empty, and with onlyOnError too only if the command
    // failed.
    static std::string startBlockingProcess(const std::string& workingDir,
                                            const std::string& shellCommand,
                                            bool printOutput, bool onlyOnError);

    // The logging rule of startBlockingProcess, given pclose's wait status
    // (-1 when none was obtained).
    static bool outputShouldBeLogged(bool printOutput, bool onlyOnError,
                                     const std::string& output, int waitStatus);

    static std::string trim(const std::string& text);
    static bool fileExists(const std::string& path);

    // The value of the first `key = value` line of `path` whose value is not
    // blank; `defaultValue` when there is none or the file cannot be read.
    static std::string parseServiceFile(const std::string& path, const std::string& key,
                                        const std::string& defaultValue);
    // The same option converted as std::stoi does (leading number, rest
    // ignored); `defaultValue` when it holds no number or one out of range.
    static int32_t parseServiceFileInt(const std::string& path, const std::string& key,
                                       int32_t defaultValue);

    // The kernel release cut right after its first "tegra", or whole.
    static std::string tegraRelease(const std::string& kernelRelease);

    static std::vector<int32_t> getAvailableSPSCDevices();

private:
    void setISPClockBooster();
    void setVICBooster();
    void stopAllSPSTimers();

    int32_t vicBooster = 0;
    int32_t syncMode = 0;
};
