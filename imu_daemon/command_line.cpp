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
           "one-line commands on " + kova::kSocketPath + " until it is stopped; IMUs\n"
           "that appear later are configured as they appear. Run by imu_daemon.service\n"
           "as root, on the socket of imu_daemon.socket: systemctl start imu_daemon.\n"
           "Send commands with imu_ctl (see 'imu_ctl --help').\n"
           "  -h, --help   print this help\n"
           "  --version    print the version\n"
           "Any other argument is ignored.\n"
           "\n"
           "Exit status: 0 for --help and --version, and after SIGTERM (the commands\n"
           "already received are answered first); 1 when it cannot serve (another\n"
           "imu_daemon holds /run/imu_daemon/lock, or the socket cannot be set up).\n";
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
