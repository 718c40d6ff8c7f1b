// The shell command runner, run against the real /bin/sh.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "driver_loader/debug.h"
#include "driver_loader/board.h"
#include "driver_loader/shellRunner.h"

namespace {

// The log switch is read once per process: turn it on before any test runs.
const bool kLogOn = (setenv("KOVA_DAEMON_DEBUG", "1", 1), true);

std::string runCapturingLog(const std::string& command, bool printOutput, bool onlyOnError,
                            std::string* output = nullptr) {
    testing::internal::CaptureStderr();
    const std::string result = startBlockingProcess("./", command, printOutput, onlyOnError);
    if (output != nullptr) *output = result;
    return testing::internal::GetCapturedStderr();
}

TEST(LoggingRule, LogsNonEmptyOutputOfCommandsAskedForAndFailedWhenOnlyOnError) {
    ASSERT_TRUE(kLogOn && Debug::debugEnabled());
    const int exit0 = 0, exit1 = 1 << 8, killed = SIGKILL;
    const struct {
        bool printOutput, onlyOnError;
        const char* output;
        int status;
        bool logged;
    } cases[] = {
        {false, false, "x\n", exit1, false},
        {false, true, "x\n", exit1, false},
        {true, false, "", exit1, false},
        {true, true, "", -1, false},
        {true, false, "x\n", exit0, true},
        {true, false, "x\n", exit1, true},
        {true, true, "x\n", exit0, false},
        {true, true, "x\n", exit1, true},
        {true, true, "x\n", -1, true},
        {true, true, "x\n", killed, false},  // a signal leaves exit code 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outputShouldBeLogged(c.printOutput, c.onlyOnError, c.output, c.status),
                  c.logged)
            << c.printOutput << c.onlyOnError << " '" << c.output << "' status " << c.status;
    }
}

TEST(Runner, LogsOneEntryWithTheCommandAsPassedAndTheWholeOutput) {
    std::string output;
    const std::string log = runCapturingLog("printf 'a\\nb\\n'", true, false, &output);
    EXPECT_EQ(output, "a\nb\n");
    // One prefix only, then the message with its own empty line after it.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[KOVA-T Daemon\] Process printf 'a\\nb\\n' outputs a\nb\n\n)")))
        << log;
}

TEST(Runner, RealCommandsFollowTheRule) {
    EXPECT_EQ(runCapturingLog("echo fine", true, true), "");
    EXPECT_NE(runCapturingLog("echo broken; exit 3", true, true), "");
    EXPECT_EQ(runCapturingLog("exit 1", true, true), "");  // failed, but silent
    EXPECT_EQ(runCapturingLog("echo dying; kill -9 $$", true, true), "");
    EXPECT_EQ(runCapturingLog("echo quiet; exit 3", false, false), "");
}

TEST(Runner, ReturnsLongOutputWholeAndInOrder) {
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += std::to_string(i % 10);
    expected += "\n";
    for (int i = 0; i < 50; ++i) expected += "line " + std::to_string(i) + "\n";
    const std::string command =
        "printf '%s\\n' " + expected.substr(0, 300) + "; i=0; while [ $i -lt 50 ]; do echo line $i; i=$((i+1)); done";
    EXPECT_EQ(startBlockingProcess("./", command, false, false), expected);
}

// A flood keeps exactly the first kOutputKept bytes, is read to its end (the
// command is not cut short: its wait status is its own) and is noted in the
// log with the amount dropped.
TEST(Runner, KeepsTheFirstMebibyteOfAFloodAndReadsTheRestToTheEnd) {
    const size_t kept = kOutputKept;
    const size_t total = 3 * kept + 123;
    const std::string command = "head -c " + std::to_string(total) +
                                " /dev/zero | tr '\\0' y; echo; exit 4";
    std::string output;
    testing::internal::CaptureStderr();
    int status = -1;
    output = startBlockingProcess("./", command, true, false, &status);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(output.size(), kept);
    EXPECT_EQ(output.find_first_not_of('y'), std::string::npos);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_NE(log.find("] Process " + command + " wrote " + std::to_string(total + 1 - kept) +
                       " more bytes of output, dropped (only the first 1048576 are kept)\n"),
              std::string::npos)
        << log.substr(log.size() > 300 ? log.size() - 300 : 0);

    // Exactly the limit: nothing dropped, nothing noted.
    testing::internal::CaptureStderr();
    output = startBlockingProcess(
        "./", "head -c " + std::to_string(kept) + " /dev/zero | tr '\\0' y", true, false);
    EXPECT_EQ(output.size(), kept);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("dropped"), std::string::npos);
}

TEST(Runner, CapturesStandardErrorOfTheLastCommandOfAPipelineOnly) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(startBlockingProcess("./", "echo early >&2 | sh -c 'echo late >&2'", false, false),
              "late\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "early\n");
}

TEST(Runner, RunsInTheWorkingDirectoryAndSkipsTheCommandWhenItIsMissing) {
    EXPECT_EQ(startBlockingProcess("/", "pwd", false, false), "/\n");
    std::string output;
    testing::internal::CaptureStderr();  // the shell's complaint about cd
    output = startBlockingProcess("/nonexistent", "echo ran", true, false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "");
}

TEST(FileExists, FollowsLinksAndAcceptsAnyKindOfFile) {
    char dir[] = "/tmp/kova_exists_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    ASSERT_EQ(symlink((base + "/missing").c_str(), (base + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), (base + "/link").c_str()), 0);
    EXPECT_TRUE(fileExists(base));
    EXPECT_TRUE(fileExists(base + "/link"));
    EXPECT_TRUE(fileExists("/dev/null"));
    EXPECT_FALSE(fileExists(base + "/dangling"));
    EXPECT_FALSE(fileExists(base + "/missing"));
    unlink((base + "/dangling").c_str());
    unlink((base + "/link").c_str());
    rmdir(dir);
}

}  // namespace
