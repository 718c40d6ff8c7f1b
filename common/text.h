// Small text helpers shared by driver_loader and imu_daemon.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

// The text without leading and trailing space, tab, line-feed and
// carriage-return characters. Other control characters (vertical tab, form
// feed) are ordinary characters here.
std::string trim(const std::string& text);

// Converts a run of ASCII digits (leading zeros allowed, no sign) into a
// signed 32-bit integer. False when `digits` is empty, holds anything but
// digits, or names a number above 2147483647; `out` is then untouched.
bool parseDigitsInt32(const std::string& digits, int32_t& out);

}  // namespace kova
