#include "driver_loader/shellRunner.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver_loader/debug.h"

namespace {

// A shell started by popen. Closing waits for the shell and yields its wait
// status; the destructor closes a pipe nobody closed explicitly. Not a
// kova::UniqueFd: the stream and the shell behind it end only in pclose.
class ShellPipe {
public:
    explicit ShellPipe(const std::string& commandLine)
        // "e": the read end must not leak into later commands.
        : pipe_(popen(commandLine.c_str(), "re")) {}
    ~ShellPipe() { close(); }
    ShellPipe(const ShellPipe&) = delete;
    ShellPipe& operator=(const ShellPipe&) = delete;

    FILE* get() const { return pipe_; }
    int close() {
        if (pipe_ == nullptr) return -1;
        const int status = pclose(pipe_);
        pipe_ = nullptr;
        return status;
    }

private:
    FILE* pipe_;
};

// Failed as the logging rule counts it: no wait status, or an exit code
// other than 0. A shell ended by a signal has exit code 0 in bits 8-15, so
// it does not count as failed here.
bool commandFailed(int waitStatus) { return waitStatus == -1 || WEXITSTATUS(waitStatus) != 0; }

}  // namespace

std::string startBlockingProcess(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                                 bool onlyOnError, int* waitStatus, const OutputPriority& priority) {
    if (waitStatus != nullptr) *waitStatus = -1;
    ShellPipe pipe("cd " + workingDir + " && " + shellCommand + " 2>&1");
    if (pipe.get() == nullptr) return std::string();

    std::string output;
    unsigned long long dropped = 0;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        const size_t length = std::strlen(buffer);
        const size_t room = kOutputKept - output.size();
        output.append(buffer, std::min(length, room));
        if (length > room) {
            dropped = length - room;
            break;
        }
    }
    if (dropped > 0) {
        // Past the limit only the amount matters: read in large blocks until
        // every writer has closed the pipe, as the command's end is awaited
        // either way.
        std::vector<char> sink(64 * 1024);
        size_t count;
        while ((count = std::fread(sink.data(), 1, sink.size(), pipe.get())) > 0) dropped += count;
    }
    const int status = pipe.close();
    if (waitStatus != nullptr) *waitStatus = status;
    if (outputShouldBeLogged(printOutput, onlyOnError, output, status)) {
        const kova::Priority rated = priority ? priority(status, output)
                                     : commandFailed(status) ? kova::Priority::Error
                                                             : kova::Priority::Info;
        Debug::debugPrint(rated, "[KOVA-T Daemon] Process %s outputs %s\n", shellCommand.c_str(), output.c_str());
        if (dropped > 0) {
            Debug::debugPrint(rated,
                              "[KOVA-T Daemon] Process %s wrote %llu more bytes of output, dropped "
                              "(only the first %zu are kept)\n",
                              shellCommand.c_str(), dropped, kOutputKept);
        }
    }
    return output;
}

bool outputShouldBeLogged(bool printOutput, bool onlyOnError, const std::string& output, int waitStatus) {
    if (!printOutput || output.empty()) return false;
    return !onlyOnError || commandFailed(waitStatus);
}

CommandResult ShellRunner::run(const std::string& workingDir, const std::string& shellCommand, bool printOutput,
                               bool onlyOnError, const OutputPriority& priority) {
    CommandResult result;
    result.output =
        startBlockingProcess(workingDir, shellCommand, printOutput, onlyOnError, &result.waitStatus, priority);
    return result;
}
