#include "imu_daemon/console.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace console {
namespace {

class Stream {
public:
    using Clock = std::chrono::steady_clock;

    explicit Stream(int fd) : fd_(fd), journal_(kova::isJournalStream(fd)) {
        struct stat info {};
        if (fstat(fd, &info) == 0) {
            socket_ = S_ISSOCK(info.st_mode);
            regular_ = S_ISREG(info.st_mode);
        }
    }

    bool journal() const { return journal_; }

    void line(kova::Priority priority, const std::string& text) {
        const std::string bytes = withPriority(priority, text + "\n");
        // A blank line in the journal writes nothing, and so drops nothing.
        if (bytes.empty()) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (dropped_ > 0 && !writeDropped()) {
            ++dropped_;
            return;
        }
        if (!writeNow(bytes)) ++dropped_;
    }

    // Writes the count of dropped lines, if there is one, waiting for room
    // until `deadline` when the stream has none.
    void reportDropped(Clock::time_point deadline) {
        const std::lock_guard<std::mutex> lock(mutex_);
        while (dropped_ > 0 && !writeDropped()) {
            if (!waitForRoom(deadline)) return;
        }
    }

private:
    // The count of dropped lines, a warning; true when it was written (and
    // the count is back to 0).
    bool writeDropped() {
        if (!writeNow(withPriority(kova::Priority::Warning,
                                   "imu_daemon: " + std::to_string(dropped_) + " log lines dropped\n"))) {
            return false;
        }
        dropped_ = 0;
        return true;
    }

    // True once the stream polls writable before `deadline`; false at the
    // deadline, or when it reports an error or a hang-up instead (a reader
    // that has gone makes no room).
    bool waitForRoom(Clock::time_point deadline) const {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd room = {fd_, POLLOUT, 0};
            const int ready = poll(&room, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            return ready == 1 && room.revents == POLLOUT;
        }
    }

    std::string withPriority(kova::Priority priority, const std::string& text) const {
        return journal_ ? kova::prefixLines(text, kova::priorityPrefix(priority, true)) : text;
    }

    // One write that does not block. For a socket (the journal's stream)
    // the send itself says so; for a pipe or a terminal, room is asked for
    // first: a pipe that polls writable has a free page, which takes any
    // line of ours whole (at most a few hundred bytes, under PIPE_BUF). The
    // lock keeps another thread from taking that room in between. A
    // regular file always polls writable, so it is not asked.
    bool writeNow(const std::string& bytes) {
        ssize_t n;
        if (socket_) {
            do {
                n = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
        } else {
            pollfd room = {fd_, POLLOUT, 0};
            if (!regular_ && (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0)) return false;
            do {
                n = write(fd_, bytes.data(), bytes.size());
            } while (n < 0 && errno == EINTR);
        }
        return n == static_cast<ssize_t>(bytes.size());
    }

    int fd_;
    const bool journal_;
    bool socket_ = false;
    bool regular_ = false;
    std::mutex mutex_;
    unsigned long dropped_ = 0;
};

Stream& standardOutput() {
    static Stream stream(STDOUT_FILENO);
    return stream;
}

Stream& standardError() {
    static Stream stream(STDERR_FILENO);
    return stream;
}

}  // namespace

void out(kova::Priority priority, const std::string& line) { standardOutput().line(priority, line); }
void err(kova::Priority priority, const std::string& line) { standardError().line(priority, line); }

void reportDropped(std::chrono::milliseconds roomWait) {
    // One deadline for both: they are often one stream.
    const auto deadline = Stream::Clock::now() + roomWait;
    standardOutput().reportDropped(deadline);
    standardError().reportDropped(deadline);
}

void journalOnly(kova::Priority priority, const std::string& line) {
    if (standardError().journal()) err(priority, line);
}

void failed(const char* call) {
    const int error = errno;
    err(kova::Priority::Error, std::string(call) + ": " + std::strerror(error));
}

}  // namespace console
