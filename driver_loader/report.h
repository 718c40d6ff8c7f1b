// The report of one bring-up: per step what ran, its result, its exit status
// or signal, how long it took and the first lines of its output when it
// failed; then a summary. A run keeps it in a file under /run (see
// reportPath), replaced as a whole at every save; `driver_loader --last`
// prints it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace report {

struct StepRecord {
    std::string kind;    // stepKinds::name
    std::string label;   // short name for the summary
    std::string ran;     // the command as run, or what the step does
    std::string result;  // one of judgement's results
    std::string status;  // "exit 0", "exit 1", "signal 9", "no status"; "" when no command ran
    int64_t micros = -1; // how long it took; -1 when it did not run
    std::string note;    // why it was skipped, what a timer stop did
    std::vector<std::string> output;  // the first lines of its output, when it failed
};

struct Report {
    std::string version;       // the loader's
    int64_t startedAt = 0;     // seconds since the epoch
    uint32_t uid = 0;          // the effective user of the run
    bool finished = false;     // false while the run is in progress, or when it was ended early
    int64_t totalMicros = 0;
    // A run stopped by a signal: its name ("SIGTERM"); the modules the run
    // had removed: inserted again before it ended, and not; the IMU timers
    // it had stopped: started again, and not.
    std::string stoppedBy;
    std::vector<std::string> putBack, notPutBack;
    std::vector<std::string> timersStarted, timersNotStarted;
    // The modules the run had removed and not inserted again when it was
    // last saved: for a run that did not finish, what it left out.
    std::vector<std::string> modulesOut;
    std::vector<StepRecord> steps;
};

// Lines of output kept for a failed step, and the length each is cut to.
constexpr size_t kOutputLines = 5;
constexpr size_t kOutputLineLength = 200;
// The first lines of `output`, each cut.
std::vector<std::string> firstLines(const std::string& output);

// Steps that ran something; steps that failed (a run that did not finish
// counts its step in progress as failed). A run failed when a step failed or
// it did not complete: it did not finish, or it was stopped.
int stepsRun(const Report& report);
int stepsFailed(const Report& report);
bool failed(const Report& report);

// One line: "41 steps in 8.2 s, 2 failed: insmod .../qn_max96712.ko (exit 1),
// ...", with "not root: module, clock and timer steps will fail" when the run
// was not root's; a stopped run's begins "stopped by SIGTERM, modules put
// back: cam_cdi_tsc qn_kovat; " and names the step the stop ended, if any
// ("ended step 1 (preload hook); "); one that did not finish names the step
// it ended in and the modules it had left out, and what to do.
std::string summary(const Report& report);
// How a stopped run ended: "stopped by SIGTERM, modules put back: cam_cdi_tsc
// qn_kovat", "stopped by SIGINT, no module was out", "...; NOT put back:
// qn_kovat", then the IMU timers: ", IMU timers started again: spsc_bmi0",
// "; IMU timers NOT started again: spsc_bmi1".
std::string stopText(const Report& report);

// Where a run's report is kept: "last-run" in the loader's directory
// (runDirectory.h); "" when there is none.
std::string reportPath(const std::string& root);

// Writes the report to `path` in one step (a private file renamed over the
// old one), in the loader's directory, made or set to mode 0700, the file
// mode 0600. When that fails, the report at `path` is removed as well (it
// would show an earlier state as the last), unless the directory itself is
// not the user's own; false, and `why` says what failed. Never throws,
// prints nothing.
bool save(const Report& report, const std::string& path, std::string& why) noexcept;

enum class LoadResult { Loaded, Missing, Unreadable };
// Reads a saved report, opened as the writer opens it: a directory and a
// regular file, neither a symbolic link, both the effective user's own and
// private, the file at most 1 MiB. Anything else is refused (Unreadable);
// `why` says what went wrong.
LoadResult load(const std::string& path, Report& report, std::string& why);

// The report as a table ending in the summary; as one JSON object.
void printTable(std::ostream& out, const Report& report);
void printJson(std::ostream& out, const Report& report);

}  // namespace report
