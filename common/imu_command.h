// The daemon's command language, in one place: the request pattern and its
// parse, the rule for where a value ends, what each command writes and
// prints, the usage text and the echo of a command that is none. The
// daemon's request reader and its executor use it, and so does imu_ctl.
//
// A command is "set <name> <device> <value>", found anywhere in the text:
// name a run of word characters, device and value runs of ASCII digits
// (leading zeros allowed), separated by white space.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum CommandType : int32_t { BMIFREQ = 0, STARTUP = 1, CONTROL = 2, TIMER = 3, INVALID = 4 };

struct Command {
    int32_t type = INVALID;
    int32_t device = 0;
    int32_t value = 0;
};

namespace imu_command {

// One search of the pattern over a text.
struct Match {
    // The first occurrence as a command. Unfilled (INVALID, 0, 0) when there
    // is none, when a number does not fit 32 bits, or when the value goes on
    // as a word, a fraction or a grouped number (directly followed by a
    // letter, '_', '.' or ','). A name that is not a command gives INVALID
    // with the device and the value filled.
    Command command;
    // The occurrence's value runs to the last byte of the text, so that more
    // bytes could still lengthen it.
    bool valueAtEnd = false;
};
Match match(const std::string& text);

// The command in `text`: match(text).command.
Command parse_command(const std::string& text);

// One attribute write of a command: the attribute and the text written.
struct Write {
    const char* attribute;
    std::string text;
};

// What a command does, by type.
struct Kind {
    const char* name;
    CommandType type;
    // The console line: this text, the device, and " to <value>" when
    // traceValue says so.
    const char* trace;
    bool traceValue;
    // The reply rests on reading timer_control back after the write.
    bool readBack;
    // The writes, in order: an attribute and its fixed text, or nullptr
    // for the command's value.
    std::array<std::pair<const char*, const char*>, 4> writes;
    size_t writeCount;
};
// The four commands, in the order of their type codes.
extern const Kind kKinds[4];

// The kind of a valid command, or nullptr for INVALID.
const Kind* kindOf(const Command& command);
// The type a command name stands for; INVALID for any other name.
CommandType typeOf(const std::string& name);

// The console line of a valid command.
std::string traceLine(const Command& command);
// Its attribute writes, in order; none for INVALID.
std::vector<Write> writesOf(const Command& command);

// The command names, in the order of their type codes, joined by '|':
// "bmifreq|startup|control|timer".
std::string commandNames();
// The usage line printed after an invalid command, naming the commands:
// "Usage: set [bmifreq|startup|control|timer] <device_number> <value>".
std::string usage();
// The two lines for a text that is no command: the text, escaped so that a
// client cannot start a line of its own in the log or change how a
// terminal shows it, then the usage.
std::vector<std::string> invalidLines(const std::string& text);

// The request line a client sends for `name`, `device` and `value`, as given.
std::string requestLine(const std::string& name, const std::string& device, const std::string& value);

}  // namespace imu_command
