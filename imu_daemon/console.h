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
// A count that no later line carries is reported by itself: by the daemon's
// look at its devices, twice a second, and by main as the daemon ends.
//
// Each line carries a syslog priority. Whether a stream is the journal
// (common/journal_stream.h) is decided once, when it is first written to;
// there every line begins with its priority as "<N>" and a blank one is
// left out, anywhere else the bytes are exactly the line. Which priority a line gets is the rule in
// doc/deployment.md.
#pragma once

#include <chrono>
#include <string>

#include "common/journal_stream.h"

namespace console {

// How long the daemon's end waits for a stalled reader to make room for the
// counts still pending, before it ends without them.
constexpr std::chrono::milliseconds kLastReportWait{1000};

// Writes `line` and a line end to standard output (out) or standard error
// (err) in a single write, or drops it if that write would block.
void out(kova::Priority priority, const std::string& line);
void err(kova::Priority priority, const std::string& line);
// A line for the journal alone: written as err writes it when standard
// error is the journal, and nowhere otherwise, so that what the daemon
// prints elsewhere stays as it is.
void journalOnly(kova::Priority priority, const std::string& line);
// Writes each stream's count of dropped lines, if it has one, in a write
// that does not block; a stream with no room keeps its count pending. Given
// `roomWait`, it waits that long at most for room first (the daemon's end,
// after which nothing would carry the counts); the streams' other lines wait
// behind it meanwhile.
void reportDropped(std::chrono::milliseconds roomWait = std::chrono::milliseconds(0));
// The failure of system call `call` on standard error, as perror prints it:
// "<call>: <the error's text>", for the current errno; an error.
void failed(const char* call);

}  // namespace console
