// driver_loader: reloads the camera and IMU drivers at boot, then exits 0.
#include <cstring>
#include <iostream>

#include "driver_loader/debug.h"
#include "driver_loader/dryRun.h"
#include "driver_loader/mainProcessDriverLoad.h"

namespace {

const char kVersion[] = "v0.2.0";

const char kUsage[] =
    "Usage: driver_loader [--dry-run | --version | --help]\n"
    "\n"
    "Without arguments, reloads the KOVA-T camera and IMU drivers, boosts the\n"
    "camera clocks and restarts nvargus-daemon (run as root, at boot).\n"
    "  --dry-run  print the bring-up plan for this machine and run nothing\n"
    "  --version  print the version\n"
    "  --help     print this help\n"
    "Set KOVA_DAEMON_DEBUG=1 for a timestamped log on standard error.\n";

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1) {
            // An unknown flag must never fall through to reloading every driver.
            const char* option = argv[1];
            if (argc == 2 && std::strcmp(option, "--dry-run") == 0) {
                printBringUpPlan(std::cout);
                return 0;
            }
            if (argc == 2 && std::strcmp(option, "--version") == 0) {
                std::cout << "driver_loader " << kVersion << "\n";
                return 0;
            }
            if (argc == 2 && std::strcmp(option, "--help") == 0) {
                std::cout << kUsage;
                return 0;
            }
            std::cerr << "driver_loader: unexpected argument '" << (argc == 2 ? option : argv[2])
                      << "'\n" << kUsage;
            return 2;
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
