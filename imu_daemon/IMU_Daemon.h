// IMU_Daemon: configures the IMU devices at start and then turns one-line
// commands on the Unix socket /tmp/imu_daemon.sock into sysfs attribute
// writes, one command and one reply per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "imu_daemon/peer_quota.h"
#include "imu_daemon/socket_setup.h"

enum CommandType : int32_t { BMIFREQ = 0, STARTUP = 1, CONTROL = 2, TIMER = 3, INVALID = 4 };

struct Command {
    int32_t type = INVALID;
    int32_t device = 0;
    int32_t value = 0;
};

class IMU_Daemon {
public:
    // Finds the IMU devices and gives each its default start-up configuration.
    IMU_Daemon();
    // Stops the accept loop and removes the socket file, if it is still the
    // one this daemon bound.
    ~IMU_Daemon();
    IMU_Daemon(const IMU_Daemon&) = delete;
    IMU_Daemon& operator=(const IMU_Daemon&) = delete;

    // Serves the socket; returns only when it cannot be set up, with false.
    bool run();

    // The first "set <name> <device> <value>" found in `command`. A name that
    // is not a command, a number that does not fit 32 bits, or a value
    // directly followed by a letter, '_', '.' or ',' gives INVALID.
    static Command parse_command(const std::string& command);
    // Parses and carries out a command, printing its console line; no reply.
    void handle_command(const std::string& command);
    // Parses and carries out a command and writes exactly one reply to
    // `client_fd`: "OK\n" when every attribute write succeeded (for timer:
    // when the value reads back), otherwise "ERR\n". Does not close it.
    void handle_command_with_response(const std::string& command, int client_fd);

    // Sets up the socket and accepts connections, one thread each; false
    // when the socket cannot be set up.
    bool daemon_server();
    // Reads one request from `client_fd`, answers it and closes `client_fd`.
    void handle_client(int client_fd);
    // The same for a connection accepted at `accepted`: the command must
    // have arrived by the connection's deadline, counted from then.
    void handle_client(int client_fd, std::chrono::steady_clock::time_point accepted);

    static std::vector<int32_t> getAvailableSPSCDevices();

private:
    // Carries out a parsed command; true when every attribute write of its
    // row succeeded. INVALID prints the usage and gives false.
    static bool execute(const Command& parsed, const std::string& text);
    static bool timerWithReadBack(const Command& parsed);
    // Serves `client_fd` on a new detached thread; false when none can be had.
    bool startClientThread(int client_fd, uid_t peer, std::chrono::steady_clock::time_point accepted);

    std::atomic<bool> running{true};
    // Connections in progress per peer account; taken in the accept loop,
    // given back by each connection's thread.
    PeerQuota quota;
    // The socket file bound at the path, once listening.
    socket_setup::SocketFile socketFile_;
};
