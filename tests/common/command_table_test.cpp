// The command table is the one list of the daemon's commands: what people
// read of it (the man pages, doc/imu-control.md, the bash completion) names
// exactly its commands, in its order, so that a command added to the table
// and not to them, or the other way round, fails here. Likewise the udev
// rule and the attributes the commands write.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/imu_command.h"
#include "common/imu_names.h"

namespace {

std::string readSource(const std::string& path) {
    std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> tableNames() {
    std::vector<std::string> names;
    for (const imu_command::Kind& kind : imu_command::kKinds) names.push_back(kind.name);
    return names;
}

std::string joined(const std::vector<std::string>& names, const std::string& separator,
                   const std::string& before = "", const std::string& after = "") {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : separator) + before + name + after;
    return text;
}

// Every match of `pattern`'s first group in `text`; at least one expected.
std::vector<std::string> lists(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    EXPECT_FALSE(found.empty()) << "no command list matches " << pattern;
    return found;
}

TEST(CommandTable, TheUsageNamesItsCommands) {
    EXPECT_EQ(imu_command::usage(), "Usage: set [" + joined(tableNames(), "|") + "] <device_number> <value>");
}

// Each place that lists the commands: the file, a pattern whose first group
// is one such list, and how the list is written.
TEST(CommandTable, TheDocumentsAndTheCompletionListItsCommands) {
    const std::vector<std::string> names = tableNames();
    const struct {
        const char* file;
        const char* pattern;
        std::string list;
    } places[] = {
        // The synopsis of the protocol: set <bmifreq|...> <device> <value>.
        {"packaging/man/pages.md", R"(set <([a-z_|]+)> <device>)", joined(names, "|")},
        {"doc/imu-control.md", R"(set <([a-z_|]+)> <device>)", joined(names, "|")},
        // imu_ctl(1)'s synopsis.
        {"packaging/man/pages.md", R"(\*\*imu_ctl set\*\* ((?:\*\*[a-z_]+\*\*\|?)+) \*device\*)",
         joined(names, "|", "**", "**")},
        // imu_daemon(8)'s list of the commands, one item each.
        {"packaging/man/pages.md", R"(```\n\n((?:\* \*\*[a-z_]+\*\*\n  .*\n)+))", ""},
        // What bash offers after "imu_ctl set".
        {"packaging/bash-completion/imu_ctl", R"(set:2\).*compgen -W '([^']*)')", joined(names, " ")},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(std::string(place.file) + ": " + place.pattern);
        for (const std::string& list : lists(readSource(place.file), place.pattern)) {
            if (!place.list.empty()) {
                EXPECT_EQ(list, place.list);
                continue;
            }
            // An item per command: its name, then its description.
            std::vector<std::string> items;
            const std::regex item(R"(\* \*\*([a-z_]+)\*\*\n)");
            for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
                items.push_back((*it)[1].str());
            }
            EXPECT_EQ(items, names);
        }
    }
}

// The udev rule gives the daemon's group exactly the attributes the daemon
// writes: each of them, on both of its lines (chgrp and chmod), and no other.
TEST(CommandTable, TheUdevRuleGivesTheDaemonTheAttributesItWritesAndNoOther) {
    std::vector<std::string> attributes;
    for (const char* attribute : kova::kAttributes) attributes.push_back(std::string("/sys%p/") + attribute);
    const std::vector<std::string> lines =
        lists(readSource("packaging/udev/60-kova-t-imu.rules"), R"re(RUN\+="/bin/ch(?:grp [^ ]+|mod g\+w) ([^"]*)")re");
    EXPECT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_EQ(line, joined(attributes, " "));
}

// The account the package makes is the one imu_ctl trusts besides root.
TEST(CommandTable, ThePackageMakesTheDaemonsAccount) {
    EXPECT_EQ(lists(readSource("packaging/sysusers.d/kova-t-drivers.conf"), R"(\nu ([^ ]+) )"),
              std::vector<std::string>{kova::kDaemonAccount});
}

}  // namespace
