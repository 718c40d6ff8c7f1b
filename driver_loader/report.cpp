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

#include "common/json_text.h"
#include "common/terminal_text.h"
#include "common/unique_fd.h"
#include "driver_loader/judgement.h"

namespace report {
namespace {

// The saved form: a header line, then one record a line, fields separated
// by tabs and escaped so that neither a tab nor a line end can occur in them.
const char kHeader[] = "kova-t-last-run 1";

std::string escape(const std::string& text) {
    std::string out;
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
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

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
    for (const StepRecord& step : report.steps) {
        out << "step\t" << escape(step.kind) << "\t" << escape(step.label) << "\t" << escape(step.result) << "\t"
            << escape(step.status) << "\t" << step.micros << "\t" << escape(step.ran) << "\t" << escape(step.note)
            << "\n";
        for (const std::string& line : step.output) out << "out\t" << escape(line) << "\n";
    }
    return out.str();
}

int64_t number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

bool isFailure(const StepRecord& step) {
    return step.result == judgement::kFailed || step.result == judgement::kRunning;
}

std::string seconds(int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(micros) / 1e6);
    return text;
}

std::string milliseconds(int64_t micros) {
    if (micros < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1e3);
    return text;
}

}  // namespace

std::vector<std::string> firstLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; lines.size() < kOutputLines && std::getline(in, line);) {
        if (line.size() > kOutputLineLength) line = line.substr(0, kOutputLineLength) + "...";
        lines.push_back(line);
    }
    return lines;
}

int stepsRun(const Report& report) {
    int count = 0;
    for (const StepRecord& step : report.steps) {
        if (step.micros >= 0 || step.result == judgement::kRunning) ++count;
    }
    return count;
}

int stepsFailed(const Report& report) {
    int count = 0;
    for (const StepRecord& step : report.steps) count += isFailure(step) ? 1 : 0;
    return count;
}

bool failed(const Report& report) { return !report.finished || stepsFailed(report) > 0; }

std::string summary(const Report& report) {
    std::string text;
    const int run = stepsRun(report), failures = stepsFailed(report);
    if (!report.finished) {
        text = "did not finish: ";
        for (size_t i = 0; i < report.steps.size(); ++i) {
            if (report.steps[i].result == judgement::kRunning) {
                text += "ended in step " + std::to_string(i + 1) + " (" + report.steps[i].label + "), ";
            }
        }
    }
    text += std::to_string(run) + (run == 1 ? " step in " : " steps in ") + seconds(report.totalMicros) + ", ";
    if (failures == 0) {
        text += "none failed";
    } else {
        text += std::to_string(failures) + " failed: ";
        // The first few by name; the report has them all.
        const int named = 3;
        int listed = 0;
        for (const StepRecord& step : report.steps) {
            if (!isFailure(step)) continue;
            if (listed == named) {
                text += ", and " + std::to_string(failures - named) + " more";
                break;
            }
            const std::string why = step.result == judgement::kRunning ? "running"
                                    : !step.status.empty()             ? step.status
                                                                       : step.note;
            text += (listed > 0 ? ", " : "") + step.label + (why.empty() ? "" : " (" + why + ")");
            ++listed;
        }
    }
    if (report.uid != 0) {
        text += "; not root (uid " + std::to_string(report.uid) + "): module, clock and timer steps will fail";
    }
    return text;
}

std::string reportPath(const std::string& root) {
    if (!root.empty() || geteuid() == 0) return root + "/run/kova-t/last-run";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::string();
    return std::string(runtime) + "/kova-t/last-run";
}

bool save(const Report& report, const std::string& path) noexcept {
    try {
        const size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos || slash + 1 == path.size()) return false;
        const std::string directory = path.substr(0, slash), name = path.substr(slash + 1);
        const std::string temporary = name + ".new";
        if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
        // Only a directory of our own, no link to one, and private.
        const kova::UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!dir || fstat(dir.get(), &info) != 0 || info.st_uid != geteuid()) return false;
        if ((info.st_mode & 07777) != 0700 && fchmod(dir.get(), 0700) != 0) return false;

        unlinkat(dir.get(), temporary.c_str(), 0);  // left by a run that was killed while saving
        kova::UniqueFd file(openat(dir.get(), temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return false;
        const std::string content = serialise(report);
        size_t written = 0;
        while (written < content.size()) {
            const ssize_t n = write(file.get(), content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        const bool closed = close(file.release()) == 0;
        if (written != content.size() || !closed ||
            renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
            unlinkat(dir.get(), temporary.c_str(), 0);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

LoadResult load(const std::string& path, Report& report, std::string& why) {
    if (path.empty()) {
        why = "no place for a report (not root, and XDG_RUNTIME_DIR is not set)";
        return LoadResult::Missing;
    }
    const kova::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        why = path + ": " + std::strerror(errno);
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Unreadable;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = path + ": not a regular file";
        return LoadResult::Unreadable;
    }
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));

    std::istringstream in(content);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) {
        why = path + ": not a report this driver_loader can read";
        return LoadResult::Unreadable;
    }
    report = Report();
    while (std::getline(in, line)) {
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
            report.steps.back().output.push_back(fields[1]);
        }
    }
    return LoadResult::Loaded;
}

void printTable(std::ostream& out, const Report& report) {
    const std::time_t started = static_cast<std::time_t>(report.startedAt);
    std::tm local{};
    char stamp[64] = "?";
    if (localtime_r(&started, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    out << "Last bring-up: " << stamp << " (local time), driver_loader " << kova::escapeForTerminal(report.version)
        << (report.uid == 0 ? ", as root" : ", as uid " + std::to_string(report.uid))
        << (report.finished ? "" : ", did not finish") << "\n";
    char row[160];
    std::snprintf(row, sizeof row, "%3s  %-10s  %-9s  %10s  %-13s  %s\n", "#", "result", "status", "time", "kind",
                  "step");
    out << row;
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const StepRecord& step = report.steps[i];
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

void printJson(std::ostream& out, const Report& report) {
    out << "{\"version\": " << kova::jsonString(report.version) << ", \"started_at\": " << report.startedAt
        << ", \"uid\": " << report.uid << ", \"finished\": " << (report.finished ? "true" : "false")
        << ", \"total_us\": " << report.totalMicros << ", \"steps_run\": " << stepsRun(report)
        << ", \"steps_failed\": " << stepsFailed(report) << ", \"failed\": " << (failed(report) ? "true" : "false")
        << ", \"summary\": " << kova::jsonString(summary(report)) << ", \"steps\": [";
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const StepRecord& step = report.steps[i];
        out << (i ? ", " : "") << "{\"number\": " << i + 1 << ", \"kind\": " << kova::jsonString(step.kind)
            << ", \"label\": " << kova::jsonString(step.label) << ", \"ran\": " << kova::jsonString(step.ran)
            << ", \"result\": " << kova::jsonString(step.result) << ", \"status\": " << kova::jsonString(step.status)
            << ", \"duration_us\": ";
        if (step.micros < 0) {
            out << "null";
        } else {
            out << step.micros;
        }
        out << ", \"note\": " << kova::jsonString(step.note) << ", \"output\": [";
        for (size_t k = 0; k < step.output.size(); ++k) out << (k ? ", " : "") << kova::jsonString(step.output[k]);
        out << "]}";
    }
    out << "]}\n";
}

}  // namespace report
