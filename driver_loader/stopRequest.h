// A request to stop a run: the signal that asked for it (SIGTERM from the
// service manager, SIGINT or SIGHUP by hand) and when it came. A stopped run
// puts back the driver modules it has taken out and skips everything else
// (execute.h); the command runner ends a command in progress at once unless
// it inserts or removes a module (shellRunner.h). Putting back has a bound,
// measured from the request, well inside the unit's TimeoutStopSec=.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"

class StopRequest {
public:
    // How long after the request modules may still be put back: room for
    // seven camera insertions whose drivers probe absent links, with half
    // of the unit's TimeoutStopSec= (30 s) to spare.
    static constexpr std::chrono::milliseconds kPutBackBound{15000};

    explicit StopRequest(std::chrono::milliseconds putBackBound = kPutBackBound);
    // Signals that come later are no longer sent here (catchStopSignals).
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // Records the first request and wakes whoever waits on wakeFd(); later
    // requests change nothing. Safe in a signal handler and from any thread.
    void request(int signal) noexcept;
    // The signal of the first request; 0 while there is none.
    int signal() const noexcept { return signal_.load(); }
    bool requested() const noexcept { return signal() != 0; }

    // Once requested: whether the bound has passed, and the milliseconds
    // left until it does (0 when it has).
    bool pastDeadline() const;
    int millisecondsLeft() const;

    // Becomes readable at the first request (for poll); -1 if no pipe could
    // be made, and then only signal() tells.
    int wakeFd() const { return wakeRead_.get(); }

private:
    std::atomic<int> signal_{0};
    std::atomic<int64_t> requestedAt_{0};  // CLOCK_MONOTONIC, nanoseconds
    const int64_t bound_;                  // nanoseconds
    kova::UniqueFd wakeRead_, wakeWrite_;
};

// From now on SIGTERM, SIGINT and SIGHUP are requests on `request` instead
// of ending the process; a signal that was ignored when the process started
// (nohup) stays ignored. The handlers only record the request.
void catchStopSignals(StopRequest& request);

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for any other.
std::string signalName(int signal);
