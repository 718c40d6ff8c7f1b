#include "imu_sysfs.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>

#include "text.h"

namespace kova {
namespace {

const char kClassDirectory[] = "/sys/devices/virtual/bmi_spsc";

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::string imuAttributePath(int32_t device, const char* attribute) {
    return std::string(kClassDirectory) + "/spsc_bmi" + std::to_string(device) +
           "/" + attribute;
}

bool writeAttribute(const std::string& path, const std::string& text) {
    // "e": the loader starts shells, which must not inherit the descriptor.
    FILE* raw = std::fopen(path.c_str(), "we");
    if (raw == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), raw) == text.size();
    // fclose flushes the buffered write; its failure is the driver's refusal.
    const bool closed = std::fclose(raw) == 0;
    return written && closed;
}

std::string readAttributeLine(const std::string& path, int maxChars) {
    File file(std::fopen(path.c_str(), "re"));
    if (!file) return std::string();
    std::string buffer(static_cast<size_t>(maxChars) + 1, '\0');
    if (std::fgets(&buffer[0], maxChars + 1, file.get()) == nullptr) return std::string();
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

DeviceScan scanSPSCDevices() {
    DeviceScan scan;
    Dir dir(opendir(kClassDirectory));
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

std::vector<int32_t> getAvailableSPSCDevices() {
    DeviceScan scan = scanSPSCDevices();
    if (!scan.directoryFound) {
        std::cerr << "SPSC devices directory not found: " << kClassDirectory << std::endl;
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
