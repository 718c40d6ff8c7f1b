/*
 * Puts the test process on the simulated board and runs programs there, collecting their exit
 * status and output. A Board comes first: it changes the mount namespace and PATH of the calling
 * process, and the children forked later by run(), runAsUnit() and Background inherit both. Those
 * three share execChild() for the exec and decodeStatus() for the result; the first two collect
 * output through pipes, while Background sends it to files. What the board did is then read back
 * from its journal file, and device values are changed by writing its state files and syncing its
 * sysfs.
 */
#include "support/sim_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/unique_fd.h"

namespace sim {
namespace {

// Folds both ways of ending into one number, as a shell does: exit 2 gives 2, and death by SIGKILL
// (9) gives 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A command line as a test names it.
std::string joined(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
    return line;
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged; the closing
// null is what execvp() needs to find the end.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

// Child side of a fork: environment, then exec. Never returns.
[[noreturn]] void execChild(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env) {
    // Unset before `env` is applied, so that an entry there can still set it.
    unsetenv("KOVA_DAEMON_DEBUG");
    // putenv() keeps the pointer instead of copying, so the strings have to live until the exec;
    // they belong to the caller's vector, which the child does not leave.
    for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
    auto args = cStrings(argv);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    // _exit() rather than exit(), so that the child neither runs the test process's exit handlers
    // nor flushes its copied stdio buffers. 127 is the shell's status for a command that cannot be
    // run.
    _exit(127);
}

// Runs argv with standard output on a pipe and standard error on the same
// pipe or one of its own; JOURNAL_STREAM is set when `journalStream` is given
// ("" for the output pipe's name).
Result runConnected(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool oneStream,
                    const std::string* journalStream) {
    int out[2], err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (!oneStream && pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> environment = env;
    if (journalStream != nullptr) {
        environment.push_back("JOURNAL_STREAM=" + (journalStream->empty() ? streamName(out[1]) : *journalStream));
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copies made by dup2() lack close-on-exec, so the program keeps just these two, and
        // the original pipe ends vanish at the exec.
        dup2(out[1], STDOUT_FILENO);
        dup2(oneStream ? out[1] : err[1], STDERR_FILENO);
        execChild(argv, environment);
    }
    // The parent has to drop its write ends, or read() would never report end of file and the loop
    // below would run until the bound.
    close(out[1]);
    if (!oneStream) close(err[1]);

    Result result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the streams that have not ended. The loop waits for end of file and not for the
    // child's exit, so a descendant that still holds the output keeps it going. Both pipes are
    // polled together because a program blocked on one full pipe would never finish the other.
    int open = oneStream ? 1 : 2;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndBoundMs);
    while (open > 0) {
        // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of counting as expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << joined(argv) << " (or what it started, holding its output) had not ended after "
                          << kEndBoundMs / 1000 << " s; killed";
            kill(pid, SIGKILL);
            for (pollfd& fd : fds) {
                if (fd.fd >= 0) close(fd.fd);
            }
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() skips negative descriptors, which also covers the second entry when there
                // is one stream. An interrupted read leaves the stream open for the next round.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Reached after the kill as well, so the child is reaped on either path.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decodeStatus(status);
    return result;
}

}  // namespace

Board::Board(const std::vector<std::string>& shape) {
    if (unshare(CLONE_NEWNS) != 0) {
        throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno) +
                                 " (the board tests need root)");
    }
    // A new namespace can still share mount propagation with the one it was copied from; without
    // this, the board's mounts could show up outside the test. It has to come before the setup
    // tool mounts anything.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(std::string("making / private: ") + std::strerror(errno));
    }
    std::vector<std::string> argv = {SIMBOARD_TOOL, "setup", "--keep", SIMBOARD_KEEP_DIR};
    if (*SIMBOARD_IMU_FS != '\0') argv.insert(argv.end(), {"--imu-fs", SIMBOARD_IMU_FS});
    argv.insert(argv.end(), shape.begin(), shape.end());
    const Result setup = run(argv);
    if (setup.status != 0) throw std::runtime_error("simboard setup failed: " + setup.err);

