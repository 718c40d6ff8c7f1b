// imu_daemon's command line: --help and --version are answered without
// starting anything, and so is --free-socket-path alone (for
// imu_daemon.socket); every other argument is ignored.
#pragma once

#include <optional>

namespace command_line {

// The exit status when the command line asked for help or the version (both
// printed on standard output), or nothing when the daemon is to start.
// Arguments it does not know are named once on standard error and ignored.
std::optional<int> answer(int argc, const char* const* argv);

}  // namespace command_line
