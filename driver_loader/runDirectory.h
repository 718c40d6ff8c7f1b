// The loader's own directory under /run, which holds the report of the last
// run (report.h) and the lock of the bring-up (runLock.h): where it is, and
// how it is opened. Another account must not be able to plant a report
// there or take the lock, so the writer and the reader open it alike: no
// symbolic link, a directory, owned by the effective user, private.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace runDirectory {

// ROOT/run/kova-t for root (and under any non-empty root); for another user
// $XDG_RUNTIME_DIR/kova-t (that user's own directory under /run/user); ""
// when there is none.
std::string path(const std::string& root);
// Why path() gave "".
constexpr char kNoPlace[] = "not root, and XDG_RUNTIME_DIR is not set";

enum class Use {
    Write,  // made (0700) when missing; a looser mode (0755, left by an
            // older version) is set to 0700
    Read,   // refused unless private
};

// Opens `directory` for `use`: a descriptor (close-on-exec) that *at calls
// may use, or none, with `why` saying what is wrong ("<directory>: No such
// file or directory" when it is missing).
kova::UniqueFd open(const std::string& directory, Use use, std::string& why);

// Whether `fd` (named `name` in `why`) belongs to the effective user and
// gives group and others no access.
bool ownedAndPrivate(int fd, const std::string& name, std::string& why);

}  // namespace runDirectory
