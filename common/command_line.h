// The part of the command line that the three programs share.
#pragma once

#include <iosfwd>

namespace kova {

// As GNU tools do: -h or --help prints `help`, --version prints
// "<program> <version>", wherever among the arguments it stands and before
// anything else on the command line is looked at; the first of them wins.
// True when one was answered (the program then exits 0); the program judges
// every other argument itself.
bool answerHelpOrVersion(int argc, const char* const* argv, const char* program, const char* help,
                         std::ostream& out);

}  // namespace kova
