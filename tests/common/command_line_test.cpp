#include "common/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// -h, --help and --version win wherever they stand, the first of them
// first; nothing else is taken for one of them, and nothing else is printed.
TEST(AnswerHelpOrVersion, TheFirstHelpOrVersionWinsWhereverItStands) {
    const std::string version = std::string("tool ") + KOVA_VERSION + "\n";
    const struct {
        std::vector<const char*> args;
        std::string out;  // "" when the program is to go on
    } cases[] = {
        {{"-h"}, "HELP"},
        {{"--bogus", "--help"}, "HELP"},
        {{"--version"}, version},
        {{"set", "timer", "--version", "-h"}, version},
        {{"-h", "--version"}, "HELP"},
        {{}, ""},
        {{"--helpme", "-hv", "--Version", "-version", "-", ""}, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"tool"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out;
        const bool answered = kova::answerHelpOrVersion(static_cast<int>(argv.size()), argv.data(), "tool", "HELP", out);
        EXPECT_EQ(answered, !c.out.empty()) << testing::PrintToString(c.args);
        EXPECT_EQ(out.str(), c.out) << testing::PrintToString(c.args);
    }
}

}  // namespace
