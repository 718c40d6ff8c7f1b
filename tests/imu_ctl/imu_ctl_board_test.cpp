// imu_ctl against imu_daemon, and against listeners that are not it, on the
// simulated board.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>

#include <map>

#include "common/imu_reload_mark.h"
#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

sim::Result imuCtl(const std::vector<std::string>& args) {
    // timeout(1) bounds an imu_ctl that waits for ever (status 124).
    std::vector<std::string> argv = {"timeout", "30", IMU_CTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return sim::run(argv);
}

TEST_F(ImuDaemon, ImuCtlSetMapsRepliesToExitStatus) {
    ASSERT_NO_FATAL_FAILURE(startWithDriverRanges({"--imu", "0,2"}));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;  // part of standard error
    } cases[] = {
        {{"set", "bmifreq", "2", "400"}, 0, "OK\n", ""},
        {{"set", "timer", "0", "000"}, 0, "OK\n", ""},
        {{"set", "timer", "9", "1"}, 1, "",
         "answered ERR to 'set timer 9 1': there is no IMU 9 (/sys/devices/virtual/bmi_spsc/spsc_bmi9 is missing)\n"},
        {{"set", "control", "9", "1"}, 1, "", "answered ERR to 'set control 9 1': there is no IMU 9"},
        {{"set", "reboot", "0", "1"}, 2, "", "unknown command name 'reboot' (see 'imu_ctl --help')\n"},
        {{"set", "timer", "-1", "1"}, 2, "", "bad device number '-1'"},
        {{"set", "timer", "0", "2147483648"}, 2, "", "bad value '2147483648'"},
        {{"set", "timer", "0"}, 2, "", "set needs a command name, a device and a value"},
        {{"set", "timer", "0", "1", "extra"}, 2, "",
         "set takes a command name, a device and a value; 'extra' is one too many (see 'imu_ctl --help')\n"},
        {{"status", "--yaml"}, 2, "", "status takes only --json, not '--yaml'"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{}, 2, "", "missing command"},
    };
    for (const auto& c : cases) {
        const sim::Result result = imuCtl(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        EXPECT_LE(sim::lines(result.err).size(), 1u) << result.err;
    }
    EXPECT_EQ(sim::readFile(attribute(2, "gyro_frequency")), "400\n");
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "0\n");

    // The driver refuses 5 and keeps its running timer, 1.
    const sim::Result kept = imuCtl({"set", "timer", "2", "5"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("'set timer 2 5': its timer_control reads back '1', not 5\n"), std::string::npos)
        << kept.err;
    const sim::Result refused = imuCtl({"set", "control", "2", "5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("'set control 2 5': the driver refused an attribute write\n"), std::string::npos)
        << refused.err;

    // While the loader reloads the IMU driver (it holds the reload mark),
    // the daemon starts no timer, and imu_ctl says so.
    kova::ReloadHold reload = kova::ReloadHold::take(kova::kImuReloadMark, std::chrono::seconds(1));
    ASSERT_TRUE(reload.held()) << reload.why();
    const sim::Result held = imuCtl({"set", "timer", "0", "1"});
    EXPECT_EQ(held.status, 1);
    EXPECT_NE(held.err.find("'set timer 0 1': driver_loader is reloading the IMU driver, and the daemon starts no "
                            "timer until it is done\n"),
              std::string::npos)
        << held.err;
    reload.release();
    EXPECT_EQ(imuCtl({"set", "timer", "0", "1"}).status, 0);
}

TEST_F(ImuDaemon, ImuCtlStatusShowsEveryDeviceFromSysfs) {
    // spsc_bmi01 is device 1 as well: one row for it.
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "10,2,1,spsc_bmi01"}));
    sim::writeDeviceState(attribute(10, "timer_control"), "0\n");
    unlink(attribute(2, "gyro_range").c_str());

    const sim::Result table = imuCtl({"status"});
    EXPECT_EQ(table.status, 0);
    const std::vector<std::string> rows = sim::lines(table.out);
    ASSERT_EQ(rows.size(), 4u) << table.out;
    EXPECT_EQ(rows[0].rfind("DEVICE", 0), 0u);
    EXPECT_EQ(rows[1], "1                       2                1              200              200                1");
    EXPECT_EQ(rows[2], "2                       2                -              200              200                1");
    EXPECT_EQ(rows[3], "10                      2                1              200              200                0");

    const sim::Result json = imuCtl({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "{\"directory_found\": true, \"devices\": ["
              "{\"device\": 1, \"accel_range\": \"2\", \"gyro_range\": \"1\", \"accel_frequency\": \"200\", "
              "\"gyro_frequency\": \"200\", \"timer_control\": \"1\"}, "
              "{\"device\": 2, \"accel_range\": \"2\", \"gyro_range\": null, \"accel_frequency\": \"200\", "
              "\"gyro_frequency\": \"200\", \"timer_control\": \"1\"}, "
              "{\"device\": 10, \"accel_range\": \"2\", \"gyro_range\": \"1\", \"accel_frequency\": \"200\", "
              "\"gyro_frequency\": \"200\", \"timer_control\": \"0\"}]}\n");
}

TEST(ImuCtlOnBoard, StatusShowsAHostileBoardSafely) {
    sim::Board board({"--imu", "0,1", "--imu-files"});
    // Terminal controls in an attribute, a FIFO (a store that never
    // returns), a directory and a link to root's file where attributes
    // should be, and a device directory that is a link.
    sim::writeFile(attribute(0, "accel_range"), "\x1b]0;owned\x07\x9b" "2J\xe2\x80\xae" "x\\n\n");
    ASSERT_EQ(unlink(attribute(0, "gyro_range").c_str()), 0);
    ASSERT_EQ(mkfifo(attribute(0, "gyro_range").c_str(), 0666), 0);
    ASSERT_EQ(unlink(attribute(0, "timer_control").c_str()), 0);
    ASSERT_EQ(mkdir(attribute(0, "timer_control").c_str(), 0755), 0);
    sim::writeFile("/run/simboard/root_only", "77\n", 0600);
    ASSERT_EQ(unlink(attribute(0, "accel_frequency").c_str()), 0);
    ASSERT_EQ(symlink("/run/simboard/root_only", attribute(0, "accel_frequency").c_str()), 0);
    ASSERT_EQ(system("mkdir /tmp/linked && echo 5 > /tmp/linked/timer_control && "
                     "ln -s /tmp/linked /sys/devices/virtual/bmi_spsc/spsc_bmi3"),
              0);

    const sim::Result table = imuCtl({"status"});
    EXPECT_EQ(table.status, 0);
    const std::vector<std::string> rows = sim::lines(table.out);
    ASSERT_EQ(rows.size(), 4u) << table.out;
    EXPECT_EQ(rows[1],
              "0        \\x1b]0;owned\\x07\\x9b2J\\xe2\\x80\\xaex\\\\n                -                -"
              "              100                -");
    EXPECT_EQ(rows[3], "3                       -                -                -                -                -");
    // Device 1: bytes that are no UTF-8 (a stray byte, an overlong form, a
    // UTF-16 surrogate, a sequence cut short), and quotes, DEL, an encoded
    // C1 control, bidirectional marks and an isolate, and a tab.
    sim::writeFile(attribute(1, "accel_range"), "\"q\" \xff|\xc0\x80|\xed\xa0\x80|\xe2\x80\n");
    sim::writeFile(attribute(1, "gyro_range"), "\x7f\xc2\x9b\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x81\xa6\tok \xc3\xa9\n");
    const sim::Result json = imuCtl({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    // Nothing that changes the display is left raw: each is a \u escape.
    EXPECT_NE(json.out.find("{\"device\": 0, \"accel_range\": \"\\u001b]0;owned\\u0007\\ufffd2J\\u202ex\\\\n\", "),
              std::string::npos)
        << json.out;
    // The whole output, read by a real JSON parser: each byte that is no
    // UTF-8 is U+FFFD, the rest reads back as the board's text.
    const sim::Json parsed = sim::parseJson(json.out);
    ASSERT_TRUE(parsed.parsed) << parsed.complaint << json.out;
    const std::string replacement = "\xef\xbf\xbd";
    const std::map<std::string, std::string> strings = {
        {".devices[0].accel_range", "\x1b]0;owned\x07" + replacement + "2J\xe2\x80\xaex\\n"},
        {".devices[0].gyro_frequency", "100"},
        {".devices[1].accel_range", "\"q\" " + replacement + "|" + replacement + replacement + "|" + replacement +
                                        replacement + replacement + "|" + replacement + replacement},
        {".devices[1].gyro_range", "\x7f\xc2\x9b\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x81\xa6\tok \xc3\xa9"},
        {".devices[1].accel_frequency", "100"},
        {".devices[1].gyro_frequency", "100"},
        {".devices[1].timer_control", "1"},
    };
    EXPECT_EQ(parsed.strings, strings);
    // What cannot be read is null.
    std::map<std::string, std::string> literals = {
        {".directory_found", "true"},         {".devices[0].device", "0"},
        {".devices[0].gyro_range", "null"},   {".devices[0].accel_frequency", "null"},
        {".devices[0].timer_control", "null"}, {".devices[1].device", "1"},
        {".devices[2].device", "3"},
    };
    for (const char* name : kAttributes) literals[std::string(".devices[2].") + name] = "null";
    EXPECT_EQ(parsed.literals, literals);
}

TEST(ImuCtlOnBoard, ReportsAnUnreachableDaemonAndAMissingDriver) {
    sim::Board board({"--loaded", "none"});
    // No socket at all, then one left behind by a daemon that stopped: both
    // say that the daemon is not running and how to start it.
    const sim::Result set = imuCtl({"set", "timer", "0", "1"});
    EXPECT_EQ(set.status, 2);
    EXPECT_EQ(set.err,
              "imu_ctl: imu_daemon is not running (/tmp/imu_daemon.sock does not exist); "
              "start it with 'systemctl start imu_daemon'\n");
    {
        const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        close(stale);
    }
    const sim::Result leftOver = imuCtl({"set", "timer", "0", "1"});
    EXPECT_EQ(leftOver.status, 2);
    EXPECT_EQ(leftOver.err,
              "imu_ctl: imu_daemon is not running (nothing listens on /tmp/imu_daemon.sock, left by one that "
              "stopped); start it with 'systemctl start imu_daemon'\n");
    // Another account's file or directory at the path, which a daemon that
    // binds the path as its own account cannot take: said as such.
    for (const char* make : {"touch", "mkdir"}) {
        unlink(kSocket);
        ASSERT_EQ(sim::run({"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", make, kSocket}).status, 0);
        const sim::Result taken = imuCtl({"set", "timer", "0", "1"});
        EXPECT_EQ(taken.status, 2);
        EXPECT_EQ(taken.err, std::string("imu_ctl: imu_daemon is not running (/tmp/imu_daemon.sock is ") +
                                 (std::string(make) == "mkdir" ? "a directory" : "no socket") +
                                 " of uid 54321, which root must remove); start it with 'systemctl start "
                                 "imu_daemon'\n");
        rmdir(kSocket);
    }

    // Both forms of status give the same answer: no driver is status 1.
    const sim::Result status = imuCtl({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, "imu_ctl: no IMU driver loaded (/sys/devices/virtual/bmi_spsc is missing)\n");
    const sim::Result json = imuCtl({"status", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"directory_found\": false, \"devices\": []}\n");
}

// A listener on the daemon's path, made by a forked child that runs as
// `uid` (0 keeps root). Each accepted connection is read once; the child
// reports how many bytes it read (0 when the client closed without sending
// any) and then sends `answer`, or closes at once when it is empty. It never
// gives up on a client by itself: imu_ctl sends at once or ends, and
// timeout(1) ends an imu_ctl that does neither.
class Listener {
public:
    Listener(uid_t uid, const std::string& answer, int backlog = 5) {
        int ready[2], reports[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(ready[0]);
            close(reports[0]);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0)) {
                _exit(255);
            }
            // After the change of account, which clears it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            unlink(kSocket);
            const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
            if (server < 0 || bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                chmod(kSocket, 0666) != 0 || listen(server, backlog) != 0) {
                _exit(254);
            }
            (void)!write(ready[1], "x", 1);
            close(ready[1]);
            if (backlog == 0) pause();  // never accepts
            for (;;) {
                const int client = accept(server, nullptr, nullptr);
                if (client < 0) continue;
                char buffer[256];
                ssize_t n;
                do {
                    n = read(client, buffer, sizeof buffer);
                } while (n < 0 && errno == EINTR);
                const int received = n > 0 ? static_cast<int>(n) : 0;
                (void)!write(reports[1], &received, sizeof received);
                if (!answer.empty()) (void)send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(client);
            }
        }
        close(ready[1]);
        close(reports[1]);
        reports_ = reports[0];
        char byte;
        const bool up = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (!up) throw std::runtime_error("the listener did not come up");
    }
    ~Listener() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(reports_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The bytes read from the first connection; -1 when no connection came
    // within 30 s (the client has connected before this is asked).
    int received() {
        pollfd report = {reports_, POLLIN, 0};
        int count = -1;
        if (poll(&report, 1, 30000) != 1 || read(reports_, &count, sizeof count) != sizeof count) return -1;
        return count;
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
};

// Whoever can write /tmp can pose as the daemon; imu_ctl sends its command
// only to a listener run by root and says why it refused another.
TEST(ImuCtlOnBoard, RefusesASocketNotServedByRoot) {
    sim::Board board;
    Listener impostor(54321, "OK\n");
    const sim::Result result = imuCtl({"set", "timer", "0", "1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("imu_ctl: refusing /tmp/imu_daemon.sock: it is served by uid 54321"), std::string::npos)
        << result.err;
    EXPECT_EQ(impostor.received(), 0) << "the command went to the impostor";
}

// A daemon that closes the connection without an answer (as it does to a
// request it does not take in time) is trouble, not an ERR.
TEST(ImuCtlOnBoard, AConnectionClosedWithoutAReplyIsStatus2) {
    sim::Board board;
    Listener hangUp(0, "");
    const sim::Result result = imuCtl({"set", "control", "0", "1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "imu_ctl: imu_daemon closed the connection without a reply\n");
    EXPECT_EQ(hangUp.received(), static_cast<int>(std::string("set control 0 1\n").size()));
}

// A daemon whose queue of connections is full: connect would block for ever
// without imu_ctl's own time limit.
TEST(ImuCtlOnBoard, GivesUpOnADaemonThatAcceptsNothing) {
    sim::Board board;
    Listener stuck(0, "", 0);
    // Fill the queue: a backlog of 0 holds one connection, then connects fail.
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
        const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        queued.push_back(fd);
        if (!accepted) break;
    }
    ASSERT_LT(queued.size(), 64u) << "the queue never filled";
    const sim::Result result = imuCtl({"set", "timer", "0", "1"});
    EXPECT_EQ(result.status, 2) << "124: imu_ctl still waited after 30 s";
    EXPECT_EQ(result.err,
              "imu_ctl: imu_daemon at /tmp/imu_daemon.sock accepts no connection within 5 s (its queue is full)\n");
    for (int fd : queued) close(fd);
}

}  // namespace