    // Static, so that a second Board in the same process reuses the first value instead of putting
    // the directory in front again.
    static const std::string path = std::string("/run/simboard/bin:") +
                                    (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
}

std::vector<std::string> Board::journal() const { return lines(readFile(kJournal)); }

std::vector<std::string> Board::commands() const {
    std::vector<std::string> result;
    for (const auto& line : journal()) {
        if (line.rfind("# ", 0) == 0) continue;
        result.push_back(line);
    }
    return result;
}

// Looks before it checks the time, so even a timeout of 0 reads the journal once.
bool Board::waitForPublished(const std::string& entry, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (const auto& line : journal()) {
            if (line == "# published " + entry) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Names a and b with a pace of 50 become the two words "--imu-publish" and "a,b:50".
std::vector<std::string> publishOneByOne(const std::vector<std::string>& order, int paceMs) {
    std::string publish;
    for (const auto& name : order) publish += (publish.empty() ? "" : ",") + name;
    return {"--imu-publish", publish + ":" + std::to_string(paceMs)};
}

// Text the parser refuses comes back with `parsed` false and its complaint; a malformed line from
// the tool itself throws.
Json parseJson(const std::string& text) {
    // The board's /run is private to this test.
    const std::string file = "/run/simboard/parsed.json";
    writeFile(file, text);
    const Result parser = run({"python3", JSON_LEAVES_TOOL, file});
    unlink(file.c_str());
    Json json;
    json.parsed = parser.status == 0;
    json.complaint = parser.err;
    if (!json.parsed) return json;
    for (const std::string& line : lines(parser.out)) {
        // With no tab at all, `path` is npos and path + 1 wraps to 0, so the second search fails
        // too and the one check below covers both cases.
        const size_t path = line.find('\t'), kind = line.find('\t', path + 1);
        if (kind == std::string::npos) throw std::runtime_error("json_leaves.py: unexpected line: " + line);
        const std::string value = line.substr(kind + 1);
        if (line.compare(path + 1, kind - path - 1, "string") == 0) {
            std::string decoded;
            // Strings arrive as two hex digits a byte, "6f6b" for "ok", so a tab or newline inside
            // one cannot be taken for a separator.
            for (size_t i = 0; i + 1 < value.size(); i += 2) {
                decoded += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
            }
            json.strings[line.substr(0, path)] = decoded;
        } else {
            json.literals[line.substr(0, path)] = value;
        }
    }
    return json;
}

void writeDeviceState(const std::string& sysfsPath, const std::string& content) {
    static const std::string kSysfs = "/sys/devices/virtual/";
    if (sysfsPath.rfind(kSysfs, 0) != 0) throw std::runtime_error("not under " + kSysfs + ": " + sysfsPath);
    // The size less one keeps the slash: /sys/devices/virtual/bmi_spsc/x is written at
    // /run/simboard/virtual/bmi_spsc/x. The sync must follow the write, or a stale value could
    // still be shown.
    writeFile(kDeviceState + sysfsPath.substr(kSysfs.size() - 1), content);
    deviceStateChanged();
}

void deviceStateChanged() {
    // The control file of simboard-imu-fs; a board of plain files
    // (--imu-files) has no cache and no such file.
    const kova::UniqueFd fd(open("/sys/devices/virtual/.simboard-sync", O_WRONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT) return;
    if (!fd || write(fd.get(), "\n", 1) != 1) {
        throw std::runtime_error(std::string("cannot sync the board's sysfs: ") + std::strerror(errno));
    }
}

std::string Board::moduleDir() const {
    // at(0) throws std::out_of_range when the release file is missing or empty.
    return "/usr/lib/modules/" + lines(readFile("/run/simboard/release")).at(0);
}

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    return runConnected(argv, env, false, nullptr);
}

Result runAsUnit(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool oneStream,
                 const std::string& journalStream) {
    return runConnected(argv, env, oneStream, &journalStream);
}

std::string streamName(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) throw std::runtime_error(std::string("fstat: ") + std::strerror(errno));
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

Background::Background(const std::vector<std::string>& argv, const std::string& outFile,
                       const std::string& errFile, const std::vector<std::string>& env, int handOver)
    : name_(joined(argv)) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Opened in the child, so the files may not exist yet when the constructor returns, and a
        // failure shows as exit status 127 instead of an exception.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        dup2(in, STDIN_FILENO);
        // Done after the standard streams are in place, because one of the files just opened may
        // itself be descriptor 3, which dup2() then replaces.
        if (handOver >= 0) {
            // dup2 onto itself would keep close-on-exec.
            if (handOver == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(handOver, 3) != 3) _exit(127);
            setenv("LISTEN_FDS", "1", 1);
            // Has to be set in the child: getpid() here gives the id that the program keeps across
            // the exec.
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        }
        execChild(argv, env);
    }
}

Background::~Background() {
    if (pid_ > 0) stop(SIGKILL);
}

int Background::stop(int signal) {
    // After wait() has reaped the program `pid_` is -1, and kill(-1) would signal every process
    // the test may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return wait();
}

int Background::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndBoundMs);
    for (;;) {
        // Returns 0 while the program still runs, which lets the loop keep its own deadline.
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_ || (ended < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << name_ << " had not ended after " << kEndBoundMs / 1000 << " s; killed";
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Forgets the id, since the system may give it to another process; later calls return -1 and
    // the destructor does nothing.
    pid_ = -1;
    return decodeStatus(status);
}

StuckManager::StuckManager(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed structure still ends it with a
    // null byte.
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("no socket for " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
    // Fills the queue from a socket of its own, without waiting.
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int queued = 0;
    while (sendto(filler, "STATUS=queued", 13, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == 13)
        ++queued;
    // Saved at once, because close() may change errno. EAGAIN after at least one accepted datagram
    // is the proof that the queue is full; any other outcome throws.
    const int error = errno;
    close(filler);
    if (queued == 0 || error != EAGAIN) throw std::runtime_error("cannot fill the queue of " + path);
}

StuckManager::~StuckManager() {
    if (fd_ >= 0) close(fd_);
}

// A file that cannot be opened reads as "", so callers cannot tell it from an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    {
        std::ofstream outFile(path, std::ios::binary | std::ios::trunc);
        if (!outFile) throw std::runtime_error("cannot write " + path);
        outFile << content;
    }
    // Comes after the inner block has closed the file and thereby flushed it. chmod() sets the
    // exact mode, whatever the umask or the mode of a file already there.
    chmod(path.c_str(), mode);
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give a and b, and "" gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Waits for the path to exist, not for its content to be complete.
bool waitFor(const std::string& path, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat info {};
    while (stat(path.c_str(), &info) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace sim
