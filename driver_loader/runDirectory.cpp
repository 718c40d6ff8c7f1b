/*
 * Decides where the loader's own directory lies and opens it in such a way that what is checked is
 * also what is used. open() makes the directory if it is to be written, takes a descriptor without
 * following a link, and lets ownedAndPrivate() judge that descriptor rather than the path. Callers
 * then reach their files relative to the descriptor.
 */
#include "driver_loader/runDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runDirectory {

std::string path(const std::string& root) {
    // The effective user decides, as in the ownership check below.
    if (!root.empty() || geteuid() == 0) return root + "/run/kova-t";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value is refused as well, since the result would depend on the working
    // directory.
    if (runtime == nullptr || runtime[0] != '/') return std::string();
    return std::string(runtime) + "/kova-t";
}

bool ownedAndPrivate(int fd, const std::string& name, std::string& why) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        why = name + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_uid != geteuid()) {
        why = name + " belongs to uid " + std::to_string(info.st_uid) + ", not to uid " + std::to_string(geteuid());
        return false;
    }
    // 077 picks out the group and other bits: 0700 and 0600 pass, 0750 leaves 050 and is refused.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        why = name + " is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

kova::UniqueFd open(const std::string& directory, Use use, std::string& why) {
    // Makes the last component alone, so the parent must exist. EEXIST is no error yet: what is
    // there is examined below.
    if (use == Use::Write && mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        why = directory + ": " + std::strerror(errno);
        return kova::UniqueFd();
    }
    // O_NOFOLLOW: a symbolic link at the path fails (ELOOP).
    kova::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        // Kept because lstat() may overwrite errno. The lstat() serves the wording of the message;
        // the refusal is already settled.
        const int error = errno;
        struct stat info {};
        const bool found = lstat(directory.c_str(), &info) == 0;
        why = found && S_ISLNK(info.st_mode)  ? directory + " is a symbolic link"
              : found && !S_ISDIR(info.st_mode) ? directory + " is not a directory"
                                                : directory + ": " + std::strerror(error);
        return dir;
    }
    struct stat info {};
    if (use == Use::Write && fstat(dir.get(), &info) == 0 && info.st_uid == geteuid() &&
        (info.st_mode & 07777) != 0700) {
        fchmod(dir.get(), 0700);  // whether it worked is checked below
    }
    if (!ownedAndPrivate(dir.get(), directory, why)) return kova::UniqueFd();
    return dir;
}

}  // namespace runDirectory
