// The daemon's command language, in one place: the request pattern and its
// parse, the rule for where a value ends, what each command writes and
// prints, the usage text and the echo of a command that is none. The
// daemon's request reader and its executor use it, and so does imu_ctl.
//
// A command is "set <name> <device> <value>", found anywhere in the text:
// name a run of word characters, device and value runs of ASCII digits
// (leading zeros allowed), separated by white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/imu_names.h"

// A command's type: the position of its row in kKinds below, and INVALID
// the first code past them (the compiler checks both). A new command is an
// enumerator before INVALID and its row.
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

// The most attribute writes one command makes: a row with more does not
// compile.
constexpr size_t kMostWrites = 4;

// One attribute write of a row: the attribute, and its fixed text or
// nullptr for the command's value. Unused slots have no attribute.
struct RowWrite {
    const char* attribute;
    const char* text;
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
    // The writes, in order.
    RowWrite writes[kMostWrites];
};

// The commands, one row each in the order of their type codes: the one list
// of commands. The usage, imu_ctl's help and the parse come from it; the
// man pages, doc/imu-control.md and the bash completion are checked against
// it (tests/common/command_table_test.cpp).
inline constexpr Kind kKinds[] = {
    {"bmifreq", BMIFREQ, "[TRACE] Setting SPSC BMI frequency for device ", true, false,
     {{kova::attribute::kAccelFrequency, nullptr}, {kova::attribute::kGyroFrequency, nullptr}}},
    {"startup", STARTUP, "[TRACE] Executing startup for SPSC device ", false, false,
     {{kova::attribute::kAccelRange, "2\n"},
      {kova::attribute::kGyroRange, "1\n"},
      {kova::attribute::kAccelFrequency, "200\n"},
      {kova::attribute::kGyroFrequency, "200\n"}}},
    {"control", CONTROL, "[TRACE] Setting SPSC timer control for device ", true, false,
     {{kova::attribute::kTimerControl, nullptr}}},
    {"timer", TIMER, "[TRACE] Setting SPSC timer control for device ", true, true,
     {{kova::attribute::kTimerControl, nullptr}}},
};

constexpr bool typesArePositions() {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
        if (kKinds[i].type != static_cast<CommandType>(i)) return false;
    }
    return true;
}
static_assert(typesArePositions(), "each row of kKinds is at the position of its type code");
static_assert(sizeof kKinds / sizeof kKinds[0] == INVALID, "INVALID is the first type code past the rows of kKinds");

// The kind of a valid command, or nullptr for INVALID.
const Kind* kindOf(const Command& command);
// The type a command name stands for; INVALID for any other name.
CommandType typeOf(const std::string& name);

// The console line of a valid command.
std::string traceLine(const Command& command);
// Its attribute writes, in order; none for INVALID.
std::vector<Write> writesOf(const Command& command);
// Whether it writes timer_control with anything but 0: it starts a timer.
bool startsATimer(const Command& command);

// The command names, in the order of their type codes, joined by '|'.
std::string commandNames();
// The usage line printed after an invalid command, naming the commands:
// "Usage: set [<the names, joined by '|'>] <device_number> <value>".
std::string usage();
// The two lines for a text that is no command: the text, escaped so that a
// client cannot start a line of its own in the log or change how a
// terminal shows it, then the usage.
std::vector<std::string> invalidLines(const std::string& text);

// The request line a client sends for `name`, `device` and `value`, as given.
std::string requestLine(const std::string& name, const std::string& device, const std::string& value);

}  // namespace imu_command
