// The expected whole bring-up, written once in tests/expected-bring-up/ for
// the tests that run the loader through its seam and on the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace expected {

// The steps of tests/expected-bring-up/whole.commands that run, for the
// module directory `modules` (/usr/lib/modules/RELEASE), the sync mode in
// use, and with or without the VIC step: each step's command, or for a step
// that starts none what it does.
struct Step {
    std::string ran;
    bool startsACommand;
};
inline std::vector<Step> wholeBringUpSteps(const std::string& modules, const std::string& syncMode, bool vic) {
    std::ifstream in(EXPECTED_BRING_UP_DIR "/whole.commands");
    EXPECT_TRUE(in.good()) << "cannot read " EXPECTED_BRING_UP_DIR "/whole.commands";
    auto substitute = [](std::string line, const std::string& name, const std::string& value) {
        for (size_t at; (at = line.find(name)) != std::string::npos;) line.replace(at, name.size(), value);
        return line;
    };
    auto strip = [](std::string& line, const std::string& tag) {
        if (line.rfind(tag, 0) != 0) return false;
        line.erase(0, tag.size());
        return true;
    };
    std::vector<Step> steps;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (strip(line, "vic: ") && !vic) continue;
        const bool command = !strip(line, "no command: ");
        steps.push_back({substitute(substitute(line, "{modules}", modules), "{sync_mode}", syncMode), command});
    }
    return steps;
}

// Their commands, in order.
inline std::vector<std::string> wholeBringUp(const std::string& modules, const std::string& syncMode, bool vic) {
    std::vector<std::string> commands;
    for (const Step& step : wholeBringUpSteps(modules, syncMode, vic)) {
        if (step.startsACommand) commands.push_back(step.ran);
    }
    return commands;
}

// How many steps a whole bring-up runs (the summary's "N steps").
inline int wholeBringUpStepCount(bool vic) {
    return static_cast<int>(wholeBringUpSteps("/usr/lib/modules/RELEASE", "0", vic).size());
}

}  // namespace expected
