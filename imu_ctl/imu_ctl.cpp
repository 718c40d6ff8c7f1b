// imu_ctl: command-line client of imu_daemon, and a view of the IMU devices.
//
//   imu_ctl set <command> <device> <value>     (the commands of imu_command::kKinds)
//   imu_ctl status [--json]
//   imu_ctl --help | --version
//
// Exit status, as for driver_loader: 0 done; 1 the answer is no (the daemon
// answered ERR, or no IMU driver is loaded); 2 the request could not be made
// (a usage error, or no answer from a daemon run by root).
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/imu_command.h"
#include "common/imu_names.h"
#include "common/imu_reload_mark.h"
#include "common/imu_sysfs.h"
#include "common/json_text.h"
#include "common/terminal_text.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace {

using kova::kSocketPath;
// A timer command takes a few milliseconds and a connection is accepted at
// once; a daemon silent for this long is taken as stuck.
const int kTimeoutSeconds = 5;

std::string help() {
    return "Usage: imu_ctl set <" + imu_command::commandNames() + "> <device> <value>\n"
           "       imu_ctl status [--json]\n"
           "       imu_ctl --help | --version\n"
           "\n"
           "set      sends one command to imu_daemon on " + std::string(kSocketPath) + "; prints OK,\n"
           "         or says on standard error why the daemon answered ERR.\n"
           "status   lists the IMU devices and their attributes, read from sysfs;\n"
           "         --json prints them as one JSON object.\n"
           "\n"
           "Exit status: 0 done; 1 the daemon answered ERR, or no IMU driver is loaded;\n"
           "2 a usage error, or no answer from imu_daemon (not running, stuck, or not\n"
           "run by root).\n";
}

const int kUsageStatus = 2;

// One line, as every usage error of driver_loader and imu_ctl: what was
// wrong and where the help is.
int usageError(const std::string& message) {
    std::cerr << "imu_ctl: " << message << " (see 'imu_ctl --help')\n";
    return kUsageStatus;
}

int trouble(const std::string& message) {
    std::cerr << "imu_ctl: " << message << "\n";
    return kUsageStatus;
}

// Why the daemon may have answered ERR, from what sysfs shows now.
std::string errReason(CommandType type, int32_t device, int32_t value) {
    const Command command{type, device, value};
    // The daemon refuses timer starts while the loader reloads the IMU
    // driver; the mark tells whoever may open it (root, the daemon's group).
    std::string orReloading;
    if (imu_command::startsATimer(command)) {
        const kova::TimerStartPass pass = kova::TimerStartPass::ask(kova::kImuReloadMark);
        if (pass.verdict() == kova::TimerStartPass::Verdict::Reloading) {
            return "driver_loader is reloading the IMU driver, and the daemon starts no timer until it is done";
        }
        if (!pass.why().empty()) orReloading = ", or driver_loader was reloading the IMU driver (no timer starts then)";
    }
    const std::string directory = std::string(kova::kClassDirectory) + "/" + kova::kDevicePrefix + std::to_string(device);
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) {
        return "there is no IMU " + std::to_string(device) + " (" + directory + " is missing)";
    }
    if (imu_command::kindOf(command)->readBack) {
        const std::string readBack =
            kova::trim(kova::readAttributeLine(kova::imuAttributePath(device, kova::attribute::kTimerControl), 64));
        if (readBack != std::to_string(value)) {
            return std::string("its ") + kova::attribute::kTimerControl + " reads back " +
                   (readBack.empty() ? "nothing" : "'" + kova::escapeForTerminal(readBack) + "'") +
                   ", not " + std::to_string(value) + orReloading;
        }
    }
    return "the driver refused an attribute write" + orReloading;
}

