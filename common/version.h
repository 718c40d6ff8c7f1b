// The programs' version, "v" and the project's version in CMakeLists.txt:
// shown by every program's --version and the loader's log banner, and kept
// in the report of each run. The definition is made at configure time
// (common/version.cpp.in), so that the version is written in one place.
#pragma once

namespace kova {

extern const char kVersion[];

}  // namespace kova
