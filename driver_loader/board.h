// The machine a bring-up runs on, as the loader sees it besides the commands
// it starts: the directory every path it examines or writes itself lies
// under ("" on a board), and the kernel release. The plan, the run and the
// dry run ask their file questions here, so that a test lays a board out in
// a temporary directory and names its release, and nothing of the host
// leaks in.
#pragma once

#include <string>
#include <utility>

// The file questions themselves, on a whole path. stat(2) follows links, so
// a dangling link does not exist.
bool fileExists(const std::string& path);
// Exists but is no regular file: a FIFO, a directory, a device.
bool isIrregularFile(const std::string& path);
// A regular file this process may execute.
bool isExecutableFile(const std::string& path);

class Board {
public:
    Board(std::string root, std::string kernelRelease)
        : root_(std::move(root)), kernelRelease_(std::move(kernelRelease)) {}

    // The machine this process runs on: root "", the release from uname(2)
    // ("" when the system identification cannot be read).
    static Board thisMachine();

    const std::string& root() const { return root_; }
    // Whole, as uname gives it.
    const std::string& kernelRelease() const { return kernelRelease_; }

    // `boardPath` (absolute, as on a board) where this process finds it.
    std::string path(const std::string& boardPath) const { return root_ + boardPath; }
    bool exists(const std::string& boardPath) const { return fileExists(path(boardPath)); }
    bool isIrregular(const std::string& boardPath) const { return isIrregularFile(path(boardPath)); }
    bool isExecutable(const std::string& boardPath) const { return isExecutableFile(path(boardPath)); }

private:
    std::string root_;
    std::string kernelRelease_;
};
