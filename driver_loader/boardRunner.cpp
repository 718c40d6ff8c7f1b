#include "driver_loader/boardRunner.h"

#include <chrono>
#include <thread>
#include <utility>

#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "common/text.h"
#include "driver_loader/board.h"
#include "driver_loader/commandRunner.h"
#include "driver_loader/debug.h"
#include "driver_loader/judgement.h"
#include "driver_loader/plan.h"
#include "driver_loader/report.h"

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

std::string names(const std::vector<int32_t>& devices) {
    std::string text;
    for (int32_t device : devices) {
        text += (text.empty() ? "" : " ") + (kova::kDevicePrefix + std::to_string(device));
    }
    return text;
}

// Stops every IMU's timer: "0\n" to each device's timer_control, then reads
// each back until it shows 0, within plan::kTimerStopBound, since a driver
// may apply the write later. Failed when a timer could not be written or
// still runs at the bound, so that the removal it protects would meet a
// running timer; the removal follows either way.
StepResult stopAllSPSTimers(const Board& board) {
    std::vector<int32_t> missed, written;
    const std::vector<int32_t> devices = getAvailableSPSCDevices(board);
    for (int32_t device : devices) {
        if (kova::writeAttribute(kova::imuAttributePath(device, kova::attribute::kTimerControl, board.root()), "0\n")) {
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

}  // namespace

StepResult BoardRunner::run(const plan::Step& step) {
    if (stepKinds::starts(step.kind) == stepKinds::Starts::TimerWrites) return stopAllSPSTimers(board_);
    // Output that the runner logs is rated as the step's result.
    const auto priority = [&step](int waitStatus, const std::string& output) {
        return judgement::priority(stepKinds::judge(step.kind, waitStatus, output));
    };
    const CommandResult ran = commands_.run("./", stepKinds::command(step, board_), stepKinds::printsOutput(step.kind),
                                            stepKinds::printsOnlyOnError(step.kind), priority,
                                            stepKinds::onStop(step.kind));
    StepResult result;
    result.result = ran.ended ? judgement::kStopped : stepKinds::judge(step.kind, ran.waitStatus, ran.output);
    result.status = judgement::statusText(ran.waitStatus);
    if (result.result == judgement::kFailed) result.lines = report::firstLines(ran.output);
    return result;
}
