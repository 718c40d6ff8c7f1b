// driver_loader: reloads the camera and IMU drivers at boot, then exits 0.
//
// Exit status, as for imu_ctl: 0 the bring-up ran (whatever its steps did),
// or --dry-run, --help or --version did their job; 2 a usage error, which
// does nothing else.
#include <iostream>
#include <string>

#include "driver_loader/debug.h"
#include "driver_loader/dryRun.h"
#include "driver_loader/mainProcessDriverLoad.h"

namespace {

const char kVersion[] = "v0.2.0";

const char kHelp[] =
    "Usage: driver_loader [--dry-run | --help | --version]\n"
    "\n"
    "Without arguments, reloads the KOVA-T camera and IMU drivers, boosts the\n"
    "camera clocks and restarts nvargus-daemon (run as root, at boot).\n"
    "  --dry-run    print the bring-up plan for this machine, say which steps\n"
    "               would fail, and run nothing\n"
    "  -h, --help   print this help\n"
    "  --version    print the version\n"
    "Set KOVA_DAEMON_DEBUG=1 for a timestamped log on standard error.\n"
    "\n"
    "Exit status: 0 done; 2 a usage error.\n";

const int kUsageStatus = 2;

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1) {
            // As GNU tools do: --help and --version win wherever they stand.
            for (int i = 1; i < argc; ++i) {
                const std::string option = argv[i];
                if (option == "-h" || option == "--help") {
                    std::cout << kHelp;
                    return 0;
                }
                if (option == "--version") {
                    std::cout << "driver_loader " << kVersion << "\n";
                    return 0;
                }
            }
            if (argc == 2 && std::string(argv[1]) == "--dry-run") {
                printBringUpPlan(std::cout);
                return 0;
            }
            // Anything else must never fall through to reloading every driver.
            const char* unexpected = std::string(argv[1]) == "--dry-run" ? argv[2] : argv[1];
            std::cerr << "driver_loader: unexpected argument '" << unexpected << "' (see 'driver_loader --help')\n";
            return kUsageStatus;
        }

        // Fix the switch before anything else can look at it.
        Debug::debugEnabled();
        Debug::debugPrint("[KOVA-T Driver] Version %s\n", kVersion);
        MainProcess process;
    } catch (...) {
        // Only allocation can throw here; boot must not see a crash for it.
        Debug::debugPrint("[KOVA-T Daemon] Driver reload aborted by an internal error\n");
    }
    return 0;
}
