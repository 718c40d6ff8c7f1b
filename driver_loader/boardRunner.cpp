#include "driver_loader/boardRunner.h"

#include <utility>

#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "driver_loader/board.h"
#include "driver_loader/commandRunner.h"
#include "driver_loader/debug.h"
#include "driver_loader/judgement.h"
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

// Stops every IMU's timer: "0\n" to each device's timer_control. Failed
// when a timer could not be written, so that the removal it protects would
// meet a running timer.
StepResult stopAllSPSTimers(const Board& board) {
    std::vector<std::string> missed;
    const std::vector<int32_t> devices = getAvailableSPSCDevices(board);
    for (int32_t device : devices) {
        if (!kova::writeAttribute(kova::imuAttributePath(device, kova::attribute::kTimerControl, board.root()), "0\n")) {
            missed.push_back("spsc_bmi" + std::to_string(device));
        }
    }
    StepResult result;
    result.result = missed.empty() ? judgement::kOk : judgement::kFailed;
    if (missed.empty()) {
        result.note = std::to_string(devices.size()) + (devices.size() == 1 ? " timer stopped" : " timers stopped");
        return result;
    }
    result.note = "timer_control not written:";
    for (const std::string& name : missed) result.note += " " + name;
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
                                            stepKinds::printsOnlyOnError(step.kind), priority);
    StepResult result;
    result.result = stepKinds::judge(step.kind, ran.waitStatus, ran.output);
    result.status = judgement::statusText(ran.waitStatus);
    if (result.result == judgement::kFailed) result.lines = report::firstLines(ran.output);
    return result;
}
