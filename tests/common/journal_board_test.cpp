// Both programs as a service manager runs them with their output in the
// journal: each line's priority prefix against the rule of
// doc/deployment.md, and no prefix, nor any other change, on a stream that
// is not the one JOURNAL_STREAM names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "imu_daemon/daemon_fixture.h"
#include "support/sim_board.h"

namespace {

// One line as journald reads it: the priority of its "<N>" prefix (-1
// without one) and the text after it.
struct Line {
    int priority;
    std::string text;
};

std::vector<Line> journalLines(const std::string& stream) {
    static const std::regex prefixed("<([0-7])>(.*)");
    std::vector<Line> result;
    for (const std::string& line : sim::lines(stream)) {
        std::smatch match;
        if (std::regex_match(line, match, prefixed)) {
            result.push_back({std::stoi(match[1]), match[2]});
        } else {
            result.push_back({-1, line});
        }
    }
    return result;
}

std::string withoutPrefixes(const std::string& stream) {
    std::string text;
    for (const Line& line : journalLines(stream)) text += line.text + "\n";
    return text;
}

// Whether a line would be an empty entry in the journal.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r\v\f") == std::string::npos; }

std::string withoutBlankLines(const std::string& text) {
    std::string kept;
    for (const std::string& line : sim::lines(text)) {
        if (!blank(line)) kept += line + "\n";
    }
    return kept;
}

// The loader's log with its clock readings made equal.
std::string timeless(const std::string& text) {
    return std::regex_replace(
        std::regex_replace(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])"), "[T]"),
        std::regex("Initialization completed in [0-9]+ ms"), "Initialization completed in N ms");
}

// The name of a stream the programs' output is not on.
std::string anotherStream() {
    const kova::UniqueFd file(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return sim::streamName(file.get());
}

// ------------------------------------------------------------ driver_loader

const char kHook[] = "/etc/systemd/system/kova_t_daemon.preload";
const char kRefused[] = "/qn_max9296.ko sync_mode=0";

// The rule for the loader's lines: a failed step's at error, every line of
// its message included; the summary at warning after a failure and at
// notice without one; detail messages at debug; everything else, the
// output of a step that did not fail among it, at info.
struct LoaderRule {
    bool anyFailed;

    // The priority of a message by its first line; -2 for a line that
    // begins no message of the log.
    int priorityOf(const std::string& line) const {
        static const std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\](.*))");
        std::smatch match;
        if (!std::regex_match(line, match, stamped)) return -2;
        const std::string body = match[1];
        if (body.rfind("### [TRACE] ", 0) == 0) return 7;
        if (body.rfind("[KOVA-T Daemon] Initialization completed in ", 0) == 0) return anyFailed ? 4 : 5;
        const bool refusedInsmod = body.rfind("[KOVA-T Daemon] Process insmod ", 0) == 0 &&
                                   body.find(std::string(kRefused) + " outputs ") != std::string::npos;
        const bool failedHook = body.rfind(std::string("[KOVA-T Daemon] Process ") + kHook + " outputs ", 0) == 0;
        return anyFailed && (refusedInsmod || failedHook) ? 3 : 6;
    }

    // Checks every line of `stream`: none blank, a discovery line at info, a
    // message's first line by its text, any other line as the message it
    // continues.
    void check(const std::string& stream) const {
        int message = -1;
        for (const Line& line : journalLines(stream)) {
            EXPECT_FALSE(blank(line.text)) << "a blank entry at priority " << line.priority;
            int expected = priorityOf(line.text);
            if (expected != -2) {
                message = expected;
            } else if (line.text.rfind("Found SPSC device: ", 0) == 0) {
                expected = 6;
            } else {
                ASSERT_NE(message, -1) << "a line before any message: " << line.text;
                expected = message;
            }
            EXPECT_EQ(line.priority, expected) << line.text;
        }
    }
};

// Every module on the board but qn_kovat is loaded (its rmmod says so, which
// is no failure); with `failing`, the board refuses the max9296
// deserializer and the preload hook fails after two lines.
sim::Result runLoader(bool failing, bool oneStream, const std::string& journalStream) {
    std::vector<std::string> shape = {"--loaded",
                                      "cam_cdi_tsc,qn_kovatrel_uhd,qn_kovathdr,qn_max9295,qn_max96712,"
                                      "qn_max9296,bmi_spsc,bmi088"};
    if (failing) shape.insert(shape.end(), {"--refuse", "qn_max9296"});
    sim::Board board(shape);
    if (failing) sim::writeFile(kHook, "#!/bin/sh\necho 'preload: first'\necho 'preload: second'\nexit 1\n", 0755);
    return sim::runAsUnit({DRIVER_LOADER_BIN}, {"KOVA_DAEMON_DEBUG=1"}, oneStream, journalStream);
}

