// Moving an entry out of the way, as both programs do when they find
// something at a name that must be theirs (the daemon's socket path, the
// loader's bring-up lock): it is renamed within its directory to
// "<name>.moved-<16 random hex digits>", never over anything, and nothing in
// it is opened, followed or removed, so that whoever put it there finds it,
// contents and all, under the new name.
#pragma once

#include <string>

namespace kova {

// 16 hex digits from the kernel's random source: names that another
// account cannot guess and make first.
std::string randomSuffix();

// Moves the entry `name` of the directory `dirFd` (AT_FDCWD: `name` is a
// path) aside: its new name (as `name` gives it, with the suffix), or "" with
// errno set (ENOENT: nothing was there any more).
std::string moveAside(int dirFd, const std::string& name);

}  // namespace kova
