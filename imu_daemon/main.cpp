// imu_daemon: serves IMU configuration commands on /tmp/imu_daemon.sock.
#include <memory>

#include "IMU_Daemon.h"
#include "imu_daemon/command_line.h"
#include "imu_daemon/console.h"
#include "imu_daemon/socket_setup.h"

// Exit status 1 whenever the daemon does not serve (another one runs, the
// socket cannot be set up), so that the service manager sees the failure and
// restarts it; it never ends by itself while it serves.
int main(int argc, char** argv) {
    try {
        if (const auto status = command_line::answer(argc, argv)) return *status;
        // Taken before anything touches a device: a second daemon must not
        // configure the devices of the one that serves them.
        const std::unique_ptr<socket_setup::InstanceLock> lock = socket_setup::InstanceLock::acquire();
        if (!lock) return 1;
        IMU_Daemon daemon;
        if (!daemon.run()) return 1;
    } catch (...) {
        console::err(kova::Priority::Error, "imu_daemon: internal error");
        return 1;
    }
    return 0;
}
