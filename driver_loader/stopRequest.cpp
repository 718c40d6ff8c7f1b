#include "driver_loader/stopRequest.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

constexpr int64_t kNanosPerMilli = 1000 * 1000;

// clock_gettime is async-signal-safe, unlike the standard clocks' documented
// guarantees.
int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 * kNanosPerMilli + now.tv_nsec;
}

std::atomic<StopRequest*> handlerTarget{nullptr};

extern "C" void onStopSignal(int signal) {
    const int savedErrno = errno;
    StopRequest* target = handlerTarget.load();
    if (target != nullptr) target->request(signal);
    errno = savedErrno;
}

}  // namespace

StopRequest::StopRequest(std::chrono::milliseconds putBackBound)
    : bound_(static_cast<int64_t>(putBackBound.count()) * kNanosPerMilli) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_.reset(ends[0]);
        wakeWrite_.reset(ends[1]);
    }
}

StopRequest::~StopRequest() {
    // The handlers run on the loader's one thread, never halfway through this.
    StopRequest* self = this;
    handlerTarget.compare_exchange_strong(self, nullptr);
}

void StopRequest::request(int signal) noexcept {
    if (signal_.load() == 0) {
        // The time first: whoever sees the signal finds its time set.
        requestedAt_.store(monotonicNanos());
        int none = 0;
        signal_.compare_exchange_strong(none, signal);
    }
    if (wakeWrite_) {
        const char byte = 0;
        // Non-blocking: a full pipe is already readable.
        [[maybe_unused]] const ssize_t written = write(wakeWrite_.get(), &byte, 1);
    }
}

bool StopRequest::pastDeadline() const { return millisecondsLeft() == 0; }

int StopRequest::millisecondsLeft() const {
    const int64_t left = requestedAt_.load() + bound_ - monotonicNanos();
    if (left <= 0) return 0;
    // Rounded up, so that a wait for that long reaches the deadline.
    return static_cast<int>((left + kNanosPerMilli - 1) / kNanosPerMilli);
}

void catchStopSignals(StopRequest& request) {
    handlerTarget.store(&request);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted calls resume; the runner waits in poll, which a
        // signal ends either way, and watches the request's pipe besides.
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
    }
    return "signal " + std::to_string(signal);
}
