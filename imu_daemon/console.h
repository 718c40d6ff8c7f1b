// The daemon's console lines (standard output and standard error): every
// line the daemon prints goes through here, written so that no reply ever
// waits on whoever reads them.
//
// Under a service manager both streams go to the journal, whose reader can
// stall; a blocking write would then hold the connection thread, and every
// other thread that logs would queue behind it. A line that cannot be
// written at once is dropped and counted instead, and once writing succeeds
// again the stream first gets one line saying how many were dropped:
//   imu_daemon: N log lines dropped
#pragma once

#include <string>

namespace console {

// Writes `line` and a line end to standard output (out) or standard error
// (err) in a single write, or drops it if that write would block.
void out(const std::string& line);
void err(const std::string& line);
// The failure of system call `call` on standard error, as perror prints it:
// "<call>: <the error's text>", for the current errno.
void failed(const char* call);

}  // namespace console
