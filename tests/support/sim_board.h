// Test access to the simulated board (tools/simboard): lays a fresh board out
// in a private mount namespace of the test process and runs the shipped
// binaries on it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sim {

// Where the board's fakes keep their state and their journal of calls; the
// journal also notes each IMU attribute write ("# write spsc_bmi0/...").
constexpr const char* kJournal = "/run/simboard/journal";
// What reads of /sys/devices/virtual show: the devices' own state, behind
// the driver's checks (ranges, EINVAL, the late timer).
constexpr const char* kDeviceState = "/run/simboard/virtual";

struct Result {
    int status = -1;      // exit status, or 128 + signal
    std::string out;      // standard output
    std::string err;      // standard error
};

class Board {
public:
    // Moves the calling process into a new private mount namespace (stacked
    // over any earlier board) and lays out a board of the given shape; see
    // `simboard` for the options (--modules, --loaded, --imu, --no-clocks).
    // Throws std::runtime_error when that is impossible (not root).
    explicit Board(const std::vector<std::string>& shape = {});

    // Every journal line, in order.
    std::vector<std::string> journal() const;
    // Waits up to `timeoutMs` for the journal's note that every attribute of
    // IMU device `entry` (spsc_bmi0) is published (see publishOneByOne).
    bool waitForPublished(const std::string& entry, int timeoutMs) const;
    // Journal lines without the fakes' notes ("# ...").
    std::vector<std::string> commands() const;
    // The release directory under /usr/lib/modules for the running kernel.
    std::string moduleDir() const;
};

// The shape options with which inserting bmi_spsc makes each IMU device's
// directory at once and its attributes one by one in the background, in
// `order` (each of the five attribute names once), `paceMs` apart, as a
// driver does; removing bmi_spsc ends a publication still going on.
std::vector<std::string> publishOneByOne(const std::vector<std::string>& order, int paceMs);

// How long run() and runAsUnit() give a program, and whatever it started
// that still holds its output, to end, and how long Background waits for
// one to end: far longer than any sound run on the board takes (the
// loader's longest bound, that of putting modules back after a stop, is
// 15 s). A program that has not ended by then fails its test, named, and
// is killed, rather than holding the test until its timeout.
constexpr int kEndBoundMs = 60000;

// Runs argv to completion with the board's tools first on PATH and the extra
// environment `env` ("NAME=value"); KOVA_DAEMON_DEBUG is unset unless given.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The "<device>:<inode>" of open descriptor `fd`, as systemd names a stream
// in JOURNAL_STREAM.
std::string streamName(int fd);

// Runs argv as run() does, connected as a service manager connects a unit
// whose output goes to the journal: standard output on a pipe, and standard
// error on the same pipe when `oneStream` (in `out` with it), else on a
// pipe of its own (in `err`). JOURNAL_STREAM is `journalStream`, or the
// name of the standard output pipe, taken before the exec, when that is "".
Result runAsUnit(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool oneStream,
                 const std::string& journalStream = "");

// A program running in the background, its output sent to files. Given a
// listening socket `handOver`, it is started as a service manager starts a
// socket-activated service: the socket as descriptor 3, LISTEN_FDS=1 and
// LISTEN_PID its own process id.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& outFile,
               const std::string& errFile, const std::vector<std::string>& env = {}, int handOver = -1);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // Sends `signal` (once) and waits; returns the exit status as run() does.
    int stop(int signal);
    // Waits for the program to end by itself.
    int wait();

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A service manager that is busy or stuck: a datagram socket bound at `path`
// (for NOTIFY_SOCKET) that reads nothing and whose queue is full.
class StuckManager {
public:
    explicit StuckManager(const std::string& path);
    ~StuckManager();
    StuckManager(const StuckManager&) = delete;
    StuckManager& operator=(const StuckManager&) = delete;

private:
    int fd_ = -1;
};

// A JSON document as a real JSON parser reads it: Python's json module,
// through tests/support/json_leaves.py, which also refuses bytes that are not
// UTF-8, repeated keys, NaN and lone surrogates.
struct Json {
    bool parsed = false;
    std::string complaint;  // the parser's, when not parsed
    // Every leaf by its path (".devices[0].accel_range", ".steps[3].output[0]"):
    // strings decoded, as UTF-8; other values as their JSON text (1, true,
    // null, and [] or {} for an empty array or object).
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> literals;
};
Json parseJson(const std::string& text);

std::string readFile(const std::string& path);
// Sets what a read of a file under /sys/devices/virtual shows, as the device
// itself would: no range check, at once (a marker, an odd value).
void writeDeviceState(const std::string& sysfsPath, const std::string& content);
// After any other change made under kDeviceState directly (a file removed,
// its mode changed): has the board's sysfs drop from the kernel's cache
// what the change made stale, so that it shows at once. writeDeviceState
// and the board's fakes do so themselves.
void deviceStateChanged();
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::vector<std::string> lines(const std::string& text);
bool waitFor(const std::string& path, int timeoutMs);

}  // namespace sim
