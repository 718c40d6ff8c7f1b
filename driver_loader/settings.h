// What the bring-up is configured with: the two options of its unit file
// and the kernel release its module paths are built from.
#pragma once

#include <cstdint>
#include <string>

class Board;

namespace settings {

constexpr const char* kUnitFile = "/etc/systemd/system/kova_t_daemon.service";

struct Options {
    bool unitFileExists = false;
    bool unitFileIrregular = false;  // there, but no regular file: defaults apply
    int32_t vicBooster = 0;          // not 0: the VIC clock is pinned
    int32_t readSyncMode = 0;        // as the unit file gives it
    int32_t syncMode = 0;            // as used: 0 for values outside 0..2
};

// The options of the unit file on `board`, each 0 when absent or unusable.
Options readOptions(const Board& board);

// The value of the first `key = value` line of `path` whose value is not
// blank; `defaultValue` when there is none, the file cannot be read or it
// is not a regular file (reading a FIFO would wait for a writer for ever).
std::string parseServiceFile(const std::string& path, const std::string& key, const std::string& defaultValue);
// The same option converted as std::stoi does (leading number, rest
// ignored); `defaultValue` when it holds no number or one out of range.
int32_t parseServiceFileInt(const std::string& path, const std::string& key, int32_t defaultValue);

// The kernel release cut right after its first "tegra", or whole.
std::string tegraRelease(const std::string& kernelRelease);

}  // namespace settings
