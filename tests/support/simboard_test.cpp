// The simulated board as a tool: its command line, run as root and as an
// ordinary user.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_board.h"

namespace {

TEST(SimboardCommandLine, HelpPrintsTheUsage) {
    for (const char* option : {"--help", "-h"}) {
        const sim::Result help = sim::run({SIMBOARD_TOOL, option});
        EXPECT_EQ(help.status, 0) << option;
        EXPECT_EQ(help.out.rfind("simboard: a simulated KOVA-T Jetson board", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("simboard run [SHAPE...] -- COMMAND"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    const sim::Result wrong = sim::run({SIMBOARD_TOOL, "--bogus"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "simboard: unknown mode: --bogus (see 'simboard --help')\n");
}

// An ordinary user is told that root is needed and why, before anything is
// tried, for both modes.
TEST(SimboardCommandLine, SaysItNeedsRootAndWhy) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--", "true"}, {"setup", "--imu", "0"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv = {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--",
                                         SIMBOARD_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        const sim::Result result = sim::run(argv);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("simboard: needs root: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("private mount namespace"), std::string::npos) << result.err;
        EXPECT_EQ(sim::lines(result.err).size(), 1u) << result.err;
    }
}

}  // namespace
