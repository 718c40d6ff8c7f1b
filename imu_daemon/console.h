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
//
// Each line carries a syslog priority. Whether a stream is the journal
// (common/journal_stream.h) is decided once, when it is first written to;
// there every line begins with its priority as "<N>" and a blank one is
// left out, anywhere else the bytes are exactly the line. Which priority a line gets is the rule in
// doc/deployment.md.
#pragma once

#include <string>

#include "common/journal_stream.h"

namespace console {

// Writes `line` and a line end to standard output (out) or standard error
// (err) in a single write, or drops it if that write would block.
void out(kova::Priority priority, const std::string& line);
void err(kova::Priority priority, const std::string& line);
// A line for the journal alone: written as err writes it when standard
// error is the journal, and nowhere otherwise, so that what the daemon
// prints elsewhere stays as it is.
void journalOnly(kova::Priority priority, const std::string& line);
// The failure of system call `call` on standard error, as perror prints it:
// "<call>: <the error's text>", for the current errno; an error.
void failed(const char* call);

}  // namespace console
