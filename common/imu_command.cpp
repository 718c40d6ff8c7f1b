#include "common/imu_command.h"

#include <regex>

#include "common/imu_names.h"
#include "common/terminal_text.h"
#include "common/text.h"

namespace imu_command {
namespace {

// Digits are absent because the pattern's greedy last group has already taken them all.
bool continuesTheValue(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == ',';
}

}  // namespace

Match match(const std::string& text) {
    // Compiled once per process; matching only reads it, so connection
    // threads share it without a lock.
    static const std::regex pattern("set\\s+(\\w+)\\s+(\\d+)\\s+(\\d+)", std::regex::ECMAScript);
    Match result;
    std::smatch found;
    if (!std::regex_search(text, found, pattern)) return result;
    const size_t after = static_cast<size_t>(found.position(3) + found.length(3));
    // Set before the checks below, so it holds for a refused value too. "set timer 0 1" ends at
    // byte 13 of 13 and gives true; a newline after it gives false.
    result.valueAtEnd = after == text.size();

    // A value that goes on as a word, a fraction or a grouped number
    // ("1e3", "400.9", "1,600", "0x1") is not the number its first digits
    // make: taking those digits would write a value the client never sent.
    if (after < text.size() && continuesTheValue(text[after])) return result;
    // Filled apart from the result, so that a bad second number cannot leave the device half set
    // in it.
    Command filled;
    if (!kova::parseDigitsInt32(found[2].str(), filled.device) ||
        !kova::parseDigitsInt32(found[3].str(), filled.value)) {
        return result;
    }
    filled.type = typeOf(found[1].str());
    result.command = filled;
    return result;
}

Command parse_command(const std::string& text) { return match(text).command; }

const Kind* kindOf(const Command& command) {
    // Compares types instead of indexing, so an out-of-range type gives nullptr.
    for (const Kind& kind : kKinds) {
        if (kind.type == command.type) return &kind;
    }
    return nullptr;
}

CommandType typeOf(const std::string& name) {
    for (const Kind& kind : kKinds) {
        if (name == kind.name) return kind.type;
    }
    return INVALID;
}

std::string traceLine(const Command& command) {
    const Kind* kind = kindOf(command);
    if (kind == nullptr) return std::string();
    std::string line = kind->trace + std::to_string(command.device);
    if (kind->traceValue) line += " to " + std::to_string(command.value);
    return line;
}

std::vector<Write> writesOf(const Command& command) {
    std::vector<Write> writes;
    const Kind* kind = kindOf(command);
    if (kind == nullptr) return writes;
    for (const RowWrite& write : kind->writes) {
        if (write.attribute == nullptr) break;
        writes.push_back({write.attribute, write.text ? std::string(write.text) : std::to_string(command.value) + "\n"});
    }
    return writes;
}

bool startsATimer(const Command& command) {
    for (const Write& write : writesOf(command)) {
        if (std::string(write.attribute) == kova::attribute::kTimerControl && write.text != "0\n") return true;
    }
    return false;
}

std::string commandNames() {
    std::string names;
    for (const Kind& kind : kKinds) names += (names.empty() ? "" : "|") + std::string(kind.name);
    return names;
}

std::string usage() { return "Usage: set [" + commandNames() + "] <device_number> <value>"; }

std::vector<std::string> invalidLines(const std::string& text) {
    return {"Invalid command: " + kova::escapeForTerminal(text), usage()};
}

// The closing newline lets match see that the value is complete.
std::string requestLine(const std::string& name, const std::string& device, const std::string& value) {
    return "set " + name + " " + device + " " + value + "\n";
}

}  // namespace imu_command
