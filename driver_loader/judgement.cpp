#include "driver_loader/judgement.h"

#include <sys/wait.h>

#include "common/text.h"

namespace judgement {

const char* judge(plan::StepKind kind, int waitStatus, const std::string& output) {
    const bool exited = waitStatus != -1 && WIFEXITED(waitStatus);
    const int code = exited ? WEXITSTATUS(waitStatus) : -1;
    switch (kind) {
        case plan::StepKind::CameraRemoval:
            if (code == 0) return kOk;
            // The camera modules are removed whenever their file exists, loaded
            // or not: one that was not loaded leaves nothing to undo.
            if (exited && output.find("is not currently loaded") != std::string::npos) return kNotLoaded;
            return kFailed;
        case plan::StepKind::ModuleProbe:
            // A silent grep that exits 0 lists nothing: no line, no module.
            if (code == 0) return kova::trim(output).empty() ? kNotListed : kListed;
            if (code == 1 && output.empty()) return kNotListed;
            return kFailed;
        default:
            return code == 0 ? kOk : kFailed;
    }
}

std::string statusText(int waitStatus) {
    if (waitStatus == -1) return "no status";
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    if (WIFEXITED(waitStatus)) {
        return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    }
    return "status " + std::to_string(waitStatus);
}

}  // namespace judgement
