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

// Drops every entry equal to the name and does nothing when there is none, as for an insertion
// whose module this run never removed.
void erase(std::vector<std::string>& names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

// One pass over a plan, and what it keeps between the steps.
class Execution {
public:
    Execution(const plan::Plan& plan, const Board& board, StepRunner& runner, Observer& observer,
              const StopRequest& stop)
        : plan_(plan), board_(board), runner_(runner), observer_(observer), stop_(stop),
          found_(plan.steps.size(), stepKinds::Probe::Listed), ran_(plan.steps.size(), false) {}

    Outcome run() {
        size_t next = 0;
        while (next < plan_.steps.size() && !stopped()) {
            const bool ended = step(next) == judgement::kStopped;
            ++next;
            // Ended by the stop: the run is stopped even if this was its last step.
            if (ended) noticeStop();
        }
        if (stopped()) putBack(next);
        return outcome_;
    }

private:
    bool stopped() {
        if (outcome_.stopSignal == 0 && stop_.requested()) noticeStop();
        return outcome_.stopSignal != 0;
    }

    void noticeStop() {
        if (outcome_.stopSignal != 0) return;
        outcome_.stopSignal = stop_.signal();
        observer_.logLine("[KOVA-T Daemon] Stop requested (" + signalName(outcome_.stopSignal) +
                              "): putting back the modules this run removed, skipping the rest\n",
                          kova::Priority::Notice);
    }

    // Decides and runs step `i`; its result, "" for a log line.
    std::string step(size_t i) {
        const plan::Step& step = plan_.steps[i];
        const stepKinds::Probe probe =
            step.dependsOn >= 0 ? found_[static_cast<size_t>(step.dependsOn)] : stepKinds::Probe::Listed;
        const stepKinds::Decision decision = stepKinds::decide(step, board_, probe);
        if (!stepKinds::doesWork(step.kind)) {
            if (decision.what == stepKinds::Decision::Run) {
                observer_.logLine(stepKinds::message(step, board_), step.priority);
            }
            return "";
        }
        if (decision.what == stepKinds::Decision::Skip) {
            observer_.skipped(i, decision.why);
            return judgement::kSkipped;
        }
        observer_.starting(i);
        StepResult result = runner_.run(step);
        if (ran_[i]) result.note += std::string(result.note.empty() ? "" : "; ") + "tried again at the stop";
        ran_[i] = true;
        observer_.finished(i, decision, result);
        if (stepKinds::isProbe(step.kind)) found_[i] = stepKinds::probeSays(result.result);
        // A module is out once its removal succeeded, and back only once an
        // insertion did: one that insmod refused is still out.
        const ModuleChange change = stepKinds::changes(step.kind);
        if (change == ModuleChange::Removes && result.result == judgement::kOk && !contains(out_, step.module)) {
            removed_.push_back(step.module);
            out_.push_back(step.module);
            observer_.modulesOut(out_);
        } else if (change == ModuleChange::Inserts && result.result == judgement::kOk && contains(out_, step.module)) {
            erase(out_, step.module);
            observer_.modulesOut(out_);
        }
        return result.result;
    }

    // After a stop seen before step `next`: the insertions of the modules
    // still out, wherever they stand in the plan, in plan order and within
    // the bound; then the timers; every other step not run is skipped.
    void putBack(size_t next) {
        std::vector<bool> again(plan_.steps.size(), false);
        for (size_t i = 0; i < plan_.steps.size(); ++i) {
            const plan::Step& step = plan_.steps[i];
            again[i] = stepKinds::changes(step.kind) == ModuleChange::Inserts && contains(out_, step.module);
        }
        for (size_t i = next; i < plan_.steps.size(); ++i) {
            if (!again[i] && stepKinds::doesWork(plan_.steps[i].kind)) observer_.skipped(i, judgement::kStopped);
        }
        for (size_t i = 0; i < plan_.steps.size(); ++i) {
            if (!again[i]) continue;
            const std::string& module = plan_.steps[i].module;
            // Another insertion of it may have put it back already.
            if (!contains(out_, module)) continue;
            if (stop_.pastDeadline()) {
                observer_.skipped(i, std::string(judgement::kStopped) + ", no time left to put the module back");
                outcome_.notPutBack.push_back(module);
                continue;
            }
            (step(i) == judgement::kOk ? outcome_.putBack : outcome_.notPutBack).push_back(module);
        }
        // Still out with no insertion in the plan to put it back.
        for (const std::string& module : out_) {
            if (!contains(outcome_.notPutBack, module)) outcome_.notPutBack.push_back(module);
        }
        outcome_.timers = runner_.restartTimers(removed_);
    }

    const plan::Plan& plan_;
    const Board& board_;
    StepRunner& runner_;
    Observer& observer_;
    const StopRequest& stop_;
    Outcome outcome_;
    // What each probe found; only probes' entries are read.
    std::vector<stepKinds::Probe> found_;
    // The steps that have run once.
    std::vector<bool> ran_;
    // Modules this run removed, and those not inserted since, in removal order.
    std::vector<std::string> removed_, out_;
};

}  // namespace

Outcome execute(const plan::Plan& plan, const Board& board, StepRunner& runner, Observer& observer,
                const StopRequest& stop) {
    return Execution(plan, board, runner, observer, stop).run();
}
