/*
 * Keeps the record of a run so that a later command can show it. save() turns a Report into lines
 * of escaped fields and replaces the file in one rename; load() checks the file's place, type and
 * owner, then parses those lines back. The key words and the field order are a contract between
 * serialise() and load(), so a change to one needs the other. Counts, verdict and summary text are
 * not stored but worked out from the steps each time, by the same functions for the table and the
 * JSON.
 */
#include "driver_loader/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sstream>

#include "board_facts.h"
#include "common/json_text.h"
#include "common/terminal_text.h"
#include "common/unique_fd.h"
#include "driver_loader/judgement.h"
#include "driver_loader/runDirectory.h"

namespace report {
namespace {

// The saved form: a header line, then one record a line, fields separated
// by tabs and escaped so that neither a tab nor a line end can occur in them.
const char kHeader[] = "kova-t-last-run 1";

// The reason that save() and load() both give for an empty path, which is what reportPath()
// returns when there is no run directory.
std::string noPlace() { return std::string("no place for a report (") + runDirectory::kNoPlace + ")"; }
// What --last reads at most: a report is a few kilobytes (at most 5 lines
// of output of 200 characters per step, escaped).
constexpr size_t kLargestReport = 1 << 20;

// The backslash is escaped too, or unescape() could not tell a literal "\t" in a command from a
// tab. A tab becomes the two characters \t, the byte 0x1b becomes \x1b.
std::string escape(const std::string& text) {
    std::string out;
    // unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the test
    // for < 0x20, and UTF-8 text would be spelled out as hex.
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reverses escape(). Damaged input is not refused: a lone backslash at the end stays, and an
// unknown escape gives the character after it.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 't') {
            out += '\t';
        } else if (next == 'n') {
            out += '\n';
        } else if (next == 'x' && i + 2 < text.size()) {
            // For "\x1b" i stands on the x, the two digits after it are read as base 16 and give
            // 27; the skip of 2 leaves i on the last digit for the loop to step over.
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            // Also the regular path for an escaped backslash, where `next` is itself a backslash.
            out += next;
        }
    }
    return out;
}

// Cuts at the tabs first and unescapes afterwards, so that a tab inside a field is not taken for a
// separator. Empty fields are kept, which lets a step with an empty note still have its eight
// fields. The result has at least one element, even for an empty line, so load() may use fields[0]
// unchecked.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

std::string serialise(const Report& report) {
    std::ostringstream out;
    out << kHeader << "\n"
        << "version\t" << escape(report.version) << "\n"
        << "started\t" << report.startedAt << "\n"
        << "uid\t" << report.uid << "\n"
        << "finished\t" << (report.finished ? 1 : 0) << "\n"
        << "total_us\t" << report.totalMicros << "\n";
    // Written only when set; for load() a missing line means that nothing stopped the run. The
    // lists below likewise write one line per name, and none when empty.
    if (!report.stoppedBy.empty()) out << "stopped\t" << escape(report.stoppedBy) << "\n";
    for (const std::string& name : report.putBack) out << "put_back\t" << escape(name) << "\n";
    for (const std::string& name : report.notPutBack) out << "not_put_back\t" << escape(name) << "\n";
    for (const std::string& name : report.timersStarted) out << "timer_started\t" << escape(name) << "\n";
    for (const std::string& name : report.timersNotStarted) out << "timer_not_started\t" << escape(name) << "\n";
    for (const std::string& name : report.modulesOut) out << "module_out\t" << escape(name) << "\n";
    for (const StepRecord& step : report.steps) {
        // Eight fields with the key, in the order in which load() picks them by index.
        out << "step\t" << escape(step.kind) << "\t" << escape(step.label) << "\t" << escape(step.result) << "\t"
            << escape(step.status) << "\t" << step.micros << "\t" << escape(step.ran) << "\t" << escape(step.note)
            << "\n";
        // Output lines carry no step number: they belong to the step line before them, so they
        // must follow it directly.
        for (const std::string& line : step.output) out << "out\t" << escape(line) << "\n";
    }
    return out.str();
}

// Text that is no number gives 0, and a value out of range is clamped, so a damaged line does not
// make the load fail.
int64_t number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A step still marked as running in a report was begun but has no recorded end, so it counts as a
// failure. One ended by a stop does not; failed() covers that through stoppedBy.
bool isFailure(const StepRecord& step) {
    return step.result == judgement::kFailed || step.result == judgement::kRunning;
}

