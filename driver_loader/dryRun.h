// The loader's --dry-run: what a run would do on this machine, now.
#pragma once

#include <ostream>

// Prints the options read, the release, each hook and each command in order
// with whether its file exists. Reads files but starts nothing.
void printBringUpPlan(std::ostream& out);
