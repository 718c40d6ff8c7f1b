// Feeds arbitrary unit-file contents to the loader's option reader. The file
// lives in memory (memfd), so nothing on disk is touched.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/unique_fd.h"
#include "driver_loader/settings.h"

namespace {

class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("unit", MFD_CLOEXEC)) {
        if (!fd_ || write(fd_.get(), data, size) != static_cast<ssize_t>(size)) std::abort();
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

private:
    kova::UniqueFd fd_;
};

// What std::stoi makes of `text`, or `fallback` where it would throw.
int32_t expectedInt(const std::string& text, int32_t fallback) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return fallback;
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const MemoryFile file(data, size);
    const std::string fallback = "-7";
    const std::string text = settings::parseServiceFile(file.path(), "sync_mode", fallback);

    if (text != fallback) {
        // A found value is never blank, never holds a line end, and is
        // trimmed as the reader promises.
        if (text.empty() || text.find('\n') != std::string::npos) std::abort();
        if (text.front() == ' ' || text.front() == '\t') std::abort();
        const char last = text.back();
        if (last == ' ' || last == '\t' || last == '\r') std::abort();
    }
    if (settings::parseServiceFileInt(file.path(), "sync_mode", -7) != expectedInt(text, -7)) {
        std::abort();
    }
    return 0;
}
