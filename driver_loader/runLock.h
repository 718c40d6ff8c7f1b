// One bring-up at a time. Two runs at once (a person running the loader by
// hand while the unit runs it at boot) interleave their rmmod and insmod
// calls, and each fails steps of the other. So a run holds the lock file
// "lock" in the loader's directory (runDirectory.h) for as long as it
// lives; a second run waits for it, saying so and for which process, and
// then runs whole. --last and --dry-run take no lock: they change nothing.
//
// A POSIX record lock (fcntl) rather than flock, as the daemon's: the
// kernel names its holder (F_GETLK). It goes with the process, so a run
// that is killed leaves no stale lock, and the commands it starts do not
// hold it.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/unique_fd.h"

class StopRequest;

// How long a second run waits. A bring-up takes seconds; one whose Argus
// restarts wait out nvargus-daemon's own stop and start timeouts takes a
// minute or more. Two minutes let such a run end, and leave the waiting run,
// when it is the unit's, three of the five minutes of its start timeout
// (TimeoutStartSec=5min) for its own bring-up.
constexpr std::chrono::seconds kRunLockBound{120};

class RunLock {
public:
    enum class State {
        Held,         // this run holds it
        TimedOut,     // another run held it for the whole bound: this one must not run
        Unavailable,  // no lock can be had (no directory of this user's own for it): it must not run
        Stopped,      // `stop` was requested while this run waited: it must not run
    };

    // Takes the lock in `directory`, waiting up to `bound` while another
    // process holds it. Standard error gets one line when the run starts
    // to wait (naming the process it waits for, and again if that changes)
    // and one when the bound has passed or the wait was stopped. A lock
    // entry the loader would not have made (not a regular file, a link,
    // another owner's, open to others) is moved aside (common/move_aside.h)
    // with one line, and a lock made in its place, one run at a time; when
    // there is no lock to take, one line says why, and the run must not
    // run: without it two runs could interleave. A stop requested while this
    // run waits ends the wait: nothing has been changed yet, so there is
    // nothing to put back.
    static RunLock acquire(const std::string& directory, std::chrono::milliseconds bound, const StopRequest& stop);

    State state() const { return state_; }

private:
    RunLock(State state, kova::UniqueFd fd) : state_(state), fd_(std::move(fd)) {}

    State state_;
    kova::UniqueFd fd_;  // held while open
};
