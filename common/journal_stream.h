// Lines that reach the journal carry their syslog priority.
//
// Under systemd a service's standard output and error are usually a stream
// to journald, which reads a leading "<N>" on each line as the line's
// priority and strips it. systemd names that stream in JOURNAL_STREAM as
// "<device>:<inode>"; a stream that matches it is the journal, and only then
// is the prefix written: on a terminal, a pipe or a file (including a
// service whose output was redirected elsewhere) the lines stay as they are.
#pragma once

#include <string>

namespace kova {

// The syslog priorities the programs use, as sd-daemon.h numbers them.
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// True when `fd` is the stream that JOURNAL_STREAM names.
bool isJournalStream(int fd);

// "<N>" for `priority` when `journal`, else "".
std::string priorityPrefix(Priority priority, bool journal);

// `text` with `prefix` before each of its lines: at its start when
// `atLineStart` (else its first part ends a line begun earlier, and is kept
// as it is), and after each '\n' that more text follows. journald reads each
// line on its own, so every line of a message needs the prefix. A line that
// shows nothing (empty, or only blanks: space, tab, CR, VT, FF) is left out
// with its line end, since the journal would make an empty entry of it; a
// last line without its line end is kept, as what follows may fill it. An
// empty `prefix` (a stream that is not the journal) returns `text` unchanged.
std::string prefixLines(const std::string& text, const std::string& prefix, bool atLineStart = true);

}  // namespace kova
