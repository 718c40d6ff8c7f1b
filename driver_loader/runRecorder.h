// What a run shows of itself, as the executor tells it (execute.h): its log
// lines go to the diagnostic log, its steps into the report of the run in
// progress. Every step of the plan that does work has its record, saved
// before each such step starts and once at the end, so that a run that
// never ends (a hook that hangs until the start timeout) still shows where
// it stood. A save that fails ends the report of the run: the earlier one
// is removed (report::save), the log says "report not saved: <reason>"
// once, and the run goes on without one. At the end the summary goes to the
// service manager as the unit's status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_loader/execute.h"
#include "driver_loader/plan.h"
#include "driver_loader/report.h"

class RunRecorder final : public Observer {
public:
    // Records every step of `plan` that does work as not run yet, and saves.
    RunRecorder(const plan::Plan& plan, const std::string& path);

    void logLine(const std::string& message, kova::Priority priority) override;
    void skipped(size_t step, const std::string& why) override;
    // Marks the step as running and saves, before it starts.
    void starting(size_t step) override;
    void finished(size_t step, const stepKinds::Decision& decision, const StepResult& result) override;
    // Kept for the next save: a run that ends before it finishes shows them.
    void modulesOut(const std::vector<std::string>& modules) override;

    // Records how a stopped run ended, as `outcome` says (nothing for one
    // that was not stopped).
    void stopped(const Outcome& outcome);
    // Marks the run finished, saves, and sends the summary as STATUS=.
    void finish(int64_t totalMicros);
    const report::Report& report() const { return report_; }
    // Whether a step has failed so far.
    bool anyStepFailed() const { return report::stepsFailed(report_) > 0; }

    static int64_t micros(std::chrono::steady_clock::duration duration) {
        return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    }

private:
    // The record of plan step `step` (one that does work).
    report::StepRecord& at(size_t step) { return report_.steps[static_cast<size_t>(records_[step])]; }
    void save();

    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stepStarted_;
    report::Report report_;
    std::string path_;
    bool saving_ = true;  // until a save fails
    std::vector<int> records_;  // per plan step, its record; -1 for log lines
};
