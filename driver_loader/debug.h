// Everything the loader writes while it runs: the diagnostic log,
// timestamped printf-style messages on standard error, written only when
// KOVA_DAEMON_DEBUG begins with the digit 1; and the lines of the IMU
// discovery, written whatever the switch says.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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

    // Writes "[YYYY-MM-DD hh:mm:ss]" and then the formatted message, which
    // carries its own tag and line end. Nothing is formatted when the log is off.
    __attribute__((format(printf, 1, 2)))
    static void debugPrint(const char* format, ...) {
        if (!debugEnabled()) return;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char stamp[64] = "";
        if (localtime_r(&now, &local) != nullptr) {
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        }
        std::fprintf(stderr, "[%s]", stamp);
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
    }

    // One line, without the log's stamp and whatever the switch says, on
    // standard output or standard error, flushed at once.
    static void outputLine(const std::string& line) { writeLine(stdout, line); }
    static void errorLine(const std::string& line) { writeLine(stderr, line); }

private:
    static void writeLine(std::FILE* stream, const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
};
