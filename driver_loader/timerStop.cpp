// The work of the timer stop: the IMU driver refuses its removal while a
// timer runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "common/text.h"
#include "driver_loader/board.h"
#include "driver_loader/debug.h"
#include "driver_loader/judgement.h"
#include "driver_loader/stepWork.h"

namespace stepWork {
namespace {

// The IMU devices published now, ascending, duplicates kept; one line per
// device on standard output, in directory order, whatever the log switch
// says.
std::vector<int32_t> getAvailableSPSCDevices(const Board& board) {
    kova::Discovery discovery = kova::discoverSPSCDevices(board.root());
    for (const std::string& line : discovery.errors) Debug::errorLine(kova::Priority::Warning, line);
    for (const std::string& line : discovery.found) Debug::outputLine(kova::Priority::Info, line);
    return std::move(discovery.devices);
}

// The devices of `devices` whose timer does not read 0 yet, read back
// until none is left or the bound has passed.
std::vector<int32_t> waitForTimersToStop(const Board& board, std::vector<int32_t> devices) {
    const auto deadline = std::chrono::steady_clock::now() + plan::kTimerStopBound;
    for (;;) {
        std::vector<int32_t> running;
        for (int32_t device : devices) {
            const std::string timer = kova::imuAttributePath(device, kova::attribute::kTimerControl, board.root());
            if (kova::trim(kova::readAttributeLine(timer, 30)) != "0") running.push_back(device);
        }
        devices = std::move(running);
        if (devices.empty() || std::chrono::steady_clock::now() >= deadline) return devices;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string deviceDirectory(const Board& board, int32_t device) {
    return board.path(std::string(kova::kClassDirectory) + "/" + kova::kDevicePrefix + std::to_string(device));
}

std::string names(const std::vector<int32_t>& devices) {
    std::string text;
    for (int32_t device : devices) {
        text += (text.empty() ? "" : " ") + (kova::kDevicePrefix + std::to_string(device));
    }
    return text;
}

}  // namespace

// Failed when a timer could not be written or still runs at the bound, so
// that the removal it protects would meet a running timer; the removal
// follows either way.
StepResult stopTimers(const plan::Step& step, const Machine& machine) {
    const Board& board = machine.board;
    machine.state.timerModule = step.module;
    std::vector<int32_t> missed, written;
    const std::vector<int32_t> devices = getAvailableSPSCDevices(board);
    for (int32_t device : devices) {
        const std::string timer = kova::imuAttributePath(device, kova::attribute::kTimerControl, board.root());
        // A timer that ran is started again if the run is stopped before its
        // driver is reloaded.
        const std::string value = kova::trim(kova::readAttributeLine(timer, 30));
        struct stat directory {};
        if (!value.empty() && value != "0" && lstat(deviceDirectory(board, device).c_str(), &directory) == 0) {
            machine.state.stopped.push_back({device, directory.st_dev, directory.st_ino, value});
        }
        if (kova::writeAttribute(timer, "0\n")) {
            written.push_back(device);
        } else {
            missed.push_back(device);
        }
    }
    const std::vector<int32_t> running = waitForTimersToStop(board, written);
    StepResult result;
    if (missed.empty() && running.empty()) {
        result.result = judgement::kOk;
        result.note = std::to_string(devices.size()) + (devices.size() == 1 ? " timer stopped" : " timers stopped");
        return result;
    }
    result.result = judgement::kFailed;
    if (!missed.empty()) result.note = "timer_control not written: " + names(missed);
    if (!running.empty()) {
        result.note += (result.note.empty() ? "" : "; ") + names(running) + " still running after " +
                       std::to_string(plan::kTimerStopBound.count()) + " s";
    }
    Debug::debugPrint(kova::Priority::Error, "[KOVA-T Daemon] IMU timers not stopped: %s\n", result.note.c_str());
    return result;
}

// The timers it would write are those of the devices published when it
// runs; the ones published now are the best guess.
StepResult checkTimers(const plan::Step&, const Board& board) {
    StepResult result;
    kova::DeviceScan scan = kova::scanSPSCDevices(board.root());
    std::sort(scan.devices.begin(), scan.devices.end());
    for (int32_t device : scan.devices) {
        const std::string timer = kova::imuAttributePath(device, kova::attribute::kTimerControl);
        result.note += (result.note.empty() ? "" : ", ") + (kova::kDevicePrefix + std::to_string(device));
        if (!board.exists(timer)) result.lines.push_back(timer + " is missing");
    }
    result.result = result.lines.empty() ? judgement::kOk : judgement::kFailed;
    return result;
}

std::vector<std::string> showTimersIfListed(const plan::Step& step, const StepResult& checked) {
    std::vector<std::string> lines = {"if " + step.module + " is listed: write 0 to timer_control of every IMU under " +
                                      kova::kClassDirectory + " and wait up to " +
                                      std::to_string(plan::kTimerStopBound.count()) + " s for each to read 0 (now: " +
                                      (checked.note.empty() ? "none" : checked.note) + ")"};
    for (const std::string& problem : checked.lines) lines.push_back("  that write will fail: " + problem);
    return lines;
}

TimersAtStop restartTimers(const Machine& machine, const std::vector<std::string>& removed) {
    TimersAtStop timers;
    const bool reloaded =
        std::find(removed.begin(), removed.end(), machine.state.timerModule) != removed.end();
    for (const StoppedTimer& timer : machine.state.stopped) {
        if (reloaded) break;
        // Only the device that had it: a device published again by a
        // reloaded driver starts with its timer off, as after a whole
        // bring-up.
        struct stat directory {};
        if (lstat(deviceDirectory(machine.board, timer.device).c_str(), &directory) != 0 ||
            directory.st_dev != timer.directoryDevice || directory.st_ino != timer.directoryInode) {
            continue;
        }
        const std::string name = kova::kDevicePrefix + std::to_string(timer.device);
        const std::string path =
            kova::imuAttributePath(timer.device, kova::attribute::kTimerControl, machine.board.root());
        (kova::writeAttribute(path, timer.value + "\n") ? timers.started : timers.notStarted).push_back(name);
    }
    machine.state.stopped.clear();
    return timers;
}

}  // namespace stepWork
