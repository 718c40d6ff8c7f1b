// imu_ctl against imu_daemon on the simulated board.
#include <gtest/gtest.h>

#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

sim::Result imuCtl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {IMU_CTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return sim::run(argv);
}

TEST_F(ImuDaemon, ImuCtlSetMapsRepliesToExitStatus) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0,2"}));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;  // part of standard error
    } cases[] = {
        {{"set", "bmifreq", "2", "400"}, 0, "OK\n", ""},
        {{"set", "timer", "0", "007"}, 0, "OK\n", ""},
        {{"set", "timer", "9", "1"}, 1, "", "answered ERR to 'set timer 9 1'"},
        {{"set", "reboot", "0", "1"}, 2, "", "unknown command name 'reboot'"},
        {{"set", "timer", "-1", "1"}, 2, "", "bad device number '-1'"},
        {{"set", "timer", "0", "2147483648"}, 2, "", "bad value '2147483648'"},
        {{"set", "timer", "0"}, 2, "", "Usage: imu_ctl set"},
        {{"status", "--yaml"}, 2, "", "status takes only --json"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{}, 2, "", "missing command"},
    };
    for (const auto& c : cases) {
        const sim::Result result = imuCtl(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    EXPECT_EQ(sim::readFile(attribute(2, "gyro_frequency")), "400\n");
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "7\n");

    const sim::Result help = imuCtl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("imu_ctl status [--json]"), std::string::npos);
}

TEST_F(ImuDaemon, ImuCtlStatusShowsEveryDeviceFromSysfs) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "10,2"}));
    sim::writeFile(attribute(10, "timer_control"), "0\n");
    unlink(attribute(2, "gyro_range").c_str());

    const sim::Result table = imuCtl({"status"});
    EXPECT_EQ(table.status, 0);
    const std::vector<std::string> rows = sim::lines(table.out);
    ASSERT_EQ(rows.size(), 3u) << table.out;
    EXPECT_EQ(rows[0].rfind("DEVICE", 0), 0u);
    EXPECT_EQ(rows[1], "2                       2                -              200              200                1");
    EXPECT_EQ(rows[2], "10                      2                1              200              200                0");

    const sim::Result json = imuCtl({"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "{\"directory_found\": true, \"devices\": ["
              "{\"device\": 2, \"accel_range\": \"2\", \"gyro_range\": null, \"accel_frequency\": \"200\", "
              "\"gyro_frequency\": \"200\", \"timer_control\": \"1\"}, "
              "{\"device\": 10, \"accel_range\": \"2\", \"gyro_range\": \"1\", \"accel_frequency\": \"200\", "
              "\"gyro_frequency\": \"200\", \"timer_control\": \"0\"}]}\n");
}

TEST(ImuCtlOnBoard, ReportsAnUnreachableDaemonAndAMissingDriver) {
    sim::Board board({"--loaded", "none"});
    const sim::Result set = sim::run({IMU_CTL_BIN, "set", "timer", "0", "1"});
    EXPECT_EQ(set.status, 2);
    EXPECT_NE(set.err.find("cannot reach imu_daemon at /tmp/imu_daemon.sock"), std::string::npos) << set.err;

    const sim::Result status = sim::run({IMU_CTL_BIN, "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.err.find("no IMU driver loaded"), std::string::npos);
    EXPECT_EQ(sim::run({IMU_CTL_BIN, "status", "--json"}).out, "{\"directory_found\": false, \"devices\": []}\n");
}

}  // namespace
