#include "driver_loader/runRecorder.h"

#include <unistd.h>

#include <ctime>

#include "common/service_notify.h"
#include "common/version.h"
#include "driver_loader/judgement.h"

RunRecorder::RunRecorder(const plan::Plan& plan, const std::string& path)
    : path_(path), records_(plan.steps.size(), -1) {
    report_.version = kova::kVersion;
    report_.startedAt = static_cast<int64_t>(std::time(nullptr));
    report_.uid = static_cast<uint32_t>(geteuid());
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const plan::Step& step = plan.steps[i];
        if (!plan::doesWork(step)) continue;
        report::StepRecord record;
        record.kind = plan::kindName(step.kind);
        record.label = step.label;
        record.ran = step.text;
        record.result = judgement::kNotRun;
        records_[i] = static_cast<int>(report_.steps.size());
        report_.steps.push_back(record);
    }
    save();
}

void RunRecorder::skip(size_t step, const std::string& why) {
    at(step).result = judgement::kSkipped;
    at(step).note = why;
}

void RunRecorder::start(size_t step) {
    at(step).result = judgement::kRunning;
    save();
}

void RunRecorder::finish(int64_t totalMicros) {
    report_.finished = true;
    report_.totalMicros = totalMicros;
    save();
    kova::notifyServiceManager("STATUS=" + report::summary(report_));
}

void RunRecorder::save() {
    if (!report_.finished) report_.totalMicros = micros(std::chrono::steady_clock::now() - started_);
    report::save(report_, path_);
}