TEST(JournalOnBoard, TheLoaderRatesEachLineInTheJournalAndChangesNothingElsewhere) {
    const LoaderRule rule{true};
    const sim::Result journal = runLoader(true, true, "");
    EXPECT_EQ(journal.status, 0);
    ASSERT_NO_FATAL_FAILURE(rule.check(journal.out));
    // What the rule is about is there, whole.
    const std::string unstamped = timeless(journal.out);
    for (const std::string& expected : {
             std::string("<3>[T][KOVA-T Daemon] Process insmod "),
             std::string(kRefused) + " outputs insmod: ERROR: could not insert module ",
             std::string("<3>[T][KOVA-T Daemon] Process ") + kHook +
                 " outputs preload: first\n<3>preload: second\n<6>[T]",
             std::string("<6>[T][KOVA-T Daemon] Process rmmod qn_kovat outputs rmmod: ERROR: Module qn_kovat "
                         "is not currently loaded\n<6>[T]"),
             std::string("<4>[T][KOVA-T Daemon] Initialization completed in N ms\n"),
             std::string("<7>[T]### [TRACE] Removing module: bmi_spsc\n"),
             std::string("<6>Found SPSC device: 0\n"),
         }) {
        EXPECT_NE(unstamped.find(expected), std::string::npos) << expected << "\n" << journal.out;
    }

    // JOURNAL_STREAM naming another stream: the same text, without a prefix,
    // and with the empty line after each command's output, as the log has
    // always been written.
    const sim::Result elsewhere = runLoader(true, true, anotherStream());
    EXPECT_EQ(elsewhere.status, 0);
    EXPECT_EQ(elsewhere.out.find('<'), std::string::npos) << elsewhere.out;
    const std::string plain = timeless(elsewhere.out);
    for (const std::string& expected : {
             std::string(kHook) + " outputs preload: first\npreload: second\n\n[T]",
             std::string("outputs rmmod: ERROR: Module qn_kovat is not currently loaded\n\n[T]"),
         }) {
        EXPECT_NE(plain.find(expected), std::string::npos) << expected << "\n" << elsewhere.out;
    }
    EXPECT_EQ(withoutBlankLines(plain), timeless(withoutPrefixes(journal.out)));
}

TEST(JournalOnBoard, ACleanBringUpEndsInANoticeWithNothingAboveIt) {
    const sim::Result clean = runLoader(false, true, "");
    EXPECT_EQ(clean.status, 0);
    ASSERT_NO_FATAL_FAILURE(LoaderRule{false}.check(clean.out));
    EXPECT_NE(timeless(clean.out).find("<5>[T][KOVA-T Daemon] Initialization completed in N ms\n"), std::string::npos)
        << clean.out;
}

// Each stream is judged by itself: standard error elsewhere keeps its lines
// as they are while standard output, the journal, is prefixed.
TEST(JournalOnBoard, OnlyTheStreamThatIsTheJournalIsPrefixed) {
    const sim::Result split = runLoader(false, false, "");
    EXPECT_EQ(split.status, 0);
    const std::vector<std::string> found = sim::lines(split.out);
    EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()),
              (std::multiset<std::string>{"<6>Found SPSC device: 0", "<6>Found SPSC device: 1"}));
    EXPECT_EQ(split.err.find('<'), std::string::npos) << split.err;
    EXPECT_NE(split.err.find("][KOVA-T Daemon] Initialization completed in "), std::string::npos) << split.err;
}

// ------------------------------------------------------------ imu_daemon

// What the daemon wrote on the stream that stands for the journal (a FIFO
// here, so that the daemon opens it as it would open a file) and on
// standard error when that went elsewhere.
struct DaemonOutput {
    std::string stream;
    std::string err;
};

// Appends what can be read from `fd` now to `text`; false at its end.
bool readAvailable(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        return n < 0;  // EAGAIN: more may come
    }
}

// One request over the daemon's socket; its reply.
std::string request(const std::string& text) {
    const kova::UniqueFd client(daemon_test::connectClient());
    return client ? daemon_test::converse(client.get(), text) : "<no connection>";
}

