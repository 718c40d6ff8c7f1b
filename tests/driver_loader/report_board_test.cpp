// The report of a run and driver_loader --last, as they ship, on the
// simulated board.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/expected_bring_up.h"
#include "support/sim_board.h"

namespace {

const char kReport[] = "/run/kova-t/last-run";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A module that insmod refuses: the run is as before (exit 0, nothing on
// standard error with the log off, the discovery's lines on standard
// output), and --last names the step, its status and what insmod said.
TEST(LastRun, NamesTheRefusedModuleItsStatusAndItsOutput) {
    sim::Board board({"--refuse", "qn_max96712", "--imu", "0"});
    sim::writeFile("/etc/systemd/system/kova_t_daemon.service", "sync_mode=1\n");
    const sim::Result run = sim::run({DRIVER_LOADER_BIN});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Found SPSC device: 0\n");

    struct stat info {};
    ASSERT_EQ(stat(kReport, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(stat("/run/kova-t", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const std::string module = board.moduleDir() + "/kernel/drivers/ferroquin/max96712/qn_max96712.ko";
    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err, "");
    const std::vector<std::string> table = sim::lines(last.out);
    ASSERT_GE(table.size(), 3u);
    EXPECT_EQ(table.front().rfind("Last bring-up: ", 0), 0u) << last.out;
    EXPECT_TRUE(has(last.out, "FAILED      exit 1") && has(last.out, "camera insmod  insmod " + module + " sync_mode=1\n"))
        << last.out;
    EXPECT_TRUE(has(last.out, "       | insmod: ERROR: could not insert module " + module + ": Invalid parameters\n"))
        << last.out;
    // Every module was loaded at boot: each removal ran, none failed.
    EXPECT_TRUE(has(last.out, "ok          exit 0")) << last.out;
    const std::string steps = std::to_string(expected::wholeBringUpStepCount(false));
    EXPECT_EQ(table.back().rfind("Summary: " + steps + " steps in ", 0), 0u) << table.back();
    EXPECT_TRUE(has(table.back(), " s, 1 failed: insmod .../qn_max96712.ko (exit 1)")) << table.back();

    const sim::Result json = sim::run({DRIVER_LOADER_BIN, "--json", "--last"});
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(has(json.out, "\"steps_run\": " + steps + ", \"steps_failed\": 1, \"failed\": true")) << json.out;
    EXPECT_TRUE(has(json.out, "\"ran\": \"insmod " + module + " sync_mode=1\", \"result\": \"failed\", \"status\": "
                              "\"exit 1\"")) << json.out;

    // The next run, with nothing refused, replaces the report.
    ASSERT_EQ(unlink("/run/simboard/refuse/qn_max96712"), 0);
    EXPECT_EQ(sim::run({DRIVER_LOADER_BIN}).status, 0);
    const sim::Result again = sim::run({DRIVER_LOADER_BIN, "--last"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(has(again.out, " s, none failed\n")) << again.out;
}

TEST(LastRun, WithoutAReportSaysSoInOneLine) {
    sim::Board board;
    for (const std::vector<std::string>& argv : {std::vector<std::string>{DRIVER_LOADER_BIN, "--last"},
                                                 {DRIVER_LOADER_BIN, "--last", "--json"}}) {
        const sim::Result last = sim::run(argv);
        EXPECT_EQ(last.status, 2);
        EXPECT_EQ(last.out, "");
        EXPECT_EQ(last.err, std::string("driver_loader: no report of a run: ") + kReport +
                                ": No such file or directory\n");
    }
    EXPECT_TRUE(board.journal().empty());
}

// Run as an ordinary account, the loader's module, clock and timer steps
// fail: the dry run says so first, and the report's summary says so too
// (kept in that account's runtime directory).
TEST(LastRun, NotRootIsSaidByTheDryRunAndTheReport) {
    sim::Board board;
    const std::string runtime = "/run/user/65534";
    ASSERT_EQ(std::system(("mkdir -p " + runtime + " && chown 65534:65534 " + runtime + " && chmod 700 " + runtime)
                              .c_str()),
              0);
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               "env", "XDG_RUNTIME_DIR=" + runtime, DRIVER_LOADER_BIN};
    auto nobody = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = asNobody;
        argv.insert(argv.end(), args.begin(), args.end());
        return sim::run(argv);
    };
    const sim::Result dry = nobody({"--dry-run"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(sim::lines(dry.out).at(0), "not root: module, clock and timer steps will fail");

    EXPECT_EQ(nobody({}).status, 0);
    const sim::Result last = nobody({"--last"});
    EXPECT_EQ(last.status, 1) << last.out << last.err;
    EXPECT_TRUE(has(sim::lines(last.out).back(), "; not root (uid 65534): module, clock and timer steps will fail"))
        << last.out;
    EXPECT_TRUE(has(last.out, ", as uid 65534")) << last.out;
}

// A save that fails (/run/kova-t holds the last report and has no room for
// another) removes the earlier report, says so once in the log, and the run
// goes on: --last then finds no report rather than an old one.
TEST(LastRun, ASaveThatFailsLeavesNoReportBehind) {
    sim::Board board({"--imu", "0"});
    ASSERT_EQ(mkdir("/run/kova-t", 0700), 0);
    ASSERT_EQ(mount("kova-t", "/run/kova-t", "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
    EXPECT_EQ(sim::run({DRIVER_LOADER_BIN}).status, 0);
    ASSERT_EQ(sim::run({DRIVER_LOADER_BIN, "--last"}).status, 0);
    const std::vector<std::string> oneRun = board.commands();
    {
        const kova::UniqueFd filler(open("/run/kova-t/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const std::string block(4096, 'x');
        while (write(filler.get(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }

    const sim::Result run = sim::run({DRIVER_LOADER_BIN}, {"KOVA_DAEMON_DEBUG=1"});
    EXPECT_EQ(run.status, 0);
    const std::string line = "[KOVA-T Daemon] report not saved: /run/kova-t/last-run.new: No space left on device\n";
    const size_t at = run.err.find(line);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("report not saved", at + line.size()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Initialization completed in "), std::string::npos);
    std::vector<std::string> twoRuns = oneRun;
    twoRuns.insert(twoRuns.end(), oneRun.begin(), oneRun.end());
    EXPECT_EQ(board.commands(), twoRuns);

    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
    EXPECT_EQ(last.status, 2);
    EXPECT_EQ(last.out, "");
    EXPECT_EQ(last.err, std::string("driver_loader: no report of a run: ") + kReport + ": No such file or directory\n");
}

// A report directory that another account made, holding a report of its
// making: root's --last refuses it and says why, and root's run neither
// writes into it nor removes anything there. The same for an ordinary user
// whose XDG_RUNTIME_DIR is another account's.
TEST(LastRun, AReportPlantedByAnotherAccountIsRefused) {
    sim::Board board({"--imu", "0"});
    EXPECT_EQ(sim::run({DRIVER_LOADER_BIN}).status, 0);
    // A report that says all went well, in a directory of uid 1000.
    ASSERT_EQ(std::system("chown -R 1000:1000 /run/kova-t"), 0);
    const std::string planted = sim::readFile(kReport);

    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last", "--json"});
    EXPECT_EQ(last.status, 2);
    EXPECT_EQ(last.out, "");
    EXPECT_EQ(last.err, "driver_loader: no report of a run: /run/kova-t belongs to uid 1000, not to uid 0\n");
    // Nor does a run use that directory for its lock: it does not run.
    const size_t commands = board.commands().size();
    const sim::Result run = sim::run({DRIVER_LOADER_BIN});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("driver_loader: no bring-up lock: /run/kova-t belongs to uid 1000, not to uid 0; this "
                           "bring-up does not run"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(board.commands().size(), commands) << "the refused run started a command";
    EXPECT_EQ(sim::readFile(kReport), planted);
    EXPECT_EQ(sim::run({DRIVER_LOADER_BIN, "--last"}).status, 2);

    const std::string shared = "/run/user/1000";
    // Readable by all, as a planted report would be.
    ASSERT_EQ(std::system(("mkdir -p " + shared + " && cp -a /run/kova-t " + shared + "/ && chown 1000:1000 " +
                           shared + " && chmod 0777 " + shared + " && chmod 0755 " + shared + "/kova-t && chmod 0644 " +
                           shared + "/kova-t/last-run")
                              .c_str()),
              0);
    const sim::Result nobody = sim::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                        "XDG_RUNTIME_DIR=" + shared, DRIVER_LOADER_BIN, "--last"});
    EXPECT_EQ(nobody.status, 2);
    EXPECT_EQ(nobody.out, "");
    EXPECT_EQ(nobody.err, "driver_loader: no report of a run: " + shared +
                              "/kova-t belongs to uid 1000, not to uid 65534\n");
}

// A service manager that is stuck (its notify queue full) is not waited
// for: the run ends as usual and its report is whole; only the status line
// is lost.
TEST(LastRun, AStuckServiceManagerDoesNotHoldTheRun) {
    sim::Board board({"--imu", "0"});
    const sim::StuckManager manager("/run/simboard/notify");
    const sim::Result run =
        sim::run({"timeout", "60", DRIVER_LOADER_BIN}, {"NOTIFY_SOCKET=/run/simboard/notify"});
    EXPECT_EQ(run.status, 0) << "124: still waiting for the service manager after 60 s";
    EXPECT_EQ(run.out, "Found SPSC device: 0\n");
    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last"});
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_TRUE(has(sim::lines(last.out).back(), "steps in")) << last.out;
}

// A real run's --last --json, read whole by a real JSON parser: every
// command as it ran (those of the clock steps hold double quotes), and the
// output of a failed hook that holds controls, quotes, bytes that are no
// UTF-8, a C1 control and bidirectional characters, read back as they were,
// each byte that is no UTF-8 as U+FFFD.
TEST(LastRun, JsonOfARealRunReadsBackAsTheRunWent) {
    sim::Board board({"--imu", "0"});
    sim::writeFile("/etc/systemd/system/kova_t_daemon.preload",
                   R"(#!/bin/sh
printf '\033[2J "quoted" \\ \377\300\200 \302\233 \342\200\256 \330\234 \342\200\216 \t tab\r\nsecond\177 line\n'
exit 3
)",
                   0755);
    EXPECT_EQ(sim::run({DRIVER_LOADER_BIN}).status, 0);
    const sim::Result last = sim::run({DRIVER_LOADER_BIN, "--last", "--json"});
    EXPECT_EQ(last.status, 1);
    const sim::Json json = sim::parseJson(last.out);
    ASSERT_TRUE(json.parsed) << json.complaint << last.out;

    // The steps that started a command (they have its status): the hook,
    // then the whole bring-up, in order.
    std::vector<std::string> commands;
    for (int i = 0; json.strings.count(".steps[" + std::to_string(i) + "].kind") > 0; ++i) {
        const std::string step = ".steps[" + std::to_string(i) + "]";
        if (json.strings.at(step + ".status").empty()) continue;
        commands.push_back(json.strings.at(step + ".ran"));
    }
    std::vector<std::string> started = {"/etc/systemd/system/kova_t_daemon.preload"};
    for (const std::string& command : expected::wholeBringUp(board.moduleDir(), "0", false)) started.push_back(command);
    EXPECT_EQ(commands, started);

    EXPECT_EQ(json.strings.at(".steps[0].label"), "preload hook");
    EXPECT_EQ(json.strings.at(".steps[0].result"), "failed");
    EXPECT_EQ(json.strings.at(".steps[0].status"), "exit 3");
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_EQ(json.strings.at(".steps[0].output[0]"), "\x1b[2J \"quoted\" \\ " + replacement + replacement +
                                                          replacement + " \xc2\x9b \xe2\x80\xae \xd8\x9c \xe2\x80\x8e \t tab\r");
    EXPECT_EQ(json.strings.at(".steps[0].output[1]"), "second\x7f line");
    EXPECT_EQ(json.strings.count(".steps[0].output[2]"), 0u);
    EXPECT_EQ(json.literals.at(".finished"), "true");
    EXPECT_EQ(json.literals.at(".steps_failed"), "1");
    EXPECT_TRUE(has(json.strings.at(".summary"), " s, 1 failed: preload hook (exit 3)")) << json.strings.at(".summary");
}

}  // namespace