std::string seconds(int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(micros) / 1e6);
    return text;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

void jsonArray(std::ostream& out, const std::vector<std::string>& texts) {
    out << "[";
    for (size_t i = 0; i < texts.size(); ++i) out << (i ? ", " : "") << kova::jsonString(texts[i]);
    out << "]";
}

// A negative time marks a step without a duration, for instance one that was skipped; 1500 gives
// "1.5 ms".
std::string milliseconds(int64_t micros) {
    if (micros < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1e3);
    return text;
}

// What a run that did not finish left out, and what to do, ending in ", ";
// "" when no module was out.
std::string leftOut(const Report& report) {
    if (report.modulesOut.empty()) return "";
    std::string text = "modules it removed and did not insert again: " + joined(report.modulesOut);
    bool imu = false;
    for (const std::string& name : report.modulesOut) {
        // Compared by name with the board's IMU modules, because a missing IMU module has the
        // wider effect told below, while a missing camera module does not.
        for (const board::Module& module : board::kImuModules) imu = imu || name == module.name;
    }
    if (imu) text += " (until the IMU modules are back, every IMU command is answered ERR)";
    return text + "; run the bring-up again to load them (systemctl restart kova_t_daemon), ";
}

}  // namespace

// The count is tested before getline, so reading ends as soon as kOutputLines lines are held.
// Empty lines count as lines.
std::vector<std::string> firstLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; lines.size() < kOutputLines && std::getline(in, line);) {
        // The dots come on top of the limit: with a limit of 200, a line of 250 becomes 203 long.
        if (line.size() > kOutputLineLength) line = line.substr(0, kOutputLineLength) + "...";
        lines.push_back(line);
    }
    return lines;
}

int stepsRun(const Report& report) {
    int count = 0;
    for (const StepRecord& step : report.steps) {
        // A running step has no duration yet, so it is recognised by its result; skipped steps
        // have neither and are not counted.
        if (step.micros >= 0 || step.result == judgement::kRunning) ++count;
    }
    return count;
}

int stepsFailed(const Report& report) {
    int count = 0;
    for (const StepRecord& step : report.steps) count += isFailure(step) ? 1 : 0;
    return count;
}

// Any one of the three is enough: a stopped run counts as failed even if no step did.
bool failed(const Report& report) {
    return !report.finished || !report.stoppedBy.empty() || stepsFailed(report) > 0;
}

// Builds one sentence from up to four parts: who stopped the run, where it broke off, how many
// steps ran and failed, and a remark if it was not root. The first two end in a separator because
// the counts always follow.
std::string summary(const Report& report) {
    std::string text;
    const int run = stepsRun(report), failures = stepsFailed(report);
    if (!report.stoppedBy.empty()) {
        text = stopText(report) + "; ";
        for (size_t i = 0; i < report.steps.size(); ++i) {
            if (report.steps[i].result == judgement::kStopped) {
                // Counted from 1, to match the numbers in the table and the JSON.
                text += "ended step " + std::to_string(i + 1) + " (" + report.steps[i].label + "); ";
            }
        }
    }
    if (!report.finished) {
        text += "did not finish: ";
        for (size_t i = 0; i < report.steps.size(); ++i) {
            if (report.steps[i].result == judgement::kRunning) {
                text += "ended in step " + std::to_string(i + 1) + " (" + report.steps[i].label + "), ";
            }
        }
        text += leftOut(report);
    }
    // Reads, for example, "1 step in 0.4 s, none failed" or "12 steps in 3.2 s, 2 failed: ".
    text += std::to_string(run) + (run == 1 ? " step in " : " steps in ") + seconds(report.totalMicros) + ", ";
    if (failures == 0) {
        text += "none failed";
    } else {
        text += std::to_string(failures) + " failed: ";
        // The first few by name; the report has them all.
        const int named = 3;
        // Counts the names already written. With 5 failures, three are named and the fourth pass
        // ends the list with ", and 2 more".
        int listed = 0;
        for (const StepRecord& step : report.steps) {
            if (!isFailure(step)) continue;
            if (listed == named) {
                text += ", and " + std::to_string(failures - named) + " more";
                break;
            }
            // The most telling reason that exists: still running, else the exit status, else the
            // note. If all are empty, the label stands without brackets.
            const std::string why = step.result == judgement::kRunning ? "running"
                                    : !step.status.empty()             ? step.status
                                                                       : step.note;
            text += (listed > 0 ? ", " : "") + step.label + (why.empty() ? "" : " (" + why + ")");
            ++listed;
        }
    }
    // The uid is the one recorded for the run, not that of the user who reads the report.
    if (report.uid != 0) {
        text += "; not root (uid " + std::to_string(report.uid) + "): module, clock and timer steps will fail";
    }
    return text;
}

