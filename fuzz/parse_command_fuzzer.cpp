// Feeds arbitrary request text to the daemon's command parser.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imu_daemon/IMU_Daemon.h"

namespace {

const char* name(int32_t type) {
    switch (type) {
        case BMIFREQ: return "bmifreq";
        case STARTUP: return "startup";
        case CONTROL: return "control";
        default: return "timer";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server hands the parser at most 255 bytes.
    if (size > 255) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Command parsed = IMU_Daemon::parse_command(text);

    if (parsed.type < BMIFREQ || parsed.type > INVALID) std::abort();
    if (parsed.device < 0 || parsed.value < 0) std::abort();
    if (parsed.type == INVALID) return 0;

    // A recognised command survives being written out again and re-read.
    const std::string written = std::string("set ") + name(parsed.type) + " " + std::to_string(parsed.device) +
                                " " + std::to_string(parsed.value);
    const Command again = IMU_Daemon::parse_command(written);
    if (again.type != parsed.type || again.device != parsed.device || again.value != parsed.value) {
        std::abort();
    }
    // Its value run on into a number or a word is no command at all.
    for (const char* after : {"e3", ".5", ",5", "x", "_"}) {
        if (IMU_Daemon::parse_command(written + after).type != INVALID) std::abort();
    }
    return 0;
}
