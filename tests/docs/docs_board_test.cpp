// The documents against the programs: the reply table in doc/imu-control.md and in
// imu_daemon(8), and the imu_ctl examples, run on the simulated board.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

const std::string kReadme = std::string(KOVA_SOURCE_DIR) + "/README.md";
const std::string kImuControl = std::string(KOVA_SOURCE_DIR) + "/doc/imu-control.md";
const std::string kManPages = std::string(KOVA_SOURCE_DIR) + "/packaging/man/pages.md";

// The lines of each fenced block that follows a line starting with `marker`
// (every block when `marker` is empty).
std::vector<std::vector<std::string>> fencedBlocks(const std::string& file, const std::string& marker) {
    const std::vector<std::string> lines = sim::lines(sim::readFile(file));
    std::vector<std::vector<std::string>> blocks;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool opens = lines[i].rfind("```", 0) == 0 &&
                           (marker.empty() || (i > 0 && lines[i - 1].rfind(marker, 0) == 0));
        if (!opens) continue;
        std::vector<std::string> block;
        for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) block.push_back(lines[i]);
        blocks.push_back(block);
    }
    return blocks;
}

struct Example {
    std::string request;
    std::string reply;
};

// "set timer 9 1            ERR   there is no IMU 9": the request, then the
// reply (OK, ERR, or - for none), then a comment, two blanks or more apart.
std::vector<Example> replyExamples(const std::string& file) {
    std::vector<Example> examples;
    static const std::regex row(R"((\S(?:\S| (?! ))*)  +(OK|ERR|-)(  +.*)?)");
    for (const auto& block : fencedBlocks(file, "<!-- reply examples")) {
        for (const std::string& line : block) {
            std::smatch match;
            if (!std::regex_match(line, match, row)) {
                ADD_FAILURE() << file << ": not an example row: " << line;
                continue;
            }
            const std::string request = match[1].str() == "(blank)" ? "  \n" : match[1].str() + "\n";
            const std::string reply = match[2].str() == "-" ? "" : match[2].str() + "\n";
            examples.push_back({request, reply});
        }
    }
    return examples;
}

TEST_F(ImuDaemon, TheDocumentedRepliesAreTheDaemons) {
    ASSERT_NO_FATAL_FAILURE(startWithDriverRanges({"--imu", "0,2"}));  // the board the documents name
    for (const std::string& file : {kImuControl, kManPages}) {
        SCOPED_TRACE(file);
        const std::vector<Example> examples = replyExamples(file);
        EXPECT_GE(examples.size(), 5u) << "no reply table found";
        for (const Example& e : examples) EXPECT_EQ(request(e.request), e.reply) << e.request;
    }
}

// Every imu_ctl command line shown in a code block of the README, of
// doc/imu-control.md or of the
// man pages succeeds on a board with the IMUs 0, 1 and 2.
TEST_F(ImuDaemon, TheDocumentedImuCtlExamplesWork) {
    ASSERT_NO_FATAL_FAILURE(startWithDriverRanges({"--imu", "0,1,2"}));
    int run = 0;
    for (const std::string& file : {kReadme, kImuControl, kManPages}) {
        for (const auto& block : fencedBlocks(file, "")) {
            for (std::string line : block) {
                if (line.rfind("imu_ctl ", 0) != 0) continue;
                line = line.substr(0, line.find('#'));
                std::vector<std::string> argv = {IMU_CTL_BIN};
                std::istringstream words(line.substr(std::string("imu_ctl ").size()));
                for (std::string word; words >> word;) argv.push_back(word);
                const sim::Result result = sim::run(argv);
                EXPECT_EQ(result.status, 0) << file << ": " << line << "\n" << result.err;
                ++run;
            }
        }
    }
    EXPECT_GE(run, 8);
}

}  // namespace
