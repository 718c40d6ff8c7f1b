/*
 * Builds the report of a run in memory and writes it out whole at a few points. The constructor
 * gives the plan steps that do work a record, and the executor's calls fill these in by plan index
 * through records_. Only the constructor, starting and finish save; what the other calls store
 * reaches the file with the next save. So stopped has to come before finish, and starting before
 * finished, which measures from the time starting took.
 */
#include "driver_loader/runRecorder.h"

#include <unistd.h>

#include <ctime>

#include "common/service_notify.h"
#include "common/version.h"
#include "driver_loader/debug.h"
#include "driver_loader/judgement.h"
#include "driver_loader/stepKinds.h"
#include "driver_loader/stopRequest.h"

RunRecorder::RunRecorder(const plan::Plan& plan, const std::string& path)
    : path_(path), records_(plan.steps.size(), -1) {
    report_.version = kova::kVersion;
    report_.startedAt = static_cast<int64_t>(std::time(nullptr));
    report_.uid = static_cast<uint32_t>(geteuid());
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const plan::Step& step = plan.steps[i];
        if (!stepKinds::doesWork(step.kind)) continue;
        report::StepRecord record;
        record.kind = stepKinds::name(step.kind);
        record.label = step.label;
        record.ran = step.text;
        record.result = judgement::kNotRun;
        // A plan of log line, step, log line, step gives records_ -1, 0, -1, 1. at() does not
        // check for -1, so it may be called only for steps that do work.
        records_[i] = static_cast<int>(report_.steps.size());
        report_.steps.push_back(record);
    }
    save();
}

void RunRecorder::logLine(const std::string& message, kova::Priority priority) {
    // The message goes in as an argument, so that a % in it is not read as a format.
    Debug::debugPrint(priority, "%s", message.c_str());
}

void RunRecorder::skipped(size_t step, const std::string& why) {
    at(step).result = judgement::kSkipped;
    at(step).note = why;
}

void RunRecorder::starting(size_t step) {
    at(step).result = judgement::kRunning;
    save();
    // Taken after the save, so that writing the report does not count as the step's time.
    stepStarted_ = std::chrono::steady_clock::now();
}

void RunRecorder::finished(size_t step, const stepKinds::Decision&, const StepResult& result) {
    report::StepRecord& record = at(step);
    record.result = result.result;
    record.status = result.status;
    record.note = result.note;
    record.output = result.lines;
    record.micros = micros(std::chrono::steady_clock::now() - stepStarted_);
}

void RunRecorder::modulesOut(const std::vector<std::string>& modules) { report_.modulesOut = modules; }

void RunRecorder::stopped(const Outcome& outcome) {
    if (outcome.stopSignal == 0) return;
    report_.stoppedBy = signalName(outcome.stopSignal);
    report_.putBack = outcome.putBack;
    report_.notPutBack = outcome.notPutBack;
    report_.timersStarted = outcome.timers.started;
    report_.timersNotStarted = outcome.timers.notStarted;
}

void RunRecorder::finish(int64_t totalMicros) {
    // Set before the save, which would otherwise replace totalMicros with its own measure.
    report_.finished = true;
    report_.totalMicros = totalMicros;
    save();
    // Sent even when saving has ended, since the summary comes from memory.
    kova::notifyServiceManager("STATUS=" + report::summary(report_));
}

void RunRecorder::save() {
    if (!saving_) return;
    if (!report_.finished) report_.totalMicros = micros(std::chrono::steady_clock::now() - started_);
    std::string why;
    if (report::save(report_, path_, why)) return;
    // The save removed the earlier report; a later one that succeeded would
    // only make the run's report come and go.
    saving_ = false;
    Debug::debugPrint(kova::Priority::Warning, "[KOVA-T Daemon] report not saved: %s\n", why.c_str());
}
