// The IMU driver's sysfs interface, as both programs use it: one device
// directory spsc_bmi<N> per IMU under the bmi_spsc class directory, each with
// plain-text attributes written as "<decimal>\n".
//
// `root` prefixes the class directory ("" for the real one), so that a test
// can lay a class directory out anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova {

// root + "/sys/devices/virtual/bmi_spsc/spsc_bmi<N>/<attribute>", N in plain decimal.
std::string imuAttributePath(int32_t device, const char* attribute, const std::string& root = "");

// Opens an existing attribute file at `path`, with `flags` (O_RDONLY, or
// O_WRONLY | O_TRUNC). The board is not trusted: no component of the path may
// be a symbolic link, nothing is created, the open never blocks (a FIFO
// opens or fails at once), and only a regular file is kept (sysfs attributes
// are regular files). The descriptor, close-on-exec, or -1.
int openAttribute(const std::string& path, int flags);
// The lookup behind it where openat2 is missing (kernels before 5.6) or
// refused (a system call filter): one component at a time, each directory
// opened relative to the one before it with O_NOFOLLOW. Same result.
int openComponentWise(const std::string& path, int flags);

// Opens the attribute at `path` as openAttribute does, truncating it, writes
// `text` in one write and closes it. True only when the open, the whole write
// and the close all succeeded: a sysfs attribute rejects a value by failing
// the write. An attribute that cannot be opened so is skipped: false.
bool writeAttribute(const std::string& path, const std::string& text);

// Reads one line of at most `maxChars` characters (line end included) from
// the attribute at `path`, opened as openAttribute does. Empty when it
// cannot be opened or holds nothing.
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
