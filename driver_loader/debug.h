// Everything the loader writes while it runs: the diagnostic log,
// timestamped printf-style messages on standard error, written only when
// KOVA_DAEMON_DEBUG begins with the digit 1; and the lines of the IMU
// discovery, written whatever the switch says.
//
// Each line carries a syslog priority. On a stream that is the journal
// (common/journal_stream.h) every line, each line of a message that spans
// several included, begins with it as "<N>", and a line that shows nothing
// (the empty one after a command's output, which ends in its own line end)
// is left out; anywhere else the bytes are exactly the message. Which
// priority a line gets is the rule in doc/deployment.md.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/journal_stream.h"

class Debug {
public:
    Debug() = delete;

    // Reads the environment once per process; later changes have no effect.
    // The two flags are function-local statics of an inline function, so both
    // source units that include this header share one pair.
    static bool debugEnabled() {
        static bool enabled_computed = false;
        static bool enabled = false;
        if (!enabled_computed) {
            const char* value = std::getenv("KOVA_DAEMON_DEBUG");
            enabled = value != nullptr && value[0] == '1';
            enabled_computed = true;
        }
        return enabled;
    }

    // Whether standard output and standard error are the journal, decided
    // once per process at the first call (main's, before anything is written).
    struct Streams {
        bool out;
        bool err;
    };
    static const Streams& journal() {
        static const Streams streams{kova::isJournalStream(STDOUT_FILENO), kova::isJournalStream(STDERR_FILENO)};
        return streams;
    }

    // Writes "[YYYY-MM-DD hh:mm:ss]" and then the formatted message, which
    // carries its own tag and line end. Nothing is formatted when the log is
    // off. Without a priority, the message is ordinary progress (info).
    __attribute__((format(printf, 1, 2)))
    static void debugPrint(const char* format, ...) {
        va_list args;
        va_start(args, format);
        print(kova::Priority::Info, format, args);
        va_end(args);
    }
    __attribute__((format(printf, 2, 3)))
    static void debugPrint(kova::Priority priority, const char* format, ...) {
        va_list args;
        va_start(args, format);
        print(priority, format, args);
        va_end(args);
    }

    // One line, without the log's stamp and whatever the switch says, on
    // standard output or standard error, flushed at once.
    static void outputLine(kova::Priority priority, const std::string& line) {
        writeText(stdout, journal().out, priority, line + "\n");
    }
    static void errorLine(kova::Priority priority, const std::string& line) {
        writeText(stderr, journal().err, priority, line + "\n");
    }

private:
    __attribute__((format(printf, 2, 0)))
    static void print(kova::Priority priority, const char* format, va_list args) {
        if (!debugEnabled()) return;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char stamp[64] = "";
        if (localtime_r(&now, &local) != nullptr) {
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        }
        if (!journal().err) {
            std::fprintf(stderr, "[%s]", stamp);
            std::vfprintf(stderr, format, args);
            return;
        }
        // The whole message first, so that each of its lines gets the prefix.
        va_list measure;
        va_copy(measure, args);
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length < 0) return;
        std::string message(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&message[0], message.size(), format, args);
        message.resize(static_cast<size_t>(length));
        writeText(stderr, true, priority, std::string("[") + stamp + "]" + message);
    }

    // Writes `text` on `stream`, each line prefixed with `priority` and the
    // blank ones left out when the stream is the journal, and flushes it.
    static void writeText(std::FILE* stream, bool journal, kova::Priority priority, const std::string& text) {
        std::string bytes = text;
        if (journal) {
            // A message without its own line end (none of the loader's) leaves
            // the line open: the next message continues it, unprefixed.
            bool& atLineStart = stream == stdout ? outAtLineStart() : errAtLineStart();
            bytes = kova::prefixLines(text, kova::priorityPrefix(priority, true), atLineStart);
            if (!text.empty()) atLineStart = text.back() == '\n';
        }
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
        std::fflush(stream);
    }
    static bool& outAtLineStart() {
        static bool atLineStart = true;
        return atLineStart;
    }
    static bool& errAtLineStart() {
        static bool atLineStart = true;
        return atLineStart;
    }
};
