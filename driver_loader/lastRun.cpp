/*
 * Loads the saved report, prints it as a table or JSON, and derives the exit status from it.
 */
#include "driver_loader/lastRun.h"

#include "driver_loader/report.h"

int printLastRun(std::ostream& out, std::ostream& err, bool json, const std::string& root) {
    report::Report report;
    std::string why;
    // Any result but Loaded ends here, before anything is printed on out.
    if (report::load(report::reportPath(root), report, why) != report::LoadResult::Loaded) {
        err << "driver_loader: no report of a run: " << why << "\n";
        return 2;
    }
    if (json) {
        report::printJson(out, report);
    } else {
        report::printTable(out, report);
    }
    return report::failed(report) ? 1 : 0;
}
