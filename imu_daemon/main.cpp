// imu_daemon: serves IMU configuration commands on /tmp/imu_daemon.sock.
#include <cstdio>

#include "IMU_Daemon.h"

int main() {
    try {
        IMU_Daemon daemon;
        daemon.run();
    } catch (...) {
        std::fputs("imu_daemon: internal error\n", stderr);
    }
    return 0;
}
