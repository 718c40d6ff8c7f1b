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

#include "common/unique_fd.h"

namespace kova {

// root + "/sys/devices/virtual/bmi_spsc/spsc_bmi<N>/<attribute>", N in plain decimal.
std::string imuAttributePath(int32_t device, const char* attribute, const std::string& root = "");

// Opens an existing attribute file at `path`, with `flags` (O_RDONLY, or
// O_WRONLY | O_TRUNC). The board is not trusted: no component of the path may
// be a symbolic link, nothing is created, the open never blocks (a FIFO
// opens or fails at once), and only a regular file is kept (sysfs attributes
// are regular files). The descriptor, close-on-exec, or none.
UniqueFd openAttribute(const std::string& path, int flags);
// The lookup behind it where openat2 is missing (kernels before 5.6) or
// refused (a system call filter): one component at a time, each directory
// opened relative to the one before it with O_NOFOLLOW. Same result.
UniqueFd openComponentWise(const std::string& path, int flags);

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

// What discovery has to say about a scan, without saying it: the caller
// prints `errors` on standard error and then `found` on standard output.
struct Discovery {
    bool directoryFound = false;
    std::vector<int32_t> devices;     // ascending, duplicates kept
    std::vector<std::string> errors;  // the missing directory, or entries skipped
    std::vector<std::string> found;   // "Found SPSC device: N", in directory order
};
// Lists the IMU devices: the numbers N of the entries spsc_bmi<N> of the
// class directory. A missing directory gives no devices and one error line;
// an entry whose number does not fit a signed 32-bit integer is skipped
// with one error line.
Discovery discoverSPSCDevices(const std::string& root = "");

}  // namespace kova
