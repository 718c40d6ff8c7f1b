/*
 * Feeds fixed kernel release strings to settings::tegraRelease and compares each result, with no
 * board or real uname call needed.
 */
#include "driver_loader/settings.h"

#include <gtest/gtest.h>

namespace {

TEST(TegraRelease, CutsRightAfterTheFirstTegraOrKeepsTheWholeRelease) {
    // Cutting at the last match would turn "5.10.120-tegra-tegra2" into "5.10.120-tegra-tegra";
    // the uppercase row pins case-sensitive matching.
    const struct {
        const char* uname;
        const char* release;
    } cases[] = {
        {"5.15.136-tegra", "5.15.136-tegra"},
        {"5.15.136-tegra-rt", "5.15.136-tegra"},
        {"5.10.120-tegra-tegra2", "5.10.120-tegra"},
        {"6.1.0-amd64", "6.1.0-amd64"},
        {"5.15.136-TEGRA", "5.15.136-TEGRA"},
        {"", ""},  // uname failed
    };
    for (const auto& c : cases) EXPECT_EQ(settings::tegraRelease(c.uname), c.release);
}

}  // namespace
