/*
 * Decides from the arguments alone whether the process ends at once with an exit status or goes on
 * to start the daemon. Help and version are tried first, then the request to free the socket path;
 * whatever is left only earns warnings.
 */
#include "imu_daemon/command_line.h"

#include <iostream>
#include <string>

#include "common/command_line.h"
#include "common/imu_names.h"
#include "imu_daemon/console.h"
#include "imu_daemon/socket_setup.h"

namespace command_line {
namespace {

constexpr char kFreeSocketPath[] = "--free-socket-path";

// Paths held in constants are joined in, so the text follows them; the lock path and the option
// names are spelled out here and must be changed by hand.
std::string help() {
    return std::string("Usage: imu_daemon [--help | --version | --free-socket-path]\n"
                       "\n"
                       "Configures every IMU under ") + kova::kClassDirectory + ", then serves\n"
           "one-line commands on " + kova::kSocketPath + " until it is stopped; IMUs\n"
           "that appear later are configured as they appear. Run by imu_daemon.service\n"
           "as its own account, on the socket of imu_daemon.socket: systemctl start\n"
           "imu_daemon. Send commands with imu_ctl (see 'imu_ctl --help').\n"
           "  -h, --help          print this help\n"
           "  --version           print the version\n"
           "  --free-socket-path  move a directory at " + kova::kSocketPath + " aside, as\n"
           "                      the daemon does before it binds the path, and exit\n"
           "                      (imu_daemon.socket runs it before it binds the path)\n"
           "Any other argument is ignored.\n"
           "\n"
           "Exit status: 0 for --help and --version, and after SIGTERM (the commands\n"
           "already received are answered first); 1 when it cannot serve (another\n"
           "imu_daemon holds /run/imu_daemon/lock, or the socket cannot be set up).\n"
           "--free-socket-path: 0 when no directory is left at the path, else 1.\n";
}

}  // namespace

// The temporary string from help() lives until the call that takes its c_str() has returned, so
// that pointer must not be kept longer.
std::optional<int> answer(int argc, const char* const* argv) {
    // Answered before the lock, a device or the socket is touched.
    if (kova::answerHelpOrVersion(argc, argv, "imu_daemon", help().c_str(), std::cout)) return 0;
    // Matches only as the sole argument: "--free-socket-path x" has argc 3, so both words are
    // warned about below and the daemon starts.
    if (argc == 2 && std::string(argv[1]) == kFreeSocketPath) return socket_setup::freePath(kova::kSocketPath) ? 0 : 1;
    // The daemon has always started whatever its command line held; a unit
    // or script that passes something keeps working, told so once.
    for (int i = 1; i < argc; ++i) {
        console::err(kova::Priority::Warning,
                     std::string("imu_daemon: ignoring argument '") + argv[i] + "' (see 'imu_daemon --help')");
    }
    // Empty rather than 0, since 0 is itself an exit status and would end the process.
    return std::nullopt;
}

}  // namespace command_line
