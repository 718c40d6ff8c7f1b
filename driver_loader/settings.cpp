#include "driver_loader/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/unique_fd.h"
#include "driver_loader/board.h"

namespace settings {
namespace {

// The value of `line` (without its LF) when its key part is `key` and its
// value is not blank; false otherwise.
bool optionValue(const std::string& line, const std::string& key, std::string& value) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string keyPart = line.substr(0, equals);
    const auto keyFirst = keyPart.find_first_not_of(" \t");
    if (keyFirst == std::string::npos) return false;
    const auto keyLast = keyPart.find_last_not_of(" \t");
    if (keyPart.compare(keyFirst, keyLast - keyFirst + 1, key) != 0) return false;

    // A value of only blanks, tabs and CRs (an empty option in a CR LF file)
    // is blank as well: the search goes on.
    const std::string valuePart = line.substr(equals + 1);
    const auto valueFirst = valuePart.find_first_not_of(" \t");
    const auto valueLast = valuePart.find_last_not_of(" \t\r\n");
    if (valueFirst == std::string::npos || valueLast == std::string::npos) return false;
    value = valuePart.substr(valueFirst, valueLast - valueFirst + 1);
    return true;
}

}  // namespace

Options readOptions(const Board& board) {
    const std::string unitFile = board.path(kUnitFile);
    Options options;
    options.unitFileExists = board.exists(kUnitFile);
    options.unitFileIrregular = board.isIrregular(kUnitFile);
    options.vicBooster = parseServiceFileInt(unitFile, "VICBooster", 0);
    options.readSyncMode = parseServiceFileInt(unitFile, "sync_mode", 0);
    options.syncMode = options.readSyncMode < 0 || options.readSyncMode > 2 ? 0 : options.readSyncMode;
    return options;
}

std::string parseServiceFile(const std::string& path, const std::string& key, const std::string& defaultValue) {
    if (isIrregularFile(path)) return defaultValue;
    // Non-blocking, so that a FIFO put in place after the test above cannot
    // hold the open; the descriptor's own type decides.
    const kova::UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return defaultValue;

    // Line by line as the file is read, so that the lines after a match are
    // never read; a read error ends the search with what was seen so far.
    std::string pending, value;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return defaultValue;
        if (n == 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (optionValue(pending.substr(start, end - start), key, value)) return value;
        }
        pending.erase(0, start);
    }
    // The last line needs no LF.
    if (!pending.empty() && optionValue(pending, key, value)) return value;
    return defaultValue;
}

int32_t parseServiceFileInt(const std::string& path, const std::string& key, int32_t defaultValue) {
    const std::string text = parseServiceFile(path, key, std::to_string(defaultValue));
    try {
        return std::stoi(text, nullptr, 10);
    } catch (const std::logic_error&) {  // invalid_argument or out_of_range
        return defaultValue;
    }
}

std::string tegraRelease(const std::string& kernelRelease) {
    const auto tegra = kernelRelease.find("tegra");
    if (tegra == std::string::npos) return kernelRelease;
    return kernelRelease.substr(0, tegra + 5);
}

}  // namespace settings
