// driver_loader: reloads the camera and IMU drivers at boot, then exits 0.
//
// Exit status, as for imu_ctl: 0 the bring-up ran (whatever its steps did),
// or --dry-run, --help or --version did their job; 1 it did not run, since
// another run held the bring-up lock for too long or there was no lock to
// take (runLock.h), or it was
// stopped (SIGTERM, SIGINT, SIGHUP) and a module it removed could not be put
// back; a stopped run that put back every module exits 0 (the service
// manager takes that for a clean stop); 2 a usage error, which does nothing
// else. --last: 0 no step of the last run failed, 1 one did or the run did
// not complete, 2 there is no report.
#include <iostream>
#include <string>

#include "common/command_line.h"
#include "common/version.h"
#include "driver_loader/debug.h"
#include "driver_loader/dryRun.h"
#include "driver_loader/lastRun.h"
#include "driver_loader/mainProcessDriverLoad.h"
#include "driver_loader/runDirectory.h"
#include "driver_loader/runLock.h"
#include "driver_loader/stopRequest.h"

namespace {

std::string helpText() {
    return "Usage: driver_loader [--dry-run | --last [--json] | --help | --version]\n"
           "\n"
           "Without arguments, reloads the KOVA-T camera and IMU drivers, boosts the\n"
           "camera clocks and restarts nvargus-daemon (run as root, at boot). One\n"
           "bring-up runs at a time: another waits for it, up to " +
           std::to_string(kRunLockBound.count()) +
           " s.\n"
           "  --dry-run    print the bring-up plan for this machine, say which steps\n"
           "               would fail, and run nothing\n"
           "  --last       print what the last run did, step by step, and its summary\n"
           "               (--json: the same as JSON)\n"
           "  -h, --help   print this help\n"
           "  --version    print the version\n"
           "Set KOVA_DAEMON_DEBUG=1 for a timestamped log on standard error.\n"
           "\n"
           "SIGTERM, SIGINT or SIGHUP stop a run: the modules it removed are put back\n"
           "first, the rest is skipped.\n"
           "\n"
           "Exit status: 0 done (or stopped with every module put back); 1 not run,\n"
           "another bring-up held the lock too long, or stopped with a module that\n"
           "could not be put back; 2 a usage error. With --last: 0 no step failed,\n"
           "1 a step failed or the run did not complete, 2 no report of a run.\n";
}

const int kNotRunStatus = 1;
const int kModulesOutStatus = 1;
const int kUsageStatus = 2;

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1) {
            if (kova::answerHelpOrVersion(argc, argv, "driver_loader", helpText().c_str(), std::cout)) return 0;
            // --dry-run alone, or --last with or without --json, in any order.
            bool dryRun = false, last = false, json = false;
            const char* unexpected = nullptr;
            for (int i = 1; i < argc && unexpected == nullptr; ++i) {
                const std::string option = argv[i];
                if (option == "--dry-run" && i == 1) {
                    dryRun = true;
                } else if (option == "--last" && !dryRun && !last) {
                    last = true;
                } else if (option == "--json" && !dryRun && !json) {
                    json = true;
                } else {
                    unexpected = argv[i];
                }
            }
            if (unexpected == nullptr && json && !last) unexpected = "--json";
            if (unexpected == nullptr && dryRun) {
                printBringUpPlan(std::cout, Board::thisMachine());
                return 0;
            }
            if (unexpected == nullptr) return printLastRun(std::cout, std::cerr, json);
            // Anything else must never fall through to reloading every driver.
            std::cerr << "driver_loader: unexpected argument '" << unexpected << "' (see 'driver_loader --help')\n";
            return kUsageStatus;
        }

        // Fix the switch, and whether each stream is the journal, before
        // anything else can look at them.
        Debug::debugEnabled();
        Debug::journal();
        Debug::debugPrint(kova::Priority::Info, "[KOVA-T Driver] Version %s\n", kova::kVersion);
        // From here on a stop signal is a request the run answers: before the
        // lock is taken, by not running at all (exit 0: nothing was changed).
        StopRequest stop;
        catchStopSignals(stop);
        // Held until the bring-up is done.
        const RunLock lock = RunLock::acquire(runDirectory::path(""), kRunLockBound, stop);
        if (lock.state() == RunLock::State::TimedOut || lock.state() == RunLock::State::Unavailable) {
            return kNotRunStatus;
        }
        if (lock.state() == RunLock::State::Stopped) return 0;
        MainProcess process(stop);
        if (!process.leftWhole()) return kModulesOutStatus;
    } catch (...) {
        // Only allocation can throw here; boot must not see a crash for it.
        Debug::debugPrint(kova::Priority::Error, "[KOVA-T Daemon] Driver reload aborted by an internal error\n");
    }
    return 0;
}
