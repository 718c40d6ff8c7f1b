// A fresh directory under /tmp for one test, removed with all it holds when
// its owner goes (a fixture's member, or a test's local).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

class TempDir {
public:
    // `prefix` names the directory ("/tmp/PREFIX-XXXXXX"); a directory that
    // cannot be made fails the test that wanted it.
    explicit TempDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            throw std::runtime_error("no temporary directory " + pattern + ": " + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~TempDir() { remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Removes it now; false when something in it could not be removed.
    bool remove() {
        if (path_.empty()) return true;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error) return false;
        path_.clear();
        return true;
    }

private:
    std::string path_;
};

}  // namespace support
