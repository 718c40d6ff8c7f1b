// Reading one request from a client connection.
//
// Every client of the socket is untrusted: it may send its command in
// pieces, send more than a command, or send nothing at all. The reader
// decides when the bytes it holds are the whole command, and never waits
// past the connection's deadline.
#pragma once

#include <chrono>
#include <string>

#include "common/imu_command.h"

namespace imu_request {

using Clock = std::chrono::steady_clock;

// A request is at most this many bytes; more is never read as command text.
constexpr size_t kMaxRequest = 255;
// How long a command may take to arrive, counted from the accept. A client
// writes its command as soon as it has connected, so anything slower than a
// few seconds is a client that holds the connection without using it.
constexpr std::chrono::milliseconds kDeadline{3000};
// How long to wait for the rest of a value that ends exactly where the bytes
// read so far end. A command split over two writes arrives within a
// scheduler slice or two (a few milliseconds, tens on a loaded board); a
// client that sends no line end gets its reply this much later.
constexpr std::chrono::milliseconds kGrace{50};
// How long, and how much, finishExchange reads and drops after the reply
// from a client that may still be writing.
constexpr std::chrono::milliseconds kDrainTime{100};
constexpr size_t kMaxDrained = 64 * 1024;

enum class Status {
    Command,    // text holds the request, up to its first NUL byte
    Nothing,    // the client closed or failed before sending anything
    Cut,        // the request filled its 255 bytes with a value running to the last
    TimedOut,   // no whole command arrived within the deadline
};

struct Request {
    Status status = Status::Nothing;
    std::string text;
    // The command in `text` (Status::Command only): the same match that
    // told the reader whether the value was whole.
    Command command;
    // The last byte received was a line end: the client sent a whole line.
    bool lineEnded = false;
};

// Reads one request from `fd`, waiting for it until `deadline`. The first
// read takes what has arrived; further bytes are waited for (kGrace at a
// time) only while the value of the command found so far runs to the last
// byte read, since only then can more bytes change what the command says.
Request readRequest(int fd, Clock::time_point deadline);

// Ends the exchange after the reply. A client that sent one whole line and
// nothing after it is done writing: nothing to do. Otherwise the client may
// still be writing: it is shown the end of the reply at once, and what it
// sends is read and dropped (at most kMaxDrained bytes, for at most
// kDrainTime, or until it closes), so that closing the connection does not
// reset it while it writes and make it miss its reply.
void finishExchange(int fd, const Request& request);

}  // namespace imu_request
