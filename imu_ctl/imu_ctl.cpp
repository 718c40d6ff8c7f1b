// imu_ctl: command-line client of imu_daemon, and a view of the IMU devices.
//
//   imu_ctl set <bmifreq|startup|control|timer> <device> <value>
//   imu_ctl status [--json]
//
// Exit status of set: 0 for "OK", 1 for "ERR", 2 for a usage error or when
// the daemon cannot be reached or gives no reply.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/imu_sysfs.h"
#include "common/text.h"

namespace {

const char kSocketPath[] = "/tmp/imu_daemon.sock";
// A timer command takes a few milliseconds; a daemon silent for this long is
// taken as stuck.
const int kReplyTimeoutMs = 5000;
const char* const kAttributes[] = {"accel_range", "gyro_range", "accel_frequency", "gyro_frequency",
                                   "timer_control"};

const char kUsage[] =
    "Usage: imu_ctl set <bmifreq|startup|control|timer> <device> <value>\n"
    "       imu_ctl status [--json]\n"
    "       imu_ctl --help\n"
    "\n"
    "set      sends one command to imu_daemon on /tmp/imu_daemon.sock and prints its\n"
    "         reply; exit status 0 for OK, 1 for ERR, 2 for a usage error or when\n"
    "         the daemon cannot be reached.\n"
    "status   lists the IMU devices and their attributes, read from sysfs.\n";

int usageError(const std::string& message) {
    std::cerr << "imu_ctl: " << message << "\n" << kUsage;
    return 2;
}

class Socket {
public:
    Socket() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int set(const std::vector<std::string>& args) {
    static const char* const kNames[] = {"bmifreq", "startup", "control", "timer"};
    if (args.size() != 3) return usageError("set needs a command name, a device and a value");
    bool known = false;
    for (const char* name : kNames) known = known || args[0] == name;
    if (!known) return usageError("unknown command name '" + args[0] + "'");
    int32_t number = 0;
    if (!kova::parseDigitsInt32(args[1], number)) return usageError("bad device number '" + args[1] + "'");
    if (!kova::parseDigitsInt32(args[2], number)) return usageError("bad value '" + args[2] + "'");

    Socket client;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocketPath, sizeof address.sun_path - 1);
    if (client.fd() < 0 ||
        connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "imu_ctl: cannot reach imu_daemon at " << kSocketPath << ": " << std::strerror(errno)
                  << "\n";
        return 2;
    }
    const std::string request = "set " + args[0] + " " + args[1] + " " + args[2] + "\n";
    if (send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::cerr << "imu_ctl: sending to imu_daemon failed: " << std::strerror(errno) << "\n";
        return 2;
    }
    std::string reply;
    char buffer[16];
    pollfd waiting = {client.fd(), POLLIN, 0};
    while (reply.find('\n') == std::string::npos) {
        const int ready = poll(&waiting, 1, kReplyTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(client.fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    if (reply == "OK\n") {
        std::cout << "OK\n";
        return 0;
    }
    if (reply == "ERR\n") {
        std::cerr << "imu_ctl: imu_daemon answered ERR to '" << kova::trim(request) << "'\n";
        return 1;
    }
    std::cerr << "imu_ctl: no reply from imu_daemon\n";
    return 2;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int status(const std::vector<std::string>& args) {
    const bool json = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !json) return usageError("status takes only --json");
    kova::DeviceScan scan = kova::scanSPSCDevices();
    std::sort(scan.devices.begin(), scan.devices.end());
    scan.devices.erase(std::unique(scan.devices.begin(), scan.devices.end()), scan.devices.end());

    // A value that cannot be read shows as "-" (null in JSON).
    auto value = [](int32_t device, const char* attribute, bool& readable) {
        const std::string text = kova::trim(kova::readAttributeLine(kova::imuAttributePath(device, attribute), 64));
        readable = !text.empty();
        return readable ? text : std::string("-");
    };
    if (json) {
        std::cout << "{\"directory_found\": " << (scan.directoryFound ? "true" : "false") << ", \"devices\": [";
        for (size_t i = 0; i < scan.devices.size(); ++i) {
            std::cout << (i ? ", " : "") << "{\"device\": " << scan.devices[i];
            for (const char* attribute : kAttributes) {
                bool readable = false;
                const std::string text = value(scan.devices[i], attribute, readable);
                std::cout << ", \"" << attribute << "\": " << (readable ? jsonString(text) : "null");
            }
            std::cout << "}";
        }
        std::cout << "]}\n";
        return 0;
    }
    if (!scan.directoryFound) {
        std::cerr << "imu_ctl: no IMU driver loaded (/sys/devices/virtual/bmi_spsc is missing)\n";
        return 1;
    }
    std::printf("%-8s", "DEVICE");
    for (const char* attribute : kAttributes) std::printf(" %16s", attribute);
    std::printf("\n");
    for (int32_t device : scan.devices) {
        std::printf("%-8d", device);
        for (const char* attribute : kAttributes) {
            bool readable = false;
            std::printf(" %16s", value(device, attribute, readable).c_str());
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.empty()) return usageError("missing command");
        if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
            std::cout << kUsage;
            return 0;
        }
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] == "set") return set(rest);
        if (args[0] == "status") return status(rest);
        return usageError("unknown command '" + args[0] + "'");
    } catch (const std::exception& error) {
        std::cerr << "imu_ctl: " << error.what() << "\n";
        return 2;
    }
}
