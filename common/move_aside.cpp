#include "common/move_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kova {

std::string randomSuffix() {
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Early in boot the pool may not be ready: still unique per call.
        static unsigned counter = 0;
        const unsigned long mixed = static_cast<unsigned long>(getpid()) * 2654435761UL ^
                                    static_cast<unsigned long>(time(nullptr)) ^ ++counter;
        std::memcpy(bytes, &mixed, sizeof mixed < sizeof bytes ? sizeof mixed : sizeof bytes);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char byte : bytes) {
        suffix += kHex[byte >> 4];
        suffix += kHex[byte & 15];
    }
    return suffix;
}

std::string moveAside(int dirFd, const std::string& name) {
    // A name taken by chance (or made in between) is tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string aside = name + ".moved-" + randomSuffix();
        // RENAME_NOREPLACE: an entry at the new name is never replaced.
        int moved = renameat2(dirFd, name.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: the name is random.
            struct stat info {};
            if (fstatat(dirFd, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) continue;
            moved = renameat(dirFd, name.c_str(), dirFd, aside.c_str());
        }
        if (moved == 0) return aside;
        if (errno != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

}  // namespace kova
