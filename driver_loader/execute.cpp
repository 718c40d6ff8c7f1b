#include "driver_loader/execute.h"

#include "driver_loader/board.h"

void execute(const plan::Plan& plan, const Board& board, StepRunner& runner, Observer& observer) {
    // What each probe found; only probes' entries are read.
    std::vector<stepKinds::Probe> found(plan.steps.size(), stepKinds::Probe::Listed);
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const plan::Step& step = plan.steps[i];
        const stepKinds::Probe probe =
            step.dependsOn >= 0 ? found[static_cast<size_t>(step.dependsOn)] : stepKinds::Probe::Listed;
        const stepKinds::Decision decision = stepKinds::decide(step, board, probe);
        if (!plan::doesWork(step)) {
            if (decision.what == stepKinds::Decision::Run) {
                observer.logLine(stepKinds::message(step, board), step.priority);
            }
            continue;
        }
        if (decision.what == stepKinds::Decision::Skip) {
            observer.skipped(i, decision.why);
            continue;
        }
        observer.starting(i);
        const StepResult result = runner.run(step);
        observer.finished(i, decision, result);
        if (stepKinds::isProbe(step.kind)) found[i] = stepKinds::probeSays(result.result);
    }
}
