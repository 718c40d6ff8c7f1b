#include "driver_loader/mainProcessDriverLoad.h"

#include <chrono>

#include "driver_loader/boardRunner.h"
#include "driver_loader/debug.h"
#include "driver_loader/execute.h"
#include "driver_loader/plan.h"
#include "driver_loader/report.h"
#include "driver_loader/runRecorder.h"
#include "driver_loader/shellRunner.h"

namespace {

ShellRunner& shellRunner() {
    static ShellRunner runner;
    return runner;
}

}  // namespace

MainProcess::MainProcess() : MainProcess(LoaderSystem{shellRunner(), Board::thisMachine()}) {}

MainProcess::MainProcess(const LoaderSystem& system) {
    const auto start = std::chrono::steady_clock::now();
    const plan::Plan plan = plan::build(system.board);
    RunRecorder recorder(plan, report::reportPath(system.board.root()));
    BoardRunner runner(system.runner, system.board);
    execute(plan, system.board, runner, recorder);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The run's last line: a notice when every step went well, else a warning
    // (the failed steps themselves are errors).
    Debug::debugPrint(recorder.anyStepFailed() ? kova::Priority::Warning : kova::Priority::Notice,
                      "[KOVA-T Daemon] Initialization completed in %lld ms\n",
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    recorder.finish(RunRecorder::micros(elapsed));
}
