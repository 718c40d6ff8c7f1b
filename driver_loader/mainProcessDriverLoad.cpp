#include "driver_loader/mainProcessDriverLoad.h"

#include <chrono>

#include "driver_loader/boardRunner.h"
#include "driver_loader/debug.h"
#include "driver_loader/plan.h"
#include "driver_loader/report.h"
#include "driver_loader/runRecorder.h"
#include "driver_loader/shellRunner.h"
#include "driver_loader/stopRequest.h"

MainProcess::MainProcess(const StopRequest& stop) {
    ShellRunner shell(stop);
    // LoaderSystem refers to the shell runner without owning it; that holds because run returns
    // before this local is destroyed.
    run(LoaderSystem{shell, Board::thisMachine(), stop});
}

MainProcess::MainProcess(const LoaderSystem& system) { run(system); }

void MainProcess::run(const LoaderSystem& system) {
    const auto start = std::chrono::steady_clock::now();
    const plan::Plan plan = plan::build(system.board);
    RunRecorder recorder(plan, report::reportPath(system.board.root()));
    BoardRunner runner(system.runner, system.board);
    outcome_ = execute(plan, system.board, runner, recorder, system.stop);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    recorder.stopped(outcome_);
    // The run's last line: a notice when every step went well, else a warning
    // (the failed steps themselves are errors); a warning too for a stop that
    // left a module out or a timer stopped.
    const kova::Priority priority = recorder.anyStepFailed() || !leftWhole() ? kova::Priority::Warning
                                                                              : kova::Priority::Notice;
    if (outcome_.stopSignal == 0) {
        Debug::debugPrint(priority, "[KOVA-T Daemon] Initialization completed in %lld ms\n", ms);
    } else {
        const std::string how = report::stopText(recorder.report());
        Debug::debugPrint(priority, "[KOVA-T Daemon] Initialization ended after %lld ms: %s\n", ms, how.c_str());
    }
    recorder.finish(RunRecorder::micros(elapsed));
}
