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
#include <memory>
#include <stdexcept>

#include "common/imu_sysfs.h"
#include "common/text.h"
#include "driver_loader/debug.h"
#include "driver_loader/sequence.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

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

// Runs a hook file as a program when it exists; the log line says either way.
void runHook(const char* label, const char* path) {
    Debug::debugPrint("[KOVA-T Daemon] Searching for %s file %s, Found= %s\n", label, path,
                      MainProcess::fileExists(path) ? "true" : "false");
    if (MainProcess::fileExists(path)) {
        MainProcess::startBlockingProcess("./", path, true, false);
    }
}

}  // namespace

MainProcess::MainProcess() {
    vicBooster = 0;
    syncMode = 0;
    const auto start = std::chrono::steady_clock::now();
    Debug::debugPrint("[KOVA-T Daemon] ** Start KOVA-T Daemon, Driver Loader Service\n");

    if (isIrregularFile(sequence::kUnitFile)) {
        Debug::debugPrint("[KOVA-T Daemon] %s is not a regular file, using the default options\n",
                          sequence::kUnitFile);
    }
    vicBooster = parseServiceFileInt(sequence::kUnitFile, "VICBooster", 0);
    syncMode = sequence::usableSyncMode(parseServiceFileInt(sequence::kUnitFile, "sync_mode", 0));

    const std::string release = sequence::release();
    Debug::debugPrint("[KOVA-T Daemon] Found tegra release: %s\n", release.c_str());

    runHook("Preload", sequence::kPreloadHook);
    setISPClockBooster();

    Debug::debugPrint("[KOVA-T Daemon] Restarting NVArgus\n");
    startBlockingProcess("./", sequence::kArgusRestart, false, false);

    // Whether a module is loaded is not asked: its file on disk decides.
    const std::vector<sequence::CameraModule> cameras = sequence::cameraModules(release);
    for (const auto& module : cameras) {
        if (fileExists(module.path)) startBlockingProcess("./", "rmmod " + module.name, true, false);
    }
    Debug::debugPrint("[KOVA-T Daemon] KOVA-T Daemon removed\n");

    for (size_t index : sequence::insertionOrder()) {
        const auto& module = cameras[index];
        if (fileExists(module.path)) {
            startBlockingProcess("./", sequence::insertionCommand(module, syncMode), true, false);
        }
    }
    Debug::debugPrint("[KOVA-T Daemon] KOVA-T Daemon loaded\n");

    // The IMU driver refuses removal while its timers run.
    if (moduleListed("bmi_spsc")) {
        Debug::debugPrint("### [TRACE] SPSC modules found, stopping all timers first\n");
        stopAllSPSTimers();
    }
    for (const std::string& name : sequence::imuModules()) {
        if (moduleListed(name)) {
            Debug::debugPrint("### [TRACE] Removing module: %s\n", name.c_str());
            startBlockingProcess("./", "sudo rmmod " + name, true, false);
        }
    }
    for (const std::string& name : sequence::imuModules()) {
        const std::string path = sequence::imuModulePath(release, name);
        Debug::debugPrint("### [TRACE] Loading SPSC module: %s\n", path.c_str());
        startBlockingProcess("./", "insmod " + path, true, false);
    }
    Debug::debugPrint("[KOVA-T Daemon] IMU Drivers loaded\n");

    runHook("Postload", sequence::kPostloadHook);
    if (vicBooster != 0) setVICBooster();

    Debug::debugPrint("[KOVA-T Daemon] Restarting NVArgus\n");
    startBlockingProcess("./", sequence::kArgusRestart, false, false);

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    Debug::debugPrint("[KOVA-T Daemon] Initialization completed in %lld ms\n",
                      static_cast<long long>(elapsed.count()));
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

bool MainProcess::moduleListed(const std::string& name) {
    int waitStatus = -1;
    const std::string output = startBlockingProcess("./", "lsmod | grep " + name, false, false, waitStatus);
    return waitStatus != -1 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 &&
           !trim(output).empty();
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
    Descriptor descriptor(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (descriptor.fd < 0 || fstat(descriptor.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return defaultValue;
    }
    File file(fdopen(descriptor.fd, "r"));
    if (!file) return defaultValue;
    descriptor.fd = -1;  // the stream owns it now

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

std::vector<int32_t> MainProcess::getAvailableSPSCDevices() {
    return kova::getAvailableSPSCDevices();
}

// Clock commands log their output only when they fail: a successful tee
// echoes the rate, which is noise.
void MainProcess::setISPClockBooster() {
    Debug::debugPrint("[KOVA-T Daemon] Activate Boosting clock control\n");
    for (const std::string& command : sequence::ispClockCommands()) {
        startBlockingProcess("./", command, true, true);
    }
}

void MainProcess::setVICBooster() {
    Debug::debugPrint("[KOVA-T Daemon] Activate Boosting VIC control (JP6.x)\n");
    for (const std::string& command : sequence::vicClockCommands()) {
        startBlockingProcess("./", command, true, true);
    }
}

void MainProcess::stopAllSPSTimers() {
    Debug::debugPrint("### [TRACE] Stopping all SPSC timers\n");
    for (int32_t device : getAvailableSPSCDevices()) {
        kova::writeAttribute(kova::imuAttributePath(device, "timer_control"), "0\n");
    }
}
