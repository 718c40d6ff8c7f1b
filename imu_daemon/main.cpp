// imu_daemon: serves IMU configuration commands on /tmp/imu_daemon.sock.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "IMU_Daemon.h"
#include "common/imu_names.h"
#include "imu_daemon/command_line.h"
#include "imu_daemon/console.h"
#include "imu_daemon/socket_setup.h"

// Exit status 1 whenever the daemon does not serve (another one runs, the
// socket cannot be set up or the one handed over is unusable), so that the
// service manager sees the failure and restarts it; 0 after SIGTERM.
int main(int argc, char** argv) {
    try {
        if (const auto status = command_line::answer(argc, argv)) return *status;
        // Taken before anything touches a device: a second daemon must not
        // configure the devices of the one that serves them.
        const std::unique_ptr<socket_setup::InstanceLock> lock = socket_setup::InstanceLock::acquire();
        if (!lock) return 1;
        socket_setup::HandedSocket handed = socket_setup::takeHandedSocket();
        if (handed.state == socket_setup::HandedSocket::State::Unusable) return 1;
        // The socket too, handed over or bound here: a daemon that cannot
        // serve must not configure the devices at every start of the
        // service manager's restart loop, undoing what root set meanwhile.
        socket_setup::SocketFile own;
        kova::UniqueFd listening = handed.state == socket_setup::HandedSocket::State::Taken
                                       ? std::move(handed.socket)
                                       : socket_setup::listenAt(kova::kSocketPath, own);
        if (!listening) return 1;
        IMU_Daemon daemon;
        const IMU_Daemon::Ending ending = daemon.run(std::move(listening), own);
        if (ending == IMU_Daemon::Ending::ConnectionsLeft) {
            console::err(kova::Priority::Warning, "imu_daemon: stopped with connections still in progress after " +
                         std::to_string(IMU_Daemon::kStopWait.count() / 1000) + " s");
        }
        // The main thread's last line is written: no later one will carry a
        // count of dropped lines still pending, so it goes now, given a
        // moment for a stalled reader to make room.
        console::reportDropped(console::kLastReportWait);
        switch (ending) {
            case IMU_Daemon::Ending::Stopped:
                break;
            case IMU_Daemon::Ending::ConnectionsLeft:
                // Their threads still use the daemon, so it is not destroyed:
                // the process ends here, without running any destructor.
                std::_Exit(0);
        }
    } catch (...) {
        console::err(kova::Priority::Error, "imu_daemon: internal error");
        return 1;
    }
    return 0;
}
