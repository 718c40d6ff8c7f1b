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

// Every line gets the prefix; a text that continues a line begun earlier
// gets it only from its first line end on; a line that shows nothing is left
// out, line end and all, wherever it stands, but a last line without its line
// end may still be filled and is kept. No prefix: no change at all.
TEST(JournalStream, EveryLineOfATextGetsThePrefixAndBlankLinesNone) {
    const struct {
        const char* text;
        bool atLineStart;
        const char* prefixed;
    } cases[] = {
        {"one\n", true, "<3>one\n"},
        {"a\nb\n", true, "<3>a\n<3>b\n"},
        {"", true, ""},
        {"rest\nnext\n", false, "rest\n<3>next\n"},
        {"rest", false, "rest"},
        // A command's output ends in a line end, and the log's message adds one.
        {"out: x\n\n", true, "<3>out: x\n"},
        {"\n", true, ""},
        {"a\n\n\nb", true, "<3>a\n<3>b"},
        {" \t\r\v\f\nb\n", true, "<3>b\n"},
        {"a\r\n\r\n", true, "<3>a\r\n"},
        {" x \n", true, "<3> x \n"},
        {"a\n  ", true, "<3>a\n<3>  "},
        {"\n\nnext\n", false, "\n<3>next\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kova::prefixLines(c.text, "<3>", c.atLineStart), c.prefixed) << testing::PrintToString(c.text);
        EXPECT_EQ(kova::prefixLines(c.text, "", c.atLineStart), c.text) << testing::PrintToString(c.text);
    }
}

}  // namespace