// Started before the IMU driver is in, as it is at boot beside the loader,
// the daemon finds no class directory: information, not a warning (a clean
// boot shows no warning), and nothing else above info either.
TEST(JournalOnBoard, TheDaemonStartedBeforeTheDriverWarnsOfNothing) {
    sim::Board board({"--loaded", "none"});
    const sim::Result run = sim::runAsUnit({"timeout", "-s", "TERM", "2", IMU_DAEMON_BIN}, {}, true);
    EXPECT_NE(run.out.find("<6>SPSC devices directory not found: /sys/devices/virtual/bmi_spsc\n"), std::string::npos)
        << run.out;
    for (const std::string& line : sim::lines(run.out)) {
        EXPECT_TRUE(line.rfind("<6>", 0) == 0 || line.rfind("<7>", 0) == 0) << line;
    }
}

// Starts the daemon on devices 0 and 2, device 0's accel_range refusing its
// start-up value, sends it a text that is no command and a command, and
// stops it. Standard error goes on the stream too when `errOnStream`;
// JOURNAL_STREAM names the stream when `named`, else another file.
DaemonOutput runDaemon(bool errOnStream, bool named) {
    using namespace daemon_test;
    sim::Board board({"--imu", "0,2", kAnyValue});
    bindMount(fullDevice(), attribute(0, "accel_range"));
    const std::string fifo = "/run/simboard/daemon.stream";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Open before the daemon starts, so that its open for writing never waits.
    const kova::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(reader) << std::strerror(errno);
    const std::string journal = named ? sim::streamName(reader.get()) : anotherStream();

    DaemonOutput output;
    sim::Background daemon({IMU_DAEMON_BIN}, fifo, errOnStream ? fifo : kErr, {"JOURNAL_STREAM=" + journal});
    // Before the daemon has opened the FIFO, a read finds its end as well.
    EXPECT_TRUE(eventually([&] {
        readAvailable(reader.get(), output.stream);
        return output.stream.find("[IMU_Daemon] Listening on ") != std::string::npos || hasExited(daemon.pid());
    })) << output.stream;
    EXPECT_EQ(request("set nothing 0 1"), "ERR\n");
    EXPECT_EQ(request("set control 2 1"), "OK\n");
    daemon.stop(SIGKILL);
    while (readAvailable(reader.get(), output.stream)) {
    }
    if (!errOnStream) output.err = sim::readFile(kErr);
    return output;
}

// The rule for the daemon's lines: start-up progress at info, each
// command's trace line at debug, a start-up value not written at warning
// (in the journal alone: the console has never printed it), a text that is
// no command (any account can send one) at notice.
TEST(JournalOnBoard, TheDaemonRatesEachLineInTheJournalAndChangesNothingElsewhere) {
    struct Expected {
        int priority;
        std::string text;
        bool onErr;
        bool journalOnly;
    };
    const std::vector<Expected> lines = {
        {6, "### [TRACE] Starting SPSC IMU Daemon", false, false},
        {6, "### [TRACE] Setting up default device configurations", false, false},
        {6, "Found SPSC device: 0", false, false},
        {6, "Found SPSC device: 2", false, false},
        {6, "Found 2 SPSC devices", false, false},
        {7, "[TRACE] Executing startup for SPSC device 0", false, false},
        {4, "imu_daemon: start-up value not written: " + daemon_test::attribute(0, "accel_range"), true, true},
        {7, "[TRACE] Executing startup for SPSC device 2", false, false},
        {6, "### [TRACE] Initialization complete", false, false},
        {6, "[IMU_Daemon] Listening on /tmp/imu_daemon.sock", false, false},
        {5, "Invalid command: set nothing 0 1", true, false},
        {5, imu_command::usage(), true, false},
        {7, "[TRACE] Setting SPSC timer control for device 2 to 1", false, false},
    };
    const struct {
        bool errOnStream, named;
    } cases[] = {{true, true}, {true, false}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.errOnStream ? "both streams" : "standard output") +
                     (c.named ? " named" : ", another file named"));
        std::string stream, err;
        for (const Expected& line : lines) {
            if (line.journalOnly && !(c.named && c.errOnStream)) continue;
            if (line.onErr && !c.errOnStream) {
                err += line.text + "\n";
            } else {
                stream += (c.named ? "<" + std::to_string(line.priority) + ">" : "") + line.text + "\n";
            }
        }
        DaemonOutput output = runDaemon(c.errOnStream, c.named);
        // Discovery lines come in directory order, which sysfs does not keep:
        // each is taken out of both texts where it stands, its prefix left.
        for (const char* device : {"0", "2"}) {
            const std::string found = std::string("Found SPSC device: ") + device + "\n";
            const size_t at = output.stream.find(found);
            if (at != std::string::npos) output.stream.erase(at, found.size());
            const size_t expectedAt = stream.find(found);
            if (expectedAt != std::string::npos) stream.erase(expectedAt, found.size());
        }
        EXPECT_EQ(output.stream, stream);
        EXPECT_EQ(output.err, err);
    }
}

}  // namespace
