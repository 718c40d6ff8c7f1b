// The loader's --dry-run: the plan a run would execute on this machine, now.
#pragma once

#include <ostream>
#include <string>

// Prints the options read, the release, and each step of the plan that runs
// something, in order, each checked for the programs and files it uses (as
// the plan names them): a step whose hook, program, module file or control
// file is missing (or a hook that cannot be executed) is marked as one that
// will fail. Not run by root, it says first that the module, clock and timer
// steps will fail. Reads files under `root` ("" on a board) but starts
// nothing and writes nothing.
void printBringUpPlan(std::ostream& out, const std::string& root = "");