int set(const std::vector<std::string>& args) {
    if (args.size() < 3) return usageError("set needs a command name, a device and a value");
    if (args.size() > 3) {
        return usageError("set takes a command name, a device and a value; '" + args[3] + "' is one too many");
    }
    const CommandType type = imu_command::typeOf(args[0]);
    if (type == INVALID) return usageError("unknown command name '" + args[0] + "'");
    int32_t device = 0, value = 0;
    if (!kova::parseDigitsInt32(args[1], device)) return usageError("bad device number '" + args[1] + "'");
    if (!kova::parseDigitsInt32(args[2], value)) return usageError("bad value '" + args[2] + "'");

    const kova::UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return trouble(std::string("cannot create a socket: ") + std::strerror(errno));
    // The send timeout bounds a blocking connect too: a daemon whose backlog
    // is full would otherwise keep us waiting for ever.
    const timeval timeout{kTimeoutSeconds, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocketPath, sizeof address.sun_path - 1);
    int connected;
    do {
        connected = connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        if (errno == EAGAIN) {
            return trouble("imu_daemon at " + std::string(kSocketPath) + " accepts no connection within " +
                           std::to_string(kTimeoutSeconds) + " s (its queue is full)");
        }
        // No socket, one left behind by a daemon that stopped, or something
        // else at the path (another account's file, which keeps a daemon
        // that binds the path itself from taking it): the daemon is not
        // running.
        if (errno == ENOENT || errno == ECONNREFUSED) {
            struct stat info {};
            const bool there = lstat(kSocketPath, &info) == 0;
            std::string why = std::string(kSocketPath) + " does not exist";
            if (there && S_ISSOCK(info.st_mode)) {
                why = "nothing listens on " + std::string(kSocketPath) + ", left by one that stopped";
            } else if (there) {
                why = std::string(kSocketPath) + " is " + (S_ISDIR(info.st_mode) ? "a directory" : "no socket") +
                      " of uid " + std::to_string(info.st_uid) + ", which root must remove";
            }
            return trouble("imu_daemon is not running (" + why + "); start it with 'systemctl start imu_daemon'");
        }
        return trouble("cannot reach imu_daemon at " + std::string(kSocketPath) + ": " + std::strerror(errno));
    }
    // /tmp is writable by everyone: whoever owns the socket file there could
    // pose as the daemon. Only a listener run by root (systemd's socket, a
    // daemon started by hand) or by the daemon's own account (the unit's
    // daemon binding the path itself) gets the command.
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
        return trouble(std::string("cannot tell who listens on ") + kSocketPath + ": " + std::strerror(errno));
    }
    const passwd* account = getpwnam(kova::kDaemonAccount);
    if (peer.uid != 0 && (account == nullptr || peer.uid != account->pw_uid)) {
        return trouble("refusing " + std::string(kSocketPath) + ": it is served by uid " +
                       std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
                       "), not by imu_daemon running as root or as " + kova::kDaemonAccount);
    }

    const std::string request = imu_command::requestLine(args[0], args[1], args[2]);
    if (send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return trouble(std::string("sending to imu_daemon failed: ") + std::strerror(errno));
    }
    std::string reply;
    char buffer[16];
    pollfd waiting = {client.get(), POLLIN, 0};
    while (reply.find('\n') == std::string::npos) {
        const int ready = poll(&waiting, 1, kTimeoutSeconds * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return trouble("no reply from imu_daemon within " + std::to_string(kTimeoutSeconds) + " s");
        if (ready < 0) return trouble(std::string("waiting for imu_daemon failed: ") + std::strerror(errno));
        const ssize_t n = read(client.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    if (reply == "OK\n") {
        std::cout << "OK\n";
        return 0;
    }
    if (reply == "ERR\n") {
        std::cerr << "imu_ctl: imu_daemon answered ERR to '" << kova::trim(request)
                  << "': " << errReason(type, device, value) << "\n";
        return 1;
    }
    if (reply.empty()) return trouble("imu_daemon closed the connection without a reply");
    return trouble("unexpected reply from imu_daemon: '" + kova::trim(reply) + "'");
}

int status(const std::vector<std::string>& args) {
    const bool json = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !json) return usageError("status takes only --json, not '" + args[0] + "'");
    kova::DeviceScan scan = kova::scanSPSCDevices();
    // spsc_bmi1 and spsc_bmi01 both name device 1: the daemon and the loader
    // reach both through the same path, so it is one device here.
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
            for (const char* attribute : kova::kAttributes) {
                bool readable = false;
                const std::string text = value(scan.devices[i], attribute, readable);
                std::cout << ", \"" << attribute << "\": " << (readable ? kova::jsonString(text) : "null");
            }
            std::cout << "}";
        }
        std::cout << "]}\n" << std::flush;
    } else if (scan.directoryFound) {
        std::printf("%-8s", "DEVICE");
        for (const char* attribute : kova::kAttributes) std::printf(" %16s", attribute);
        std::printf("\n");
        for (int32_t device : scan.devices) {
            std::printf("%-8d", device);
            for (const char* attribute : kova::kAttributes) {
                bool readable = false;
                // The board's text, shown on a terminal: escaped as the JSON is.
                std::printf(" %16s", kova::escapeForTerminal(value(device, attribute, readable)).c_str());
            }
            std::printf("\n");
        }
    }
    if (!scan.directoryFound) {
        std::cerr << "imu_ctl: no IMU driver loaded (" << kova::kClassDirectory << " is missing)\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (kova::answerHelpOrVersion(argc, argv, "imu_ctl", help().c_str(), std::cout)) return 0;
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.empty()) return usageError("missing command");
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (args[0] == "set") return set(rest);
        if (args[0] == "status") return status(rest);
        if (!args[0].empty() && args[0][0] == '-') return usageError("unknown option '" + args[0] + "'");
        return usageError("unknown command '" + args[0] + "'");
    } catch (const std::exception& error) {
        std::cerr << "imu_ctl: " << error.what() << "\n";
        return kUsageStatus;
    }
}
