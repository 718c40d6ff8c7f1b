#include "imu_daemon/request.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace imu_request {
namespace {

// True when `fd` has something to read (bytes, end of input or an error)
// by `until`; false once `until` has passed with nothing. A thread that
// runs late still looks once when its time is up: what arrived in time must
// not count as nothing because the thread came to see it late.
bool readableBefore(int fd, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd waiting = {fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the read report it
    }
}

// Appends up to `room` bytes; the count read, 0 at end of input, -1 on an
// error (EAGAIN with MSG_DONTWAIT in `flags`: nothing has arrived yet).
ssize_t readInto(int fd, std::string& bytes, size_t room, int flags = 0) {
    char buffer[kMaxRequest];
    for (;;) {
        const ssize_t n = recv(fd, buffer, std::min(room, sizeof buffer), flags);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
        return n;
    }
}

}  // namespace

Request readRequest(int fd, Clock::time_point deadline) {
    std::string bytes;
    // A client writes its command right after connecting, so it has usually
    // arrived by now; only otherwise is it waited for.
    ssize_t first = readInto(fd, bytes, kMaxRequest, MSG_DONTWAIT);
    if (first < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!readableBefore(fd, deadline)) return {Status::TimedOut, {}, {}, false};
        first = readInto(fd, bytes, kMaxRequest);
    }
    if (first <= 0) return {Status::Nothing, {}, {}, false};

    for (;;) {
        const bool lineEnded = bytes.back() == '\n';
        // A NUL ends the request: what follows it is not part of the command.
        const size_t nul = bytes.find('\0');
        if (nul != std::string::npos) {
            std::string text = bytes.substr(0, nul);
            const Command command = imu_command::parse_command(text);
            return {Status::Command, std::move(text), command, lineEnded};
        }
        const imu_command::Match match = imu_command::match(bytes);
        if (!match.valueAtEnd) return {Status::Command, bytes, match.command, lineEnded};
        if (bytes.size() >= kMaxRequest) return {Status::Cut, bytes, {}, false};

        const auto graceEnd = std::min(Clock::now() + kGrace, deadline);
        if (!readableBefore(fd, graceEnd)) {
            // Nothing more came: the value is whole, unless the deadline cut
            // the wait short, in which case the command did not arrive in time.
            if (graceEnd == deadline) return {Status::TimedOut, {}, {}, false};
            return {Status::Command, bytes, match.command, false};
        }
        // End of input (or an error) also means that the value is whole.
        if (readInto(fd, bytes, kMaxRequest - bytes.size()) <= 0) {
            return {Status::Command, bytes, match.command, false};
        }
    }
}

void finishExchange(int fd, const Request& request) {
    char buffer[4096];
    if (request.lineEnded) {
        const ssize_t n = recv(fd, buffer, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
    }
    shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kDrainTime;
    size_t discarded = 0;
    while (discarded < kMaxDrained) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            discarded += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return;  // closed by the client
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        // Nothing queued now: wait a little for more, or for the close.
        if (Clock::now() >= until || !readableBefore(fd, until)) return;
    }
}

}  // namespace imu_request
