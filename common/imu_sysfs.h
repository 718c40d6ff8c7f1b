// The IMU driver's sysfs interface, as both programs use it: one device
// directory spsc_bmi<N> per IMU under the bmi_spsc class directory, each with
// plain-text attributes written as "<decimal>\n".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova {

// "/sys/devices/virtual/bmi_spsc/spsc_bmi<N>/<attribute>", N in plain decimal.
// `root` is put before the class directory ("" for the real one).
std::string imuAttributePath(int32_t device, const char* attribute, const std::string& root = "");

// Opens `path` for writing (creating or truncating it, as fopen's "w" does),
// writes `text` in one write, closes it. True only when the open, the whole
// write and the close all succeeded: a sysfs attribute rejects a value by
// failing the write.
bool writeAttribute(const std::string& path, const std::string& text);

// Reads one line of at most `maxChars` characters (line end included) from
// `path`. Empty when the file cannot be opened or holds nothing.
std::string readAttributeLine(const std::string& path, int maxChars);

// What the class directory holds, read without printing anything.
struct DeviceScan {
    bool directoryFound = false;
    std::vector<int32_t> devices;       // in directory order
    std::vector<std::string> tooLarge;  // spsc_bmi<N> entries whose N exceeds 32 bits
};
DeviceScan scanSPSCDevices(const std::string& root = "");

// Lists the IMU devices: the numbers N of the entries spsc_bmi<N> of the
// class directory, ascending, duplicates kept. Prints "Found SPSC device: N"
// on standard output per device, in directory order; a missing directory is
// reported on standard error and gives an empty list. An entry whose number
// does not fit a signed 32-bit integer is skipped with one line on standard
// error.
std::vector<int32_t> getAvailableSPSCDevices(const std::string& root = "");

}  // namespace kova
