// Feeds arbitrary request text to the daemon's command parser.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/imu_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server hands the parser at most 255 bytes.
    if (size > 255) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const imu_command::Match match = imu_command::match(text);
    const Command parsed = match.command;

    // A type is a command's, or INVALID.
    if (parsed.type != INVALID && imu_command::kindOf(parsed) == nullptr) std::abort();
    if (parsed.device < 0 || parsed.value < 0) std::abort();
    // A value that runs to the end can only end in a digit.
    if (match.valueAtEnd && (text.empty() || text.back() < '0' || text.back() > '9')) std::abort();
    if (parsed.type == INVALID) return 0;

    // A recognised command survives being written out again and re-read.
    const std::string written = imu_command::requestLine(imu_command::kindOf(parsed)->name,
                                                         std::to_string(parsed.device),
                                                         std::to_string(parsed.value));
    const imu_command::Match again = imu_command::match(written);
    if (again.command.type != parsed.type || again.command.device != parsed.device ||
        again.command.value != parsed.value || again.valueAtEnd) {
        std::abort();
    }
    // Its value run on into a number or a word is no command at all.
    const std::string line = written.substr(0, written.size() - 1);
    if (!imu_command::match(line).valueAtEnd) std::abort();
    for (const char* after : {"e3", ".5", ",5", "x", "_"}) {
        if (imu_command::parse_command(line + after).type != INVALID) std::abort();
    }
    return 0;
}
