#include "imu_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <regex>

#include "imu_names.h"
#include "text.h"
#include "unique_fd.h"

namespace kova {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

UniqueFd openWithoutSymlinks(const std::string& path, int flags);

}  // namespace

// Each directory is opened relative to the one before it, and none may be
// a symbolic link. An absolute path starts from its first directory, opened
// by its absolute name ("/" itself is never a link; opening it alone would
// also be redirected by an emulator's system root, as qemu-user's is).
UniqueFd openComponentWise(const std::string& path, int flags) {
    constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd directory;
    size_t start = 0;
    if (path.rfind('/', 0) == 0) {
        start = path.find_first_not_of('/');
        if (start == std::string::npos) return UniqueFd();
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos) return UniqueFd(open(path.c_str(), flags | O_NOFOLLOW));
        directory.reset(open(path.substr(0, slash).c_str(), kDirectoryFlags));
        start = slash + 1;
    } else {
        directory.reset(open(".", kDirectoryFlags));
    }
    if (!directory) return UniqueFd();
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            return UniqueFd(openat(directory.get(), name.c_str(), flags | O_NOFOLLOW));
        }
        start = slash + 1;
        if (name.empty() || name == ".") continue;
        // O_PATH | O_NOFOLLOW opens a symbolic link itself, which O_DIRECTORY refuses.
        UniqueFd next(openat(directory.get(), name.c_str(), kDirectoryFlags));
        if (!next) return UniqueFd();
        directory = std::move(next);
    }
}

namespace {

UniqueFd openWithoutSymlinks(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return UniqueFd();
    return openComponentWise(path, flags);
}

}  // namespace

std::string imuAttributePath(int32_t device, const char* attribute, const std::string& root) {
    return root + kClassDirectory + "/" + kDevicePrefix + std::to_string(device) + "/" + attribute;
}

UniqueFd openAttribute(const std::string& path, int flags) {
    // A symbolic link anywhere on the path could lead a write of root's to
    // any file; a FIFO would block the open for ever; O_CREAT would leave
    // root's files wherever the board points. sysfs creates nothing and its
    // attributes are regular files, so none of this costs a real driver.
    UniqueFd fd = openWithoutSymlinks(path, (flags & ~O_CREAT) | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return fd;
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    return fd;
}

// Plain system calls rather than stdio: one attribute is one open, one
// write and one close, without a stdio buffer or its fstat per call.
bool writeAttribute(const std::string& path, const std::string& text) {
    UniqueFd fd = openAttribute(path, O_WRONLY | O_TRUNC);
    if (!fd) return false;
    // A driver rejects a value by failing the write (or, on some, the close),
    // so the close is made here and its result kept.
    const bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd.release()) == 0;
    return written && closed;
}

std::string readAttributeLine(const std::string& path, int maxChars) {
    const UniqueFd fd = openAttribute(path, O_RDONLY);
    if (!fd) return std::string();
    std::string line(static_cast<size_t>(maxChars), '\0');
    size_t length = 0;
    while (length < line.size()) {
        const ssize_t n = read(fd.get(), &line[length], line.size() - length);
        if (n <= 0) break;
        const auto newline = line.find('\n', length);
        length += static_cast<size_t>(n);
        if (newline < length) {
            length = newline + 1;
            break;
        }
    }
    line.resize(length);
    // Like fgets: the line ends at a NUL byte as well.
    line.resize(std::char_traits<char>::length(line.c_str()));
    return line;
}

DeviceScan scanSPSCDevices(const std::string& root) {
    // Compiled on the first call, found directory or not: a program's first
    // scan comes before its other threads, and compiling a regular
    // expression while another thread compiles one races in the C++
    // library's character classification cache.
    static const std::regex pattern("spsc_bmi(\\d+)", std::regex::ECMAScript);
    DeviceScan scan;
    Dir dir(opendir((root + kClassDirectory).c_str()));
    if (!dir) return scan;
    scan.directoryFound = true;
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

Discovery discoverSPSCDevices(const std::string& root) {
    DeviceScan scan = scanSPSCDevices(root);
    Discovery discovery;
    discovery.directoryFound = scan.directoryFound;
    if (!scan.directoryFound) {
        discovery.errors.push_back("SPSC devices directory not found: " + root + kClassDirectory);
        return discovery;
    }
    for (const std::string& name : scan.tooLarge) {
        discovery.errors.push_back("Skipping SPSC device " + name +
                                   ": its number does not fit a 32-bit device number");
    }
    for (int32_t number : scan.devices) discovery.found.push_back("Found SPSC device: " + std::to_string(number));
    std::sort(scan.devices.begin(), scan.devices.end());
    discovery.devices = std::move(scan.devices);
    return discovery;
}

}  // namespace kova
