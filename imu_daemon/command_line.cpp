#include "imu_daemon/command_line.h"

#include <iostream>

#include "common/command_line.h"
#include "common/imu_names.h"
#include "imu_daemon/console.h"

namespace command_line {
namespace {

std::string help() {
    return std::string("Usage: imu_daemon [--help | --version]\n"
                       "\n"
                       "Configures every IMU under ") + kova::kClassDirectory + ", then serves\n"
           "one-line commands on " + kova::kSocketPath + " until it is stopped. Run by\n"
           "imu_daemon.service as root: systemctl start imu_daemon. Send commands\n"
           "with imu_ctl (see 'imu_ctl --help').\n"
           "  -h, --help   print this help\n"
           "  --version    print the version\n"
           "Any other argument is ignored.\n"
           "\n"
           "Exit status: 0 for --help and --version; while it serves, the daemon does\n"
           "not end by itself; 1 when it cannot serve (another imu_daemon holds\n"
           "/run/imu_daemon/lock, or the socket cannot be set up).\n";
}

}  // namespace

std::optional<int> answer(int argc, const char* const* argv) {
    // Answered before the lock, a device or the socket is touched.
    if (kova::answerHelpOrVersion(argc, argv, "imu_daemon", help().c_str(), std::cout)) return 0;
    // The daemon has always started whatever its command line held; a unit
    // or script that passes something keeps working, told so once.
    for (int i = 1; i < argc; ++i) {
        console::err(kova::Priority::Warning,
                     std::string("imu_daemon: ignoring argument '") + argv[i] + "' (see 'imu_daemon --help')");
    }
    return std::nullopt;
}

}  // namespace command_line
