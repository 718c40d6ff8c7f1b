// IMU_Daemon: configures the IMU devices at start and then turns one-line
// commands on its Unix socket into sysfs attribute writes, one command and
// one reply per connection. Devices that appear while it serves are
// configured as well (DeviceWatch).
//
// Where it works is handed in (the socket path and the root of the sysfs
// paths), and so is who is at the other end of a connection: everything
// from an accepted descriptor on (reading, deadlines, the quota, the reply
// and the drain) runs over any connected stream socket, as any user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/imu_command.h"
#include "common/imu_names.h"
#include "common/imu_reload_mark.h"
#include "common/unique_fd.h"
#include "imu_daemon/device_watch.h"
#include "imu_daemon/peer_quota.h"
#include "imu_daemon/socket_setup.h"

// Where a daemon works.
struct DaemonPlaces {
    // The listening socket.
    std::string socketPath = kova::kSocketPath;
    // Prefixed to every path of the board the daemon looks at: the sysfs
    // paths, and the mark driver_loader holds while it reloads the IMU driver
    // (kova::kImuReloadMark). "" on a board.
    std::string root;
};

class IMU_Daemon {
public:
    using Clock = std::chrono::steady_clock;
    using Places = DaemonPlaces;

    // How the serving ended.
    enum class Ending {
        Stopped,             // SIGTERM, and every connection accepted was finished
        ConnectionsLeft,     // SIGTERM, and connections were still in progress after kStopWait
    };
    // How long a stop waits for the connections accepted before it: a
    // connection ends by itself within the deadline for its command
    // (imu_request::kDeadline, counted from its accept) and the few
    // milliseconds of carrying it out, unless a device hangs.
    static constexpr std::chrono::milliseconds kStopWait{4000};

    // Finds the IMU devices under `places` and gives each its default
    // start-up configuration.
    explicit IMU_Daemon(Places places = Places());
    // Stops the accept loop, waits for the connections in progress, and
    // removes the socket file if it is still the one this daemon bound.
    ~IMU_Daemon();
    IMU_Daemon(const IMU_Daemon&) = delete;
    IMU_Daemon& operator=(const IMU_Daemon&) = delete;

    // Serves `listening` until SIGTERM: the listening socket a service
    // manager handed over, or one of its own that socket_setup::listenAt
    // bound at the socket path as `own`. Then it accepts no more connections (a handed socket stays
    // open in the service manager, with the connections queued on it, for
    // the next daemon; its own socket file is removed), answers those it
    // has accepted, waiting for them up to kStopWait, and returns.
    Ending run(kova::UniqueFd listening, socket_setup::SocketFile own);

    // Carries out a parsed command, printing its trace line first; true
    // when every attribute write of its row succeeded, else the attributes
    // that failed go to `unwritten` when given. INVALID does nothing.
    bool handle_command(const Command& command, std::vector<std::string>* unwritten = nullptr);
    // Answers the request `text`, whose command is `command`, with exactly
    // one reply to `client_fd`: "OK\n" when every attribute write succeeded
    // (for timer: when the value reads back), otherwise "ERR\n"; a text that
    // is no command is echoed with the usage on standard error and answered
    // "ERR\n". A device that has just appeared is configured first, waited
    // for until `deadline` while it is not whole (then ERR); a timer start
    // while driver_loader reloads the IMU driver is refused (ERR) with a
    // notice. Does not close `client_fd`.
    void handle_command_with_response(const Command& command, const std::string& text, int client_fd,
                                      Clock::time_point deadline);

    // Accepts connections on `listening` until SIGTERM, while a thread of
    // its own looks for devices that appeared or went every
    // DeviceWatch::kPeriod, and writes the console's counts of dropped lines
    // still pending. As run.
    Ending daemon_server(kova::UniqueFd listening, socket_setup::SocketFile own);
    // Takes an accepted connection from account `peer`: closed at once when
    // the client has hung up without a byte or the account already has its
    // share of connections in progress, otherwise served on a detached
    // thread of its own (handle_client). True when it is being served.
    bool admit(kova::UniqueFd client, uid_t peer, Clock::time_point accepted);
    // Reads one request from `client`, answers it and ends the exchange; the
    // command must have arrived by the connection's deadline, counted from
    // `accepted`.
    void handle_client(kova::UniqueFd client, Clock::time_point accepted);

private:
    struct ClientJob;
    static void* serveClient(void* job);
    static void* watchDevices(void* daemon);
    // Starts `work` on a detached thread counted among those the stop and
    // the destructor wait for.
    bool startThread(void* (*work)(void*), void* argument);
    void threadEnded();
    // Carries out `command`, a timer start, unless the IMU driver is being
    // reloaded.
    bool startTimer(const Command& command);
    bool carryOut(const Command& command);
    bool timerWithReadBack(const Command& command);
    std::string attributePath(int32_t device, const char* attribute) const;

    const Places places_;
    const std::string reloadMark_;
    std::atomic<bool> running{true};
    // Connections in progress per peer account; taken by admit, given back
    // by each connection's thread.
    PeerQuota quota;
    // The devices served, each configured once when it appears.
    DeviceWatch devices_;
    // Connection threads and the device watch still running, for the stop
    // and the destructor to wait for; the watch sleeps on watchWake_ between
    // its looks.
    std::mutex threadsMutex_;
    std::condition_variable threadsEnded_, watchWake_;
    int threads_ = 0;
    // A mark that could not be looked at is said once.
    std::atomic<bool> markTroubleSaid_{false};
    // The socket file bound at the path, once listening.
    socket_setup::SocketFile socketFile_;
};
