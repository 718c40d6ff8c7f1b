#include "imu_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <regex>

#include "text.h"

namespace kova {
namespace {

const char kClassDirectory[] = "/sys/devices/virtual/bmi_spsc";

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::string imuAttributePath(int32_t device, const char* attribute, const std::string& root) {
    return root + kClassDirectory + "/spsc_bmi" + std::to_string(device) +
           "/" + attribute;
}

// Plain system calls rather than stdio: one attribute is one open, one
// write and one close, without a stdio buffer or its fstat per call.
bool writeAttribute(const std::string& path, const std::string& text) {
    // O_CLOEXEC: the loader starts shells, which must not inherit it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A driver rejects a value by failing the write (or, on some, the close).
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd) == 0;
    return written && closed;
}

std::string readAttributeLine(const std::string& path, int maxChars) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string line(static_cast<size_t>(maxChars), '\0');
    size_t length = 0;
    while (length < line.size()) {
        const ssize_t n = read(fd, &line[length], line.size() - length);
        if (n <= 0) break;
        const auto newline = line.find('\n', length);
        length += static_cast<size_t>(n);
        if (newline < length) {
            length = newline + 1;
            break;
        }
    }
    close(fd);
    line.resize(length);
    // Like fgets: the line ends at a NUL byte as well.
    line.resize(std::char_traits<char>::length(line.c_str()));
    return line;
}

DeviceScan scanSPSCDevices(const std::string& root) {
    DeviceScan scan;
    Dir dir(opendir((root + kClassDirectory).c_str()));
    if (!dir) return scan;
    scan.directoryFound = true;
    static const std::regex pattern("spsc_bmi(\\d+)", std::regex::ECMAScript);
    std::smatch match;
    // readdir's NULL ends the listing, whether at the end or on an error.
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!std::regex_match(name, match, pattern)) continue;
        int32_t number = 0;
        if (parseDigitsInt32(match[1].str(), number)) {
            scan.devices.push_back(number);
        } else {
            scan.tooLarge.push_back(name);
        }
    }
    return scan;
}

std::vector<int32_t> getAvailableSPSCDevices(const std::string& root) {
    DeviceScan scan = scanSPSCDevices(root);
    if (!scan.directoryFound) {
        std::cerr << "SPSC devices directory not found: " << root << kClassDirectory << std::endl;
        return {};
    }
    for (const std::string& name : scan.tooLarge) {
        std::cerr << "Skipping SPSC device " << name
                  << ": its number does not fit a 32-bit device number" << std::endl;
    }
    for (int32_t number : scan.devices) {
        std::cout << "Found SPSC device: " << number << std::endl;
    }
    std::sort(scan.devices.begin(), scan.devices.end());
    return scan.devices;
}

}  // namespace kova
