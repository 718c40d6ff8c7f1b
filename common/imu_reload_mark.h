// The mark of a reload of the IMU driver, the one thing driver_loader and
// imu_daemon share besides the driver itself.
//
// The IMU driver refuses to be removed while a timer runs, so the loader
// stops every timer first; a client of the daemon that started a timer
// between that stop and the removal would keep the old driver loaded (and
// be answered OK for a setting the reload then undid). So while the loader
// reloads the driver it holds a lock on the mark file, and the daemon refuses
// to start a timer while it is held:
//   - byte 0, the gate: the loader takes it first, exclusively; a timer start
//     looks at it and is refused while it is held;
//   - byte 1: each timer start holds it shared while it writes, and the
//     loader, once it has the gate, takes it exclusively, so that the timer
//     starts already under way have ended before it stops the timers. New
//     starts see the gate and never take byte 1, so the loader cannot be
//     starved by a flood of them.
// The locks are open file description locks, each on a descriptor of its
// own: threads of one process would share record locks, and a record lock
// goes when its process closes any descriptor of the file. They go with the
// descriptor: a loader killed during a reload leaves nothing held.
//
// Only root and imu_daemon may open the file: whoever can open it can take a
// lock on it, and so refuse every timer start or hold the loader up.
#pragma once

#include <chrono>
#include <string>

#include "common/unique_fd.h"

namespace kova {

// The mark file, on a board; tests prefix a root of their own.
constexpr char kImuReloadMark[] = "/run/kova-t-imu-reload.lock";

// The loader's hold on the mark, released when it goes.
class ReloadHold {
public:
    // Opens the mark at `path`, making it (mode 0600) when it is missing,
    // and takes the gate, then byte 1, waiting up to `bound` for the timer
    // starts under way. A file this process would not have made (not a
    // regular file, another owner) is refused; group write and any access
    // of others are taken away. When the hold cannot be had within `bound`,
    // `held()` is false and `why` says why; the gate, if taken, is kept, so
    // that no new timer start begins.
    static ReloadHold take(const std::string& path, std::chrono::milliseconds bound);

    ReloadHold() = default;
    bool held() const { return held_; }
    // Whether the gate is taken: no new timer start begins.
    bool gated() const { return static_cast<bool>(fd_); }
    const std::string& why() const { return why_; }
    void release() { fd_.reset(); held_ = false; }

private:
    UniqueFd fd_;
    bool held_ = false;
    std::string why_;
};

// A timer start's look at the mark, held for the start's writes.
class TimerStartPass {
public:
    enum class Verdict {
        Go,         // no reload is under way: the writes may go ahead
        Reloading,  // the loader holds the mark: refuse the start
    };
    // Looks at the mark at `path`. A missing mark is no reload; a mark that
    // cannot be opened or read is reported in `why` and let Go.
    static TimerStartPass ask(const std::string& path);

    Verdict verdict() const { return verdict_; }
    // Go: what kept the mark from being looked at, or "".
    const std::string& why() const { return why_; }

private:
    Verdict verdict_ = Verdict::Go;
    std::string why_;
    UniqueFd fd_;  // holds byte 1 shared while a Go lives
};

// Makes the mark at `path` (mode 0600) when it is missing, so that no timer
// start can miss a reload that begins at the moment the loader makes it;
// "" when it is there afterwards, else why not.
std::string makeReloadMark(const std::string& path);

}  // namespace kova
