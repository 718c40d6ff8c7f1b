#include "IMU_Daemon.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "common/imu_sysfs.h"
#include "common/service_notify.h"
#include "common/text.h"
#include "imu_daemon/console.h"
#include "imu_daemon/request.h"
#include "imu_daemon/socket_setup.h"

namespace {

const char kSocketPath[] = "/tmp/imu_daemon.sock";

std::string trim(const std::string& text) { return kova::trim(text); }

// Connection descriptor owned by its thread; closed however the thread ends.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

void reply(int client_fd, bool ok) {
    // MSG_NOSIGNAL: a client that has gone must not end the daemon with SIGPIPE.
    const char* text = ok ? "OK\n" : "ERR\n";
    (void)send(client_fd, text, std::strlen(text), MSG_NOSIGNAL);
}

bool writeAll(int32_t device, std::initializer_list<std::pair<const char*, std::string>> writes) {
    bool ok = true;
    for (const auto& write : writes) {
        // Every write of the row is attempted, even after one has failed.
        ok = kova::writeAttribute(kova::imuAttributePath(device, write.first), write.second) && ok;
    }
    return ok;
}

// Attributes for connection threads: created detached, so that the accept
// loop never touches a thread again once it runs (a server that detached
// each std::thread after starting it crashed inside pthread_detach under
// heavy connection churn).
class DetachedThreadAttributes {
public:
    DetachedThreadAttributes() {
        pthread_attr_init(&attributes_);
        pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
    }
    ~DetachedThreadAttributes() { pthread_attr_destroy(&attributes_); }
    DetachedThreadAttributes(const DetachedThreadAttributes&) = delete;
    DetachedThreadAttributes& operator=(const DetachedThreadAttributes&) = delete;
    const pthread_attr_t* get() const { return &attributes_; }

private:
    pthread_attr_t attributes_;
};

struct ClientJob {
    IMU_Daemon* daemon;
    PeerQuota* quota;
    int client_fd;
    uid_t peer;
    std::chrono::steady_clock::time_point accepted;
};

extern "C" void* serveClient(void* argument) {
    const std::unique_ptr<ClientJob> job(static_cast<ClientJob*>(argument));
    job->daemon->handle_client(job->client_fd, job->accepted);  // catches everything itself
    job->quota->give(job->peer);
    return nullptr;
}

bool continuesTheValue(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == ',';
}

// The client closed its end before sending a single byte.
bool hungUpInSilence(int client) {
    char byte;
    return recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool isTransientAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

IMU_Daemon::IMU_Daemon() {
    running = true;
    console::out("### [TRACE] Starting SPSC IMU Daemon");
    console::out("### [TRACE] Setting up default device configurations");
    const std::vector<int32_t> devices = getAvailableSPSCDevices();
    console::out("Found " + std::to_string(devices.size()) + " SPSC devices");
    for (int32_t device : devices) {
        handle_command("set startup " + std::to_string(device) + " 1");
    }
    console::out("### [TRACE] Initialization complete");
}

IMU_Daemon::~IMU_Daemon() {
    running = false;
    // Only the daemon's own socket: whatever else is at the path (another
    // daemon's socket, another account's file) is not this daemon's to remove.
    socket_setup::removeIfOurs(kSocketPath, socketFile_);
}

bool IMU_Daemon::run() { return daemon_server(); }

std::vector<int32_t> IMU_Daemon::getAvailableSPSCDevices() {
    return kova::getAvailableSPSCDevices();
}

Command IMU_Daemon::parse_command(const std::string& command) {
    Command parsed;
    std::smatch match;
    if (!imu_request::searchCommand(command, match)) return parsed;

    // A value that goes on as a word, a fraction or a grouped number
    // ("1e3", "400.9", "1,600", "0x1") is not the number its first digits
    // make: taking those digits would write a value the client never sent.
    const size_t after = static_cast<size_t>(match.position(3) + match.length(3));
    if (after < command.size() && continuesTheValue(command[after])) return parsed;

    Command filled;
    if (!kova::parseDigitsInt32(match[2].str(), filled.device) ||
        !kova::parseDigitsInt32(match[3].str(), filled.value)) {
        return parsed;
    }
    const std::string name = match[1].str();
    if (name == "bmifreq") filled.type = BMIFREQ;
    else if (name == "startup") filled.type = STARTUP;
    else if (name == "control") filled.type = CONTROL;
    else if (name == "timer") filled.type = TIMER;
    else filled.type = INVALID;
    return filled;
}

void IMU_Daemon::handle_command(const std::string& command) {
    execute(parse_command(command), command);
}

void IMU_Daemon::handle_command_with_response(const std::string& command, int client_fd) {
    const Command parsed = parse_command(command);
    const bool ok = parsed.type == TIMER ? timerWithReadBack(parsed) : execute(parsed, command);
    reply(client_fd, ok);
}

bool IMU_Daemon::execute(const Command& parsed, const std::string& text) {
    const std::string device = std::to_string(parsed.device);
    const std::string value = std::to_string(parsed.value) + "\n";
    switch (parsed.type) {
        case BMIFREQ:
            console::out("[TRACE] Setting SPSC BMI frequency for device " + device + " to " +
                         std::to_string(parsed.value));
            return writeAll(parsed.device, {{"accel_frequency", value}, {"gyro_frequency", value}});
        case STARTUP:
            console::out("[TRACE] Executing startup for SPSC device " + device);
            return writeAll(parsed.device, {{"accel_range", "2\n"},
                                            {"gyro_range", "1\n"},
                                            {"accel_frequency", "200\n"},
                                            {"gyro_frequency", "200\n"}});
        case CONTROL:
        case TIMER:
            console::out("[TRACE] Setting SPSC timer control for device " + device + " to " +
                         std::to_string(parsed.value));
            return writeAll(parsed.device, {{"timer_control", value}});
        default:
            // The text comes from any local account: it is escaped, so that it
            // cannot forge lines of the log or change how a terminal shows them.
            console::err("Invalid command: " + imu_request::escapeControlCharacters(text));
            console::err("Usage: set [bmifreq|startup|control|timer] <device_number> <value>");
            return false;
    }
}

bool IMU_Daemon::timerWithReadBack(const Command& parsed) {
    const std::string path = kova::imuAttributePath(parsed.device, "timer_control");
    const std::string expected = std::to_string(parsed.value);
    // The reply rests on the read-back alone: the driver shows the value it
    // accepted, whatever the write itself reported.
    (void)kova::writeAttribute(path, expected + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return trim(kova::readAttributeLine(path, 30)) == expected;
}

bool IMU_Daemon::startClientThread(int client_fd, uid_t peer,
                                   std::chrono::steady_clock::time_point accepted) {
    static const DetachedThreadAttributes detached;
    auto* job = new (std::nothrow) ClientJob{this, &quota, client_fd, peer, accepted};
    if (job == nullptr) return false;
    pthread_t thread;
    if (pthread_create(&thread, detached.get(), serveClient, job) != 0) {
        delete job;
        return false;
    }
    return true;
}

bool IMU_Daemon::daemon_server() {
    const int server = socket_setup::listenAt(kSocketPath, socketFile_);
    if (server < 0) return false;
    Connection listening(server);
    console::out(std::string("[IMU_Daemon] Listening on ") + kSocketPath);
    // Ready only now: a start-up that hangs before this (on a device, say)
    // shows as a start that times out, and the service manager retries it.
    kova::notifyServiceManager("READY=1");

    while (running) {
        const int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors or memory the next accept fails the same way
            // until some connection ends; pausing keeps that from eating a core.
            if (isTransientAcceptError(errno)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        const auto accepted = std::chrono::steady_clock::now();
        if (hungUpInSilence(client)) {
            // Nothing to read and nothing to answer: closed here, without
            // the cost of a thread, so that a storm of connections that are
            // opened and closed at once drains fast and root's connection
            // behind it in the queue is reached soon.
            ::close(client);
            continue;
        }
        const uid_t peer = peerUid(client);
        if (!quota.take(peer)) {
            // This account already has its share of connections in progress.
            ::close(client);
            continue;
        }
        if (!startClientThread(client, peer, accepted)) {
            // No thread for it: the connection is closed unanswered and the
            // loop goes on serving the others.
            quota.give(peer);
            ::close(client);
        }
    }
    return true;
}

void IMU_Daemon::handle_client(int client_fd) {
    handle_client(client_fd, std::chrono::steady_clock::now());
}

void IMU_Daemon::handle_client(int client_fd, std::chrono::steady_clock::time_point accepted) {
    Connection connection(client_fd);
    try {
        const imu_request::Request request =
            imu_request::readRequest(connection.fd(), accepted + imu_request::kDeadline);
        switch (request.status) {
            case imu_request::Status::Nothing:
            case imu_request::Status::TimedOut:
                // Closed without a reply.
                return;
            case imu_request::Status::Cut:
                // The value may go on past the 255 bytes taken: acting on the
                // part that fits would write a number the client never sent.
                reply(connection.fd(), false);
                break;
            case imu_request::Status::Command: {
                const std::string command = trim(request.text);
                if (command.empty()) return;
                handle_command_with_response(command, connection.fd());
                break;
            }
        }
        // A client still writing must not have its connection reset.
        imu_request::finishExchange(connection.fd(), request);
    } catch (...) {
        // Only allocation can throw here; the daemon must outlive it.
    }
}
