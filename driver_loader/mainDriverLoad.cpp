// driver_loader: reloads the camera and IMU drivers at boot, then exits 0.
#include "debug.h"
#include "mainProcessDriverLoad.h"

namespace {
const char kVersion[] = "v0.2.0";
}

int main() {
    // Fix the switch before anything else can look at it.
    Debug::debugEnabled();
    Debug::debugPrint("[KOVA-T Driver] Version %s\n", kVersion);
    try {
        MainProcess process;
    } catch (...) {
        // Only allocation can throw here; boot must not see a crash for it.
        Debug::debugPrint("[KOVA-T Daemon] Driver reload aborted by an internal error\n");
    }
    return 0;
}