// Expects stoppedBy to be set; summary() calls it only then.
std::string stopText(const Report& report) {
    const std::vector<std::string>& putBack = report.putBack;
    const std::vector<std::string>& notPutBack = report.notPutBack;
    std::string text = "stopped by " + report.stoppedBy;
    if (putBack.empty() && notPutBack.empty()) text += ", no module was out";
    if (!putBack.empty()) text += ", modules put back: " + joined(putBack);
    if (!notPutBack.empty()) {
        // The word "modules" is needed only if no "put back" part came before it: ", modules NOT
        // put back: a" alone, but ", modules put back: a; NOT put back: b" for both.
        text += std::string(putBack.empty() ? ", modules" : ";") + " NOT put back: " + joined(notPutBack);
    }
    if (!report.timersStarted.empty()) text += ", IMU timers started again: " + joined(report.timersStarted);
    if (!report.timersNotStarted.empty()) text += "; IMU timers NOT started again: " + joined(report.timersNotStarted);
    return text;
}

// An empty result means there is no place for a report; save() and load() both accept it and say
// so.
std::string reportPath(const std::string& root) {
    const std::string directory = runDirectory::path(root);
    return directory.empty() ? std::string() : directory + "/last-run";
}

// On false `why` holds the reason. Being noexcept, it lets a run go on without its report rather
// than end because of it.
bool save(const Report& report, const std::string& path, std::string& why) noexcept {
    try {
        const size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos || slash + 1 == path.size()) {
            why = path.empty() ? noPlace() : path + " names no file";
            return false;
        }
        const std::string directory = path.substr(0, slash), name = path.substr(slash + 1);
        // The temporary file lies in the same directory because a rename replaces a file in one
        // step only within one file system.
        const std::string temporary = name + ".new", temporaryPath = path + ".new";
        // The calls below go through this descriptor, not the path, so they stay in the directory
        // that was opened even if the path comes to lead elsewhere.
        const kova::UniqueFd dir = runDirectory::open(directory, runDirectory::Use::Write, why);
        if (!dir) return false;
        // A report that can no longer be kept current goes, so that --last
        // never shows an earlier state of a run as the last one.
        auto fail = [&](const std::string& reason) {
            // The caller's message, with its strerror(errno), is complete before this runs, so
            // these calls cannot change the error it names.
            unlinkat(dir.get(), temporary.c_str(), 0);
            unlinkat(dir.get(), name.c_str(), 0);
            why = reason;
            return false;
        };

        unlinkat(dir.get(), temporary.c_str(), 0);  // left by a run that was killed while saving
        // O_EXCL makes sure the file is newly created here, with mode 0600 from the start, and not
        // one that appeared after the unlink. load() expects a private file.
        kova::UniqueFd file(openat(dir.get(), temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return fail(temporaryPath + ": " + std::strerror(errno));
        const std::string content = serialise(report);
        size_t written = 0;
        // write() may take only part of the data, so each pass goes on from what has been written;
        // a call interrupted by a signal is simply repeated.
        while (written < content.size()) {
            const ssize_t n = write(file.get(), content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(temporaryPath + ": " + std::strerror(errno));
            // Without this a write that takes nothing would repeat forever.
            if (n == 0) return fail(temporaryPath + ": nothing written");
            written += static_cast<size_t>(n);
        }
        // Closed by hand because some file systems report a write error only at close; release()
        // gives the descriptor up, so that it is not closed twice.
        if (close(file.release()) != 0) return fail(temporaryPath + ": " + std::strerror(errno));
        // Only a completely written file gets the final name, so a reader finds either the earlier
        // report or the new one, not half of one.
        if (renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
            return fail(path + ": " + std::strerror(errno));
        }
        return true;
    } catch (...) {
        // An exception must not leave a noexcept function, or the whole process would be
        // terminated.
        why = "out of memory";
        return false;
    }
}

// Missing means there is no report yet, Unreadable that something is there but is refused.
// `report` is left as it was unless the header line is accepted.
LoadResult load(const std::string& path, Report& report, std::string& why) {
    if (path.empty()) {
        why = noPlace();
        return LoadResult::Missing;
    }
    const size_t slash = path.rfind('/');
    const std::string directory = path.substr(0, slash), name = path.substr(slash + 1);
    // As the writer opens them: the directory and the file are this user's
    // own and private, and neither is a symbolic link; anything else may
    // have been put there by another account.
    const kova::UniqueFd dir = runDirectory::open(directory, runDirectory::Use::Read, why);
    if (!dir) {
        struct stat info {};
        // Tells a directory that does not exist, as before the first run, from one that open()
        // refused; for the latter the reason from open() stands.
        if (lstat(directory.c_str(), &info) != 0 && errno == ENOENT) {
            why = path + ": " + std::strerror(ENOENT);
            return LoadResult::Missing;
        }
        return LoadResult::Unreadable;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. What is not a regular file is turned away right
    // after.
    const kova::UniqueFd fd(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // Saved at once, since building the text below may change errno.
        const int error = errno;
        why = error == ELOOP ? path + " is a symbolic link" : path + ": " + std::strerror(error);
        return error == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        return LoadResult::Unreadable;
    }
    // Checked on the open descriptor, so the answer holds for the very file that is read next.
    if (!runDirectory::ownedAndPrivate(fd.get(), path, why)) return LoadResult::Unreadable;

    // A report is a few kilobytes: one past the cap is enough to know that
    // a file is none.
    std::string content;
    char buffer[65536];
    // Reads on until the end or until the cap is passed, so at most 1 MiB plus one buffer of 64
    // KiB is held, whatever the file's size.
    while (content.size() <= kLargestReport) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            return LoadResult::Unreadable;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    if (content.size() > kLargestReport) {
        why = path + " is larger than 1 MiB, more than any report; not read";
        return LoadResult::Unreadable;
    }

    std::istringstream in(content);
    std::string line;
    // The whole line must match, its number included, so a file with another format number is
    // refused rather than half understood.
    if (!std::getline(in, line) || line != kHeader) {
        why = path + ": not a report this driver_loader can read";
        return LoadResult::Unreadable;
    }
    // Drops whatever the caller's object held, or the lists would grow with every load.
    report = Report();
    while (std::getline(in, line)) {
        // A line with an unknown key or too few fields is passed over, and extra fields are
        // ignored, so an added key or trailing field does not stop this parser.
        const std::vector<std::string> fields = split(line);
        const std::string& key = fields[0];
        if (key == "version" && fields.size() >= 2) {
            report.version = fields[1];
        } else if (key == "started" && fields.size() >= 2) {
            report.startedAt = number(fields[1]);
        } else if (key == "uid" && fields.size() >= 2) {
            report.uid = static_cast<uint32_t>(number(fields[1]));
        } else if (key == "finished" && fields.size() >= 2) {
            report.finished = fields[1] == "1";
        } else if (key == "total_us" && fields.size() >= 2) {
            report.totalMicros = number(fields[1]);
        } else if (key == "stopped" && fields.size() >= 2) {
            report.stoppedBy = fields[1];
        } else if (key == "put_back" && fields.size() >= 2) {
            report.putBack.push_back(fields[1]);
        } else if (key == "not_put_back" && fields.size() >= 2) {
            report.notPutBack.push_back(fields[1]);
        } else if (key == "timer_started" && fields.size() >= 2) {
            report.timersStarted.push_back(fields[1]);
        } else if (key == "timer_not_started" && fields.size() >= 2) {
            report.timersNotStarted.push_back(fields[1]);
        } else if (key == "module_out" && fields.size() >= 2) {
            report.modulesOut.push_back(fields[1]);
        } else if (key == "step" && fields.size() >= 8) {
            StepRecord step;
            step.kind = fields[1];
            step.label = fields[2];
            step.result = fields[3];
            step.status = fields[4];
            step.micros = number(fields[5]);
            step.ran = fields[6];
            step.note = fields[7];
            report.steps.push_back(step);
        } else if (key == "out" && fields.size() >= 2 && !report.steps.empty()) {
            // Goes to the latest step; an output line before any step is dropped by the condition
            // above, as back() needs a non-empty list.
            report.steps.back().output.push_back(fields[1]);
        }
    }
    return LoadResult::Loaded;
}

// Texts from the report pass through escapeForTerminal() here, because unescape() has brought back
// the control bytes that the file had spelled out.
void printTable(std::ostream& out, const Report& report) {
    const std::time_t started = static_cast<std::time_t>(report.startedAt);
    std::tm local{};
    // Stays "?" if the time cannot be converted.
    char stamp[64] = "?";
    if (localtime_r(&started, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    out << "Last bring-up: " << stamp << " (local time), driver_loader " << kova::escapeForTerminal(report.version)
        << (report.uid == 0 ? ", as root" : ", as uid " + std::to_string(report.uid))
        << (report.finished ? "" : ", did not finish")
        << (report.stoppedBy.empty() ? "" : ", stopped by " + kova::escapeForTerminal(report.stoppedBy)) << "\n";
    // snprintf cuts a row that would not fit. The command and the note can be long, so they are
    // streamed after it instead.
    char row[160];
    // The widths must be the same as in the row format below, or the columns no longer line up.
    std::snprintf(row, sizeof row, "%3s  %-10s  %-9s  %10s  %-13s  %s\n", "#", "result", "status", "time", "kind",
                  "step");
    out << row;
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const StepRecord& step = report.steps[i];
        // Only the display is in capitals; the stored result and the JSON keep the plain word.
        const std::string result = step.result == judgement::kFailed ? "FAILED" : step.result;
        std::snprintf(row, sizeof row, "%3zu  %-10s  %-9s  %10s  %-13s  ", i + 1, kova::escapeForTerminal(result).c_str(),
                      kova::escapeForTerminal(step.status).c_str(), milliseconds(step.micros).c_str(), kova::escapeForTerminal(step.kind).c_str());
        out << row << kova::escapeForTerminal(step.ran);
        if (!step.note.empty()) out << " (" << kova::escapeForTerminal(step.note) << ")";
        out << "\n";
        for (const std::string& line : step.output) out << "       | " << kova::escapeForTerminal(line) << "\n";
    }
    out << "Summary: " << kova::escapeForTerminal(summary(report)) << "\n";
}

// Writes a single object on one line. Unlike the table it gives both the label and the full
// command, and the results as stored.
void printJson(std::ostream& out, const Report& report) {
    out << "{\"version\": " << kova::jsonString(report.version) << ", \"started_at\": " << report.startedAt
        << ", \"uid\": " << report.uid << ", \"finished\": " << (report.finished ? "true" : "false")
        << ", \"stopped_by\": " << (report.stoppedBy.empty() ? "null" : kova::jsonString(report.stoppedBy))
        << ", \"put_back\": ";
    jsonArray(out, report.putBack);
    out << ", \"not_put_back\": ";
    jsonArray(out, report.notPutBack);
    out << ", \"timers_started_again\": ";
    jsonArray(out, report.timersStarted);
    out << ", \"timers_not_started_again\": ";
    jsonArray(out, report.timersNotStarted);
    out << ", \"modules_out\": ";
    jsonArray(out, report.modulesOut);
    // "failed" can be true while "steps_failed" is 0, namely for a run that was stopped or did not
    // finish.
    out << ", \"total_us\": " << report.totalMicros << ", \"steps_run\": " << stepsRun(report)
        << ", \"steps_failed\": " << stepsFailed(report) << ", \"failed\": " << (failed(report) ? "true" : "false")
        << ", \"summary\": " << kova::jsonString(summary(report)) << ", \"steps\": [";
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const StepRecord& step = report.steps[i];
        out << (i ? ", " : "") << "{\"number\": " << i + 1 << ", \"kind\": " << kova::jsonString(step.kind)
            << ", \"label\": " << kova::jsonString(step.label) << ", \"ran\": " << kova::jsonString(step.ran)
            << ", \"result\": " << kova::jsonString(step.result) << ", \"status\": " << kova::jsonString(step.status)
            << ", \"duration_us\": ";
        // null keeps a step without a duration apart from one that took 0 microseconds.
        if (step.micros < 0) {
            out << "null";
        } else {
            out << step.micros;
        }
        out << ", \"note\": " << kova::jsonString(step.note) << ", \"output\": ";
        jsonArray(out, step.output);
        out << "}";
    }
    out << "]}\n";
}

}  // namespace report
