// The loader's --dry-run: the plan a run would execute on this machine, now.
#pragma once

#include <ostream>

class Board;

// Runs the plan for `board` through the executor with a runner that starts
// nothing: prints the options read, the release, and each step that does
// work, in order, each checked for the programs and files it uses (as the
// plan names them). A step whose hook, program, module file or control file
// is missing (or a hook that cannot be executed) is marked as one that will
// fail; a step the run would skip is listed with the run's reason. Not run
// by root, it says first that the module, clock and timer steps will fail.
// Reads files on `board` but starts nothing and writes nothing.
void printBringUpPlan(std::ostream& out, const Board& board);
