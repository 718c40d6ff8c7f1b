#include "driver_loader/mainProcessDriverLoad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "driver_loader/debug.h"
#include "driver_loader/judgement.h"
#include "driver_loader/plan.h"
#include "driver_loader/report.h"
#include "driver_loader/runRecorder.h"
#include "driver_loader/sequence.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A shell started by popen. Closing waits for the shell and yields its wait
// status; the destructor closes a pipe nobody closed explicitly.
class ShellPipe {
public:
    explicit ShellPipe(const std::string& commandLine)
        // "e": the read end must not leak into later commands.
        : pipe_(popen(commandLine.c_str(), "re")) {}
    ~ShellPipe() { close(); }
    ShellPipe(const ShellPipe&) = delete;
    ShellPipe& operator=(const ShellPipe&) = delete;

    FILE* get() const { return pipe_; }
    int close() {
        if (pipe_ == nullptr) return -1;
        const int status = pclose(pipe_);
        pipe_ = nullptr;
        return status;
    }

private:
    FILE* pipe_;
};

// Stops every IMU's timer: "0\n" to each device's timer_control. Failed
// when a timer could not be written, so that the removal it protects would
// meet a running timer.
void stopAllSPSTimers(const std::string& root, report::StepRecord& record) {
    std::vector<std::string> missed;
    const kova::Discovery discovery = kova::discoverSPSCDevices(root);
    for (const std::string& line : discovery.errors) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    for (const std::string& line : discovery.found) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const std::vector<int32_t>& devices = discovery.devices;
    for (int32_t device : devices) {
        if (!kova::writeAttribute(kova::imuAttributePath(device, kova::attribute::kTimerControl, root), "0\n")) {
            missed.push_back("spsc_bmi" + std::to_string(device));
        }
    }
    record.result = missed.empty() ? judgement::kOk : judgement::kFailed;
    if (missed.empty()) {
        record.note = std::to_string(devices.size()) + (devices.size() == 1 ? " timer stopped" : " timers stopped");
        return;
    }
    record.note = "timer_control not written:";
    for (const std::string& name : missed) record.note += " " + name;
}

ShellRunner& shellRunner() {
    static ShellRunner runner;
    return runner;
}

}  // namespace

CommandResult ShellRunner::run(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                               bool onlyOnError) {
    CommandResult result;
    result.output = MainProcess::startBlockingProcess(workingDir, shellCommand, printOutput, onlyOnError,
                                                      result.waitStatus);
    return result;
}

MainProcess::MainProcess() : MainProcess(LoaderSystem{shellRunner(), ""}) {}

// Executes the plan, step after step; no failure stops it. The log lines,
// the commands and their order are the plan's.
MainProcess::MainProcess(const LoaderSystem& system) {
    vicBooster = 0;
    syncMode = 0;
    const auto start = std::chrono::steady_clock::now();
    const plan::Plan plan = plan::build(system.root, sequence::release());
    vicBooster = plan.vicBooster;
    syncMode = plan.syncMode;
    RunRecorder recorder(plan, report::reportPath(system.root));

    std::vector<bool> listed(plan.steps.size(), false);
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const plan::Step& step = plan.steps[i];
        const bool probeSaysNo = step.dependsOn >= 0 && !listed[static_cast<size_t>(step.dependsOn)];
        if (step.kind == plan::StepKind::Log) {
            if (step.leftOut.empty() && !probeSaysNo) Debug::debugPrint("%s", step.text.c_str());
            continue;
        }
        if (!step.leftOut.empty()) {
            recorder.skip(i, step.leftOut);
            continue;
        }
        if (probeSaysNo) {
            recorder.skip(i, plan.steps[static_cast<size_t>(step.dependsOn)].module + " not listed");
            continue;
        }
        std::string command = step.text;
        if (step.kind == plan::StepKind::Hook) {
            command = system.root + step.text;
            Debug::debugPrint("[KOVA-T Daemon] Searching for %s file %s, Found= %s\n", step.module.c_str(),
                              step.text.c_str(), fileExists(command) ? "true" : "false");
            if (!fileExists(command)) {
                recorder.skip(i, "no hook file");
                continue;
            }
        } else if (!step.onlyIfExists.empty() && !fileExists(system.root + step.onlyIfExists)) {
            recorder.skip(i, step.onlyIfExists + " is missing");
            continue;
        }

        recorder.start(i);
        report::StepRecord& record = recorder.at(i);
        const auto stepStart = std::chrono::steady_clock::now();
        if (step.kind == plan::StepKind::TimerStop) {
            stopAllSPSTimers(system.root, record);
        } else {
            const CommandResult result = system.runner.run("./", command, step.logged, step.onlyOnError);
            record.result = judgement::judge(step.kind, result.waitStatus, result.output);
            record.status = judgement::statusText(result.waitStatus);
            if (record.result == judgement::kFailed) record.output = report::firstLines(result.output);
            listed[i] = record.result == judgement::kListed;
        }
        record.micros = RunRecorder::micros(std::chrono::steady_clock::now() - stepStart);
    }

    const auto elapsed = std::chrono::steady_clock::now() - start;
    Debug::debugPrint("[KOVA-T Daemon] Initialization completed in %lld ms\n",
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    recorder.finish(RunRecorder::micros(elapsed));
}

