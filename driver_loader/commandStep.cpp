// The work of the kinds of step that start a command through the shell.
#include <cstdlib>
#include <sstream>

#include "driver_loader/board.h"
#include "driver_loader/commandRunner.h"
#include "driver_loader/judgement.h"
#include "driver_loader/report.h"
#include "driver_loader/stepKinds.h"
#include "driver_loader/stepWork.h"

namespace stepWork {
namespace {

// Runs `command` for `step`; a command that the command runner ended
// because the run was stopped is "stopped", any other is judged as its
// kind says.
StepResult run(const plan::Step& step, const std::string& command, const Machine& machine) {
    // Output that the runner logs is rated as the step's result.
    const auto priority = [&step](int waitStatus, const std::string& output) {
        return judgement::priority(stepKinds::judge(step.kind, waitStatus, output));
    };
    const CommandResult ran =
        machine.commands.run("./", command, stepKinds::printsOutput(step.kind), stepKinds::printsOnlyOnError(step.kind),
                             priority, stepKinds::onStop(step.kind));
    StepResult result;
    result.result = ran.ended ? judgement::kStopped : stepKinds::judge(step.kind, ran.waitStatus, ran.output);
    result.status = judgement::statusText(ran.waitStatus);
    if (result.result == judgement::kFailed) result.lines = report::firstLines(ran.output);
    return result;
}

// Where the shell would find `program`, as it searches PATH; empty if nowhere.
// The loader's own PATH, not the board's: the commands run here.
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::string();
}

}  // namespace

// Every other command names board paths as they are on a board.
StepResult runCommand(const plan::Step& step, const Machine& machine) { return run(step, step.text, machine); }

StepResult runHookFile(const plan::Step& step, const Machine& machine) {
    return run(step, machine.board.path(step.text), machine);
}

// A program it starts that cannot be started, or a file it names (a module,
// a clock or power control) that does not exist, makes it fail.
StepResult checkUses(const plan::Step& step, const Board& board) {
    StepResult result;
    for (const plan::Use& use : step.uses) {
        const std::string& name = use.name;
        if (use.kind == plan::Use::File) {
            if (!board.exists(name)) result.lines.push_back(name + " is missing");
        } else if (name[0] == '/') {
            if (!board.isExecutable(name)) {
                result.lines.push_back(name + (board.exists(name) ? " is not executable" : " is missing"));
            }
        } else if (findOnPath(name).empty()) {
            result.lines.push_back(name + " is not on PATH");
        }
    }
    result.result = result.lines.empty() ? judgement::kOk : judgement::kFailed;
    return result;
}

// What it would find is only known once it runs.
StepResult checkProbe(const plan::Step& step, const Board& board) {
    StepResult result = checkUses(step, board);
    result.result = judgement::kCannotTell;
    return result;
}

std::vector<std::string> showTextIfListed(const plan::Step& step, const StepResult& checked) {
    std::vector<std::string> lines = {"if listed: " + step.text};
    for (const std::string& problem : checked.lines) lines.push_back("  that command will fail: " + problem);
    return lines;
}

}  // namespace stepWork
