/*
 * Checks how output lines get a priority prefix when a stream is the systemd journal. The first
 * test compares descriptors with JOURNAL_STREAM, the second turns a priority into its prefix, and
 * the third puts a prefix on the lines of a text. The variable belongs to the whole process, so
 * the first test sets it before each check and clears it at the end.
 */
#include "common/journal_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/unique_fd.h"

namespace {

// Builds the form JOURNAL_STREAM uses, device and inode number in decimal with a colon between,
// for example "14:5021".
std::string streamName(int fd) {
    struct stat info {};
    EXPECT_EQ(fstat(fd, &info), 0);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Only the stream JOURNAL_STREAM names is the journal: another stream, a
// missing or a malformed value is not, so that nothing is prefixed there.
TEST(JournalStream, OnlyTheNamedStreamIsTheJournal) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const kova::UniqueFd read(ends[0]), write(ends[1]);
    const kova::UniqueFd other(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const std::string name = streamName(write.get());

    // The test process may itself have inherited the variable, so it is cleared before the case
    // without one.
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(kova::isJournalStream(write.get()));
    setenv("JOURNAL_STREAM", name.c_str(), 1);
    EXPECT_TRUE(kova::isJournalStream(write.get()));
    EXPECT_TRUE(kova::isJournalStream(read.get())) << "both ends of a pipe are one stream";
    EXPECT_FALSE(kova::isJournalStream(other.get()));
    EXPECT_FALSE(kova::isJournalStream(-1));

    const std::string device = name.substr(0, name.find(':'));
    const std::string inode = name.substr(name.find(':') + 1);
    // With the name "14:5021" these are "", "14", "14:", ":5021", "14:5021x" and so on. Several
    // hold the right numbers, so a parser that ignores what stands before or after them would
    // wrongly match. The last inode does not fit in 64 bits.
    for (const std::string& bad : {std::string(""), device, device + ":", ":" + inode, device + ":" + inode + "x",
                                   device + ":" + inode + ":1", " " + name, device + ":-" + inode,
                                   device + ":99999999999999999999999"}) {
        setenv("JOURNAL_STREAM", bad.c_str(), 1);
        EXPECT_FALSE(kova::isJournalStream(write.get())) << "'" << bad << "'";
    }
    unsetenv("JOURNAL_STREAM");
}

TEST(JournalStream, ThePrefixIsThePriorityOnlyForTheJournal) {
    EXPECT_EQ(kova::priorityPrefix(kova::Priority::Error, true), "<3>");
    EXPECT_EQ(kova::priorityPrefix(kova::Priority::Warning, true), "<4>");
    EXPECT_EQ(kova::priorityPrefix(kova::Priority::Notice, true), "<5>");
    EXPECT_EQ(kova::priorityPrefix(kova::Priority::Info, true), "<6>");
    EXPECT_EQ(kova::priorityPrefix(kova::Priority::Debug, true), "<7>");
    EXPECT_EQ(kova::priorityPrefix(kova::Priority::Error, false), "");
}

// Every line gets the prefix, empty ones too; a text that continues a line
// begun earlier gets it only from its first line end on; no prefix, no change.
TEST(JournalStream, EveryLineOfATextGetsThePrefix) {
    const struct {
        const char* text;
        bool atLineStart;
        const char* prefixed;
    } cases[] = {
        {"one\n", true, "<3>one\n"},
        {"a\nb\n", true, "<3>a\n<3>b\n"},
        {"a\n\nb", true, "<3>a\n<3>\n<3>b"},
        {"\n", true, "<3>\n"},
        {"", true, ""},
        {"rest\nnext\n", false, "rest\n<3>next\n"},
        {"rest", false, "rest"},
    };
    for (const auto& c : cases) {
        // For "rest\nnext\n" with atLineStart false, "rest" stays bare and "next" gets "<3>".
        // Nothing follows the final line end, so no prefix is left dangling there.
        EXPECT_EQ(kova::prefixLines(c.text, "<3>", c.atLineStart), c.prefixed) << c.text;
        EXPECT_EQ(kova::prefixLines(c.text, "", c.atLineStart), c.text) << c.text;
    }
}

}  // namespace
