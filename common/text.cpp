/*
 * Trims blanks and reads bounded decimal numbers, without keeping state.
 */
#include "text.h"

namespace kova {

std::string trim(const std::string& text) {
    static const char kBlanks[] = " \t\n\r";
    const auto first = text.find_first_not_of(kBlanks);
    // Blank or empty text must end here: substr with npos as its start would throw.
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(kBlanks);
    // For " ab " first is 1 and last is 2, so the length is 2.
    return text.substr(first, last - first + 1);
}

bool parseDigitsInt32(const std::string& digits, int32_t& out) {
    if (digits.empty()) return false;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Checked on every digit so that twenty-digit inputs cannot overflow
        // the accumulator.
        if (value > INT32_MAX) return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace kova
