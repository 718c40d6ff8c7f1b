// The command grammar: the first "set <name> <device> <value>" found in the
// text, case-sensitive, digits only, names looked up after the numbers.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/imu_command.h"

namespace {

struct Case {
    std::string text;
    int32_t type;
    int32_t device;
    int32_t value;
};

TEST(ParseCommand, Grammar) {
    const Case cases[] = {
        // Each command.
        {"set bmifreq 0 400", BMIFREQ, 0, 400},
        {"set startup 3 5", STARTUP, 3, 5},
        {"set control 12 345", CONTROL, 12, 345},
        {"set timer 0 1", TIMER, 0, 1},
        // Case matters: no match at all, or a match with an unknown name.
        {"SET timer 0 1", INVALID, 0, 0},
        {"set Timer 0 1", INVALID, 0, 1},
        {"set TIMER 4 5", INVALID, 4, 5},
        // Unknown names still fill device and value; the whole name counts.
        {"set bogus 3 4", INVALID, 3, 4},
        {"set timers 3 4", INVALID, 3, 4},
        {"set time 3 4", INVALID, 3, 4},
        {"set timer_x 3 4", INVALID, 3, 4},
        {"set 1 2 3", INVALID, 2, 3},
        // Digits only: no sign, no hex, nothing glued to the device number.
        {"set timer 0 -1", INVALID, 0, 0},
        {"set timer 0 +1", INVALID, 0, 0},
        {"set timer -1 0", INVALID, 0, 0},
        {"set timer 0x 1", INVALID, 0, 0},
        {"set timer 0x1 1", INVALID, 0, 0},
        // Leading zeros.
        {"set timer 0 007", TIMER, 0, 7},
        {"set control 007 1", CONTROL, 7, 1},
        {"set control 00000000000000000002 0000000000002147483647", CONTROL, 2, 2147483647},
        // Text after the value is ignored once white space, the end or a
        // character that cannot belong to a number follows the digits.
        {"set timer 0 1 2", TIMER, 0, 1},
        {"set timer 0 1\nset control 5 6", TIMER, 0, 1},
        {"set timer 0 1;", TIMER, 0, 1},
        {"set timer 0 1-2", TIMER, 0, 1},
        {"set timer 0 1\"", TIMER, 0, 1},
        {"set timer 0 1\x01", TIMER, 0, 1},
        {"set timer 0 1\xc3\xa9", TIMER, 0, 1},
        // A value that goes on as a word, an exponent, a fraction, a grouped
        // or a hex number is not its leading digits: no command at all, and
        // a later occurrence is not looked for.
        {"set timer 0 1abc", INVALID, 0, 0},
        {"set bmifreq 0 1e3", INVALID, 0, 0},
        {"set bmifreq 0 1E3", INVALID, 0, 0},
        {"set bmifreq 0 1,600", INVALID, 0, 0},
        {"set bmifreq 0 400.9", INVALID, 0, 0},
        {"set bmifreq 0 400.", INVALID, 0, 0},
        {"set timer 0 0x1", INVALID, 0, 0},
        {"set timer 0 1_000", INVALID, 0, 0},
        {"set timer 0 1Z", INVALID, 0, 0},
        {"set bogus 3 4x", INVALID, 0, 0},
        {"set timer 0 1x set timer 0 2", INVALID, 0, 0},
        // A search, not a whole-text match.
        {"reset timer 0 1", TIMER, 0, 1},
        {"please set timer 0 1 now", TIMER, 0, 1},
        {"set set timer 0 1", TIMER, 0, 1},
        {"xx set bmifreq 9 8 yy", BMIFREQ, 9, 8},
        // Any white space separates, in any amount.
        {"set\ttimer\t0\t1", TIMER, 0, 1},
        {"set\ntimer\n0\n1", TIMER, 0, 1},
        {"set\r\v\fcontrol \t 2\n\n3", CONTROL, 2, 3},
        {"set  timer   0    1", TIMER, 0, 1},
        // Missing pieces.
        {"", INVALID, 0, 0},
        {"set", INVALID, 0, 0},
        {"set timer 0", INVALID, 0, 0},
        {"set timer 0 ", INVALID, 0, 0},
        {"settimer 0 1", INVALID, 0, 0},
        {"set timer01", INVALID, 0, 0},
        // The 32-bit limits; anything above makes the whole command unfilled,
        // whatever its name, and a later occurrence is not looked for.
        {"set timer 2147483647 2147483647", TIMER, 2147483647, 2147483647},
        {"set timer 2147483648 1", INVALID, 0, 0},
        {"set timer 1 2147483648", INVALID, 0, 0},
        {"set timer 4294967297 1", INVALID, 0, 0},
        {"set bogus 1 99999999999999999999999", INVALID, 0, 0},
        {"set timer 9999999999 1 set timer 0 1", INVALID, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const Command parsed = imu_command::parse_command(c.text);
        EXPECT_EQ(parsed.type, c.type);
        EXPECT_EQ(parsed.device, c.device);
        EXPECT_EQ(parsed.value, c.value);
    }
}

// Whether more bytes could lengthen the value comes from the same search:
// only a value whose digits run to the last byte, whether or not the
// command it belongs to is valid.
TEST(ParseCommand, ValueAtTheEnd) {
    const std::pair<std::string, bool> cases[] = {
        {"set control 0 1", true},
        {"set control 0 12345", true},
        {"set bogus 0 1", true},
        {"set control 0 99999999999", true},
        {"please set control 0 1", true},
        {"set control 0 1\n", false},
        {"set control 0 1 ", false},
        {"set control 0 1 2", false},
        {"set control 0 1\nset control 0 2", false},
        {"set control 0", false},
        {"no command 7", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.first));
        EXPECT_EQ(imu_command::match(c.first).valueAtEnd, c.second);
    }
}

}  // namespace
