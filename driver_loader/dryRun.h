// The loader's --dry-run: what a run would do on this machine, now.
#pragma once

#include <ostream>

// Prints the options read, the release, and each hook and command in order,
// each checked for the programs and files it would use: a step whose hook,
// program, module file or control file is missing (or a hook that cannot be
// executed) is marked as one that will fail. Reads files but starts nothing
// and writes nothing.
void printBringUpPlan(std::ostream& out);
