#include "driver_loader/execute.h"

#include <algorithm>

#include "driver_loader/board.h"
#include "driver_loader/judgement.h"
#include "driver_loader/stopRequest.h"

namespace {

using stepKinds::ModuleChange;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void erase(std::vector<std::string>& names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

}  // namespace

Outcome execute(const plan::Plan& plan, const Board& board, StepRunner& runner, Observer& observer,
                const StopRequest& stop) {
    Outcome outcome;
    // What each probe found; only probes' entries are read.
    std::vector<stepKinds::Probe> found(plan.steps.size(), stepKinds::Probe::Listed);
    // Modules this run removed and has not inserted since.
    std::vector<std::string> out;
    auto noticeStop = [&]() {
        outcome.stopSignal = stop.signal();
        observer.logLine("[KOVA-T Daemon] Stop requested (" + signalName(outcome.stopSignal) +
                             "): putting back the modules this run removed, skipping the rest\n",
                         kova::Priority::Notice);
    };
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const plan::Step& step = plan.steps[i];
        if (outcome.stopSignal == 0 && stop.requested()) noticeStop();
        const ModuleChange change = stepKinds::changes(step.kind);
        const bool putsBack = outcome.stopSignal != 0 && change == ModuleChange::Inserts && contains(out, step.module);
        if (outcome.stopSignal != 0) {
            if (!stepKinds::doesWork(step.kind)) continue;
            if (!putsBack) {
                observer.skipped(i, judgement::kStopped);
                continue;
            }
            if (stop.pastDeadline()) {
                observer.skipped(i, std::string(judgement::kStopped) + ", no time left to put the module back");
                outcome.notPutBack.push_back(step.module);
                erase(out, step.module);
                continue;
            }
        }

        const stepKinds::Probe probe =
            step.dependsOn >= 0 ? found[static_cast<size_t>(step.dependsOn)] : stepKinds::Probe::Listed;
        const stepKinds::Decision decision = stepKinds::decide(step, board, probe);
        if (!stepKinds::doesWork(step.kind)) {
            if (decision.what == stepKinds::Decision::Run) {
                observer.logLine(stepKinds::message(step, board), step.priority);
            }
            continue;
        }
        if (decision.what == stepKinds::Decision::Skip) {
            observer.skipped(i, decision.why);
            if (putsBack) {
                outcome.notPutBack.push_back(step.module);
                erase(out, step.module);
            }
            continue;
        }
        observer.starting(i);
        const StepResult result = runner.run(step);
        observer.finished(i, decision, result);
        // Ended by the stop: the run is stopped even if this was its last step.
        if (outcome.stopSignal == 0 && result.result == judgement::kStopped) noticeStop();
        if (stepKinds::isProbe(step.kind)) found[i] = stepKinds::probeSays(result.result);
        if (change == ModuleChange::Removes && result.result == judgement::kOk) out.push_back(step.module);
        if (change == ModuleChange::Inserts) {
            erase(out, step.module);
            if (putsBack) {
                (result.result == judgement::kOk ? outcome.putBack : outcome.notPutBack).push_back(step.module);
            }
        }
    }
    // Removed, with no insertion in the plan to put it back.
    if (outcome.stopSignal != 0) outcome.notPutBack.insert(outcome.notPutBack.end(), out.begin(), out.end());
    return outcome;
}
