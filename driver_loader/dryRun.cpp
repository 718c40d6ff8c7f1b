#include "driver_loader/dryRun.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "driver_loader/board.h"
#include "driver_loader/execute.h"
#include "driver_loader/judgement.h"
#include "driver_loader/plan.h"
#include "driver_loader/settings.h"
#include "driver_loader/stopRequest.h"

namespace {

// Starts nothing and answers from what the board shows, as each kind's
// check says (stepKinds.h).
class DryRunner final : public StepRunner {
public:
    explicit DryRunner(const Board& board) : board_(board) {}
    StepResult run(const plan::Step& step) override { return stepKinds::check(step, board_); }

private:
    const Board& board_;
};

// The dry run's printer: numbers the steps that would run, lists the ones
// that would be skipped, and ends in a summary of those that will fail.
class Printer final : public Observer {
public:
    Printer(std::ostream& out, const plan::Plan& plan) : out_(out), plan_(plan) {}

    void logLine(const std::string&, kova::Priority) override {}
    void skipped(size_t step, const std::string& why) override {
        out_ << "   - " << plan_.steps[step].text << "\n     (skipped: " << why << ")\n";
        ++skipped_;
    }
    void starting(size_t) override {}
    void modulesOut(const std::vector<std::string>&) override {}
    void finished(size_t index, const stepKinds::Decision& decision, const StepResult& result) override {
        const plan::Step& step = plan_.steps[index];
        if (decision.what == stepKinds::Decision::IfListed) {
            // Shown under the probe it depends on, which printed just before.
            for (const std::string& line : stepKinds::showIfListed(step, result)) note(line);
            return;
        }
        out_ << "  " << ++count_ << ". " << step.text << "\n";
        if (!decision.why.empty()) out_ << "     (" << decision.why << ")\n";
        for (const std::string& problem : result.lines) out_ << "     will fail: " << problem << "\n";
        if (!result.lines.empty()) failing_.push_back(count_);
    }

    void summary() {
        out_ << "Summary: " << count_ << " commands would run, " << skipped_ << " skipped; ";
        if (failing_.empty()) {
            out_ << "none is known to fail.\n";
            return;
        }
        out_ << failing_.size() << (failing_.size() == 1 ? " fails" : " fail") << " for a missing file or program (";
        for (size_t i = 0; i < failing_.size(); ++i) out_ << (i ? ", " : "") << failing_[i];
        out_ << ").\n";
    }

private:
    void note(const std::string& text) { out_ << "     " << text << "\n"; }

    std::ostream& out_;
    const plan::Plan& plan_;
    int count_ = 0;
    int skipped_ = 0;
    std::vector<int> failing_;
};

}  // namespace

void printBringUpPlan(std::ostream& out, const Board& board) {
    const plan::Plan plan = plan::build(board);
    const settings::Options& options = plan.options;

    if (geteuid() != 0) out << "not root: module, clock and timer steps will fail\n";
    out << "driver_loader dry run: nothing is started or written.\n"
        << "Unit file: " << settings::kUnitFile << (options.unitFileExists ? "\n" : " (missing: defaults apply)\n")
        << "  VICBooster=" << options.vicBooster
        << (options.vicBooster != 0 ? " (VIC clock pinned)" : " (VIC clock left alone)")
        << "\n  sync_mode=" << options.readSyncMode;
    if (options.readSyncMode != options.syncMode) out << " (outside 0..2, using 0)";
    out << "\nKernel release: " << plan.release
        << "\nCommands, in order, each checked for the programs and files it uses:\n";

    Printer printer(out, plan);
    DryRunner runner(board);
    // Nothing it starts needs stopping: the signals end it as they come.
    const StopRequest never;
    execute(plan, board, runner, printer, never);
    printer.summary();
}
