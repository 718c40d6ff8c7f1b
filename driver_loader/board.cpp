/*
 * Answers file questions through stat, where a failed stat counts as no, and describes the running
 * machine.
 */
#include "driver_loader/board.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

bool fileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

bool isIrregularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    // The regular-file test matters because access also grants X_OK for a searchable directory.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

Board Board::thisMachine() {
    struct utsname system {};
    return Board("", uname(&system) == 0 ? system.release : "");
}
