// The work of the hold on the IMU reload mark: while the loader stops the
// IMU timers and reloads the IMU driver, imu_daemon starts no timer
// (common/imu_reload_mark.h).
#include "common/imu_reload_mark.h"
#include "driver_loader/board.h"
#include "driver_loader/debug.h"
#include "driver_loader/judgement.h"
#include "driver_loader/stepWork.h"

namespace stepWork {

// Failed when the hold could not be had within its bound; the timer stop
// and the reload go on all the same, as before there was a hold.
StepResult holdTimerStarts(const plan::Step&, const Machine& machine) {
    kova::ReloadHold& hold = machine.state.hold;
    hold = kova::ReloadHold::take(machine.board.path(kova::kImuReloadMark), plan::kTimerHoldBound);
    StepResult result;
    if (hold.held()) {
        result.result = judgement::kOk;
        return result;
    }
    result.result = judgement::kFailed;
    result.note = hold.why();
    Debug::debugPrint(kova::Priority::Error, "[KOVA-T Daemon] IMU timer starts not held off: %s\n",
                      hold.why().c_str());
    return result;
}

StepResult releaseTimerStarts(const plan::Step&, const Machine& machine) {
    machine.state.hold.release();
    StepResult result;
    result.result = judgement::kOk;
    return result;
}

StepResult checkNothing(const plan::Step&, const Board&) {
    StepResult result;
    result.result = judgement::kOk;
    return result;
}

std::vector<std::string> showTextIfModuleListed(const plan::Step& step, const StepResult&) {
    return {"if " + step.module + " is listed: " + step.text};
}

}  // namespace stepWork