std::string MainProcess::startBlockingProcess(const std::string& workingDir,
                                              const std::string& shellCommand,
                                              bool printOutput, bool onlyOnError) {
    int waitStatus = -1;
    return startBlockingProcess(workingDir, shellCommand, printOutput, onlyOnError, waitStatus);
}

std::string MainProcess::startBlockingProcess(const std::string& workingDir,
                                              const std::string& shellCommand,
                                              bool printOutput, bool onlyOnError,
                                              int& waitStatus) {
    waitStatus = -1;
    ShellPipe pipe("cd " + workingDir + " && " + shellCommand + " 2>&1");
    if (pipe.get() == nullptr) return std::string();

    std::string output;
    unsigned long long dropped = 0;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        const size_t length = std::strlen(buffer);
        const size_t room = kOutputKept - output.size();
        output.append(buffer, std::min(length, room));
        if (length > room) {
            dropped = length - room;
            break;
        }
    }
    if (dropped > 0) {
        // Past the limit only the amount matters: read in large blocks until
        // every writer has closed the pipe, as the command's end is awaited
        // either way.
        std::vector<char> sink(64 * 1024);
        size_t count;
        while ((count = std::fread(sink.data(), 1, sink.size(), pipe.get())) > 0) dropped += count;
    }
    waitStatus = pipe.close();
    if (outputShouldBeLogged(printOutput, onlyOnError, output, waitStatus)) {
        Debug::debugPrint("[KOVA-T Daemon] Process %s outputs %s\n", shellCommand.c_str(),
                          output.c_str());
        if (dropped > 0) {
            Debug::debugPrint("[KOVA-T Daemon] Process %s wrote %llu more bytes of output, dropped "
                              "(only the first %zu are kept)\n",
                              shellCommand.c_str(), dropped, kOutputKept);
        }
    }
    return output;
}

bool MainProcess::outputShouldBeLogged(bool printOutput, bool onlyOnError,
                                       const std::string& output, int waitStatus) {
    if (!printOutput || output.empty()) return false;
    // A shell ended by a signal has exit code 0 in bits 8-15, so it does not
    // count as failed here.
    const bool failed = waitStatus == -1 || WEXITSTATUS(waitStatus) != 0;
    return !onlyOnError || failed;
}

std::string MainProcess::trim(const std::string& text) { return kova::trim(text); }

bool MainProcess::fileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

bool MainProcess::isIrregularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

std::string MainProcess::parseServiceFile(const std::string& path, const std::string& key,
                                          const std::string& defaultValue) {
    if (isIrregularFile(path)) return defaultValue;
    // Non-blocking, so that a FIFO put in place after the test above cannot
    // hold the open; the descriptor's own type decides.
    kova::UniqueFd descriptor(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!descriptor || fstat(descriptor.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return defaultValue;
    }
    File file(fdopen(descriptor.get(), "r"));
    if (!file) return defaultValue;
    descriptor.release();  // the stream owns it now

    struct LineBuffer {
        char* data = nullptr;
        size_t capacity = 0;
        ~LineBuffer() { std::free(data); }
    } line;
    ssize_t length;
    while ((length = getline(&line.data, &line.capacity, file.get())) >= 0) {
        std::string text(line.data, static_cast<size_t>(length));
        if (!text.empty() && text.back() == '\n') text.pop_back();

        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string keyPart = text.substr(0, equals);
        const auto keyFirst = keyPart.find_first_not_of(" \t");
        if (keyFirst == std::string::npos) continue;
        const auto keyLast = keyPart.find_last_not_of(" \t");
        if (keyPart.compare(keyFirst, keyLast - keyFirst + 1, key) != 0) continue;

        // A value of only blanks, tabs and CRs (an empty option in a CR LF
        // file) is blank as well: the search goes on.
        const std::string valuePart = text.substr(equals + 1);
        const auto valueFirst = valuePart.find_first_not_of(" \t");
        const auto valueLast = valuePart.find_last_not_of(" \t\r\n");
        if (valueFirst == std::string::npos || valueLast == std::string::npos) continue;
        return valuePart.substr(valueFirst, valueLast - valueFirst + 1);
    }
    return defaultValue;
}

int32_t MainProcess::parseServiceFileInt(const std::string& path, const std::string& key,
                                         int32_t defaultValue) {
    const std::string text = parseServiceFile(path, key, std::to_string(defaultValue));
    try {
        return std::stoi(text, nullptr, 10);
    } catch (const std::logic_error&) {  // invalid_argument or out_of_range
        return defaultValue;
    }
}

std::string MainProcess::tegraRelease(const std::string& kernelRelease) {
    const auto tegra = kernelRelease.find("tegra");
    if (tegra == std::string::npos) return kernelRelease;
    return kernelRelease.substr(0, tegra + 5);
}

