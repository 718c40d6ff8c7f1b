// driver_loader --last [--json]: the report of the last run.
#pragma once

#include <ostream>
#include <string>

// Prints the report kept under `root` ("" on a board) as a table, or as JSON.
// Returns the exit status: 0 when no step failed, 1 when one did (or the run
// did not finish), 2 when there is no report (one line on `err` says why).
int printLastRun(std::ostream& out, std::ostream& err, bool json, const std::string& root = "");
