/*
 * Table-driven checks of two text helpers: trimming the ends of a string, and reading a run of
 * digits as a 32-bit number. Each row holds an input and its expected result, and a failure prints
 * the input.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Trim, RemovesOnlySpaceTabLineFeedAndCarriageReturnAtTheEnds) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \t\r\n \n", ""},
        {"bmi_spsc               16384  0\n", "bmi_spsc               16384  0"},
        {"\t 1 2 \r\n", "1 2"},
        {"\v1\f", "\v1\f"},  // vertical tab and form feed are ordinary
        {"x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(kova::trim(c.in), c.out) << "input: " << c.in;
}

TEST(ParseDigitsInt32, AcceptsDigitRunsThatFitAndRejectsTheRest) {
    const struct {
        const char* in;
        bool ok;
        int32_t value;
    } cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"000000000002147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
        // 2^64 + 1 and 2^64: an accumulator that wraps would see 1 and 0.
        {"18446744073709551617", false, 0},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1a", false, 0},
    };
    for (const auto& c : cases) {
        // -42 appears in no row, so it shows whether a rejected input left the caller's variable
        // alone. "2147483648", one above the largest int32_t, must return false with value still
        // -42.
        int32_t value = -42;
        EXPECT_EQ(kova::parseDigitsInt32(c.in, value), c.ok) << "input: " << c.in;
        EXPECT_EQ(value, c.ok ? c.value : -42) << "input: " << c.in;
    }
}

}  // namespace
