// The expected whole bring-up, written once in tests/expected-bring-up/ for
// the tests that run the loader through its seam and on the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace expected {

// The commands of tests/expected-bring-up/whole.commands for the module
// directory `modules` (/usr/lib/modules/RELEASE), the sync mode in use, and
// with or without the VIC step.
inline std::vector<std::string> wholeBringUp(const std::string& modules, const std::string& syncMode, bool vic) {
    std::ifstream in(EXPECTED_BRING_UP_DIR "/whole.commands");
    EXPECT_TRUE(in.good()) << "cannot read " EXPECTED_BRING_UP_DIR "/whole.commands";
    auto substitute = [](std::string line, const std::string& name, const std::string& value) {
        for (size_t at; (at = line.find(name)) != std::string::npos;) line.replace(at, name.size(), value);
        return line;
    };
    std::vector<std::string> commands;
    const std::string vicTag = "vic: ";
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind(vicTag, 0) == 0) {
            if (!vic) continue;
            line.erase(0, vicTag.size());
        }
        commands.push_back(substitute(substitute(line, "{modules}", modules), "{sync_mode}", syncMode));
    }
    return commands;
}

}  // namespace expected
