/*
 * Turns a command's wait status into short text and a step's result into a journal priority.
 */
#include "driver_loader/judgement.h"

#include <sys/wait.h>

namespace judgement {

std::string statusText(int waitStatus) {
    // Tested first because -1 is no wait status to decode. On Linux, 256 gives "exit 1" and 9
    // gives "signal 9".
    if (waitStatus == -1) return "no status";
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    if (WIFEXITED(waitStatus)) {
        return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    }
    return "status " + std::to_string(waitStatus);
}

kova::Priority priority(const std::string& result) {
    return result == kFailed ? kova::Priority::Error : kova::Priority::Info;
}

}  // namespace judgement
