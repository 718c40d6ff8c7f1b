#include "IMU_Daemon.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "common/imu_sysfs.h"
#include "common/service_notify.h"
#include "common/text.h"
#include "imu_daemon/console.h"
#include "imu_daemon/request.h"

namespace {

std::string trim(const std::string& text) { return kova::trim(text); }

void reply(int client_fd, bool ok) {
    // MSG_NOSIGNAL: a client that has gone must not end the daemon with SIGPIPE.
    const char* text = ok ? "OK\n" : "ERR\n";
    (void)send(client_fd, text, std::strlen(text), MSG_NOSIGNAL);
}

// A thread's stack. The deepest a connection thread goes is the command's
// match over a request of 255 bytes, which takes under 100 KiB at most
// (white space or digits all along); 8 MiB, the default, meant that glibc,
// which keeps up to 40 MiB of ended threads' stacks for reuse, kept five:
// with more connections in progress than that, every thread mapped a fresh
// stack and unmapped it as it ended, flushing the address space's TLB
// entries on every CPU each time. At 1 MiB forty are kept.
constexpr size_t kThreadStack = 1024 * 1024;

// Attributes for the daemon's threads: created detached, so that the accept
// loop never touches a thread again once it runs (a server that detached
// each std::thread after starting it crashed inside pthread_detach under
// heavy connection churn), with a stack of kThreadStack.
class DetachedThreadAttributes {
public:
    DetachedThreadAttributes() {
        pthread_attr_init(&attributes_);
        pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes_, kThreadStack);
    }
    ~DetachedThreadAttributes() { pthread_attr_destroy(&attributes_); }
    DetachedThreadAttributes(const DetachedThreadAttributes&) = delete;
    DetachedThreadAttributes& operator=(const DetachedThreadAttributes&) = delete;
    const pthread_attr_t* get() const { return &attributes_; }

private:
    pthread_attr_t attributes_;
};

// The client closed its end before sending a single byte.
bool hungUpInSilence(int client) {
    char byte;
    return recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool isTransientAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// SIGTERM as something to read: blocked for the calling thread (and so for
// every thread it starts afterwards) and delivered to a descriptor that the
// accept loop waits on beside the socket. No handler runs. It stays blocked:
// a second SIGTERM during the stop changes nothing.
class StopSignal {
public:
    StopSignal() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        fd_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    // -1 when no descriptor could be had: SIGTERM then stays pending and
    // the service manager ends the daemon with SIGKILL at its stop timeout.
    int fd() const { return fd_.get(); }

private:
    kova::UniqueFd fd_;
};

}  // namespace

struct IMU_Daemon::ClientJob {
    IMU_Daemon* daemon;
    kova::UniqueFd client;
    uid_t peer;
    Clock::time_point accepted;
};

IMU_Daemon::IMU_Daemon(Places places)
    : places_(std::move(places)),
      reloadMark_(places_.root + kova::kImuReloadMark),
      devices_(places_.root, [this](int32_t device) {
          std::vector<std::string> unwritten;
          handle_command(Command{STARTUP, device, 1}, &unwritten);
          // The console has always been silent about these; the journal is
          // told, so that a device left unconfigured shows among the warnings.
          for (const std::string& path : unwritten) {
              console::journalOnly(kova::Priority::Warning, "imu_daemon: start-up value not written: " + path);
          }
      }) {
    running = true;
    console::out(kova::Priority::Info, "### [TRACE] Starting SPSC IMU Daemon");
    console::out(kova::Priority::Info, "### [TRACE] Setting up default device configurations");
    // Made before the first command, so that no timer start can miss a
    // reload that begins at the moment the loader would make it.
    const std::string markTrouble = kova::makeReloadMark(reloadMark_);
    if (!markTrouble.empty()) {
        markTroubleSaid_ = true;
        console::err(kova::Priority::Warning,
                     "imu_daemon: timer starts are not held off while the IMU driver is reloaded: " + markTrouble);
    }
    const kova::Discovery discovery = kova::discoverSPSCDevices(places_.root);
    // The daemon starts beside the loader, often before the IMU driver is
    // in: no class directory yet is no trouble, only information (its
    // devices are configured as they appear); an entry skipped is.
    for (const std::string& line : discovery.errors) {
        console::err(discovery.directoryFound ? kova::Priority::Warning : kova::Priority::Info, line);
    }
    for (const std::string& line : discovery.found) console::out(kova::Priority::Info, line);
    console::out(kova::Priority::Info, "Found " + std::to_string(discovery.devices.size()) + " SPSC devices");
    devices_.startUp(discovery.devices);
    console::out(kova::Priority::Info, "### [TRACE] Initialization complete");
}

IMU_Daemon::~IMU_Daemon() {
    running = false;
    // Connection threads use this object until they end. While the daemon
    // serves, run never returns, so this only waits where connections were
    // handed in without the accept loop.
    {
        std::unique_lock<std::mutex> lock(threadsMutex_);
        threadsEnded_.wait(lock, [this] { return threads_ == 0; });
    }
    // Only the daemon's own socket: whatever else is at the path (another
    // daemon's socket, another account's file) is not this daemon's to remove.
    socket_setup::removeIfOurs(places_.socketPath, socketFile_);
}

IMU_Daemon::Ending IMU_Daemon::run(kova::UniqueFd listening, socket_setup::SocketFile own) {
    return daemon_server(std::move(listening), own);
}

std::string IMU_Daemon::attributePath(int32_t device, const char* attribute) const {
    return kova::imuAttributePath(device, attribute, places_.root);
}

bool IMU_Daemon::handle_command(const Command& command, std::vector<std::string>* unwritten) {
    if (command.type == INVALID) return false;
    console::out(kova::Priority::Debug, imu_command::traceLine(command));
    bool ok = true;
    for (const imu_command::Write& write : imu_command::writesOf(command)) {
        // Every write of the row is attempted, even after one has failed.
        const std::string path = attributePath(command.device, write.attribute);
        if (kova::writeAttribute(path, write.text)) continue;
        ok = false;
        if (unwritten != nullptr) unwritten->push_back(path);
    }
    return ok;
}

void IMU_Daemon::handle_command_with_response(const Command& command, const std::string& text, int client_fd,
                                              Clock::time_point deadline) {
    if (command.type == INVALID) {
        // Any local account can send one: a notice, never more.
        for (const std::string& line : imu_command::invalidLines(text)) console::err(kova::Priority::Notice, line);
        reply(client_fd, false);
        return;
    }
    // A device that has just appeared gets its start-up configuration first.
    if (devices_.prepare(command.device, deadline) == DeviceWatch::Readiness::NotWhole) {
        console::err(kova::Priority::Notice, "imu_daemon: device " + std::to_string(command.device) +
                                                 " is not whole (its attributes did not all appear, writable, "
                                                 "within the command's time); the command is not carried out");
        reply(client_fd, false);
        return;
    }
    reply(client_fd, imu_command::startsATimer(command) ? startTimer(command) : carryOut(command));
}

bool IMU_Daemon::carryOut(const Command& command) {
    return imu_command::kindOf(command)->readBack ? timerWithReadBack(command) : handle_command(command);
}

bool IMU_Daemon::startTimer(const Command& command) {
    // Held for the writes: the loader waits for them before it stops the timers.
    const kova::TimerStartPass pass = kova::TimerStartPass::ask(reloadMark_);
    if (pass.verdict() == kova::TimerStartPass::Verdict::Reloading) {
        console::err(kova::Priority::Notice,
                     "imu_daemon: timer start on device " + std::to_string(command.device) +
                         " refused: driver_loader is reloading the IMU driver; start it again once the reload "
                         "is done");
        return false;
    }
    if (!pass.why().empty() && !markTroubleSaid_.exchange(true)) {
        console::err(kova::Priority::Warning,
                     "imu_daemon: timer starts are not held off while the IMU driver is reloaded: " + pass.why());
    }
    return carryOut(command);
}

bool IMU_Daemon::timerWithReadBack(const Command& command) {
    const std::string path = attributePath(command.device, kova::attribute::kTimerControl);
    const std::string expected = std::to_string(command.value);
    // The reply rests on the read-back alone: the driver shows the value it
    // accepted, whatever the write itself reported.
    (void)kova::writeAttribute(path, expected + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return trim(kova::readAttributeLine(path, 30)) == expected;
}

void* IMU_Daemon::serveClient(void* argument) {
    std::unique_ptr<ClientJob> job(static_cast<ClientJob*>(argument));
    IMU_Daemon& daemon = *job->daemon;
    daemon.handle_client(std::move(job->client), job->accepted);  // catches everything itself
    daemon.quota.give(job->peer);
    job.reset();
    daemon.threadEnded();
    return nullptr;
}

// A look at the devices every DeviceWatch::kPeriod until the daemon stops,
// on a thread of its own: the accept loop never waits on a device. Each look
// also writes the console's counts of dropped lines still pending.
void* IMU_Daemon::watchDevices(void* argument) {
    IMU_Daemon& daemon = *static_cast<IMU_Daemon*>(argument);
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(daemon.threadsMutex_);
                if (daemon.watchWake_.wait_for(lock, DeviceWatch::kPeriod, [&daemon] { return !daemon.running; })) {
                    break;
                }
            }
            daemon.devices_.look();
            // A count of dropped lines that no later line has carried.
            console::reportDropped();
        }
    } catch (...) {
        // Only allocation can throw here; commands still configure their
        // own devices.
    }
    daemon.threadEnded();
    return nullptr;
}

bool IMU_Daemon::startThread(void* (*work)(void*), void* argument) {
    static const DetachedThreadAttributes detached;
    // Counted before it starts, as it may end at once. The count's lock is
    // never held across pthread_create: every thread takes it as it ends,
    // and would queue behind each start.
    {
        const std::lock_guard<std::mutex> lock(threadsMutex_);
        ++threads_;
    }
    pthread_t thread;
    if (pthread_create(&thread, detached.get(), work, argument) == 0) return true;
    threadEnded();
    return false;
}

void IMU_Daemon::threadEnded() {
    // The last use of the daemon: once the count is down, it may go.
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    // Its waiters wait for no thread at all.
    if (--threads_ == 0) threadsEnded_.notify_all();
}

bool IMU_Daemon::admit(kova::UniqueFd client, uid_t peer, Clock::time_point accepted) {
    if (hungUpInSilence(client.get())) {
        // Nothing to read and nothing to answer: closed here, without
        // the cost of a thread, so that a storm of connections that are
        // opened and closed at once drains fast and root's connection
        // behind it in the queue is reached soon.
        return false;
    }
    // This account may already have its share of connections in progress.
    if (!quota.take(peer)) return false;
    auto* job = new (std::nothrow) ClientJob{this, std::move(client), peer, accepted};
    if (job != nullptr) {
        if (startThread(serveClient, job)) return true;
        delete job;
    }
    // No thread for it: the connection is closed unanswered and the loop
    // goes on serving the others.
    quota.give(peer);
    return false;
}

IMU_Daemon::Ending IMU_Daemon::daemon_server(kova::UniqueFd listening, socket_setup::SocketFile own) {
    // Before any thread of the daemon's exists, so that all of them have it blocked.
    const StopSignal stop;
    const bool activated = !own.bound;
    kova::UniqueFd server = std::move(listening);
    socketFile_ = own;
    // Before the listening line, so that a daemon that says it listens has
    // every thread it keeps.
    if (!startThread(watchDevices, this)) {
        console::err(kova::Priority::Warning, "imu_daemon: no thread to look for new devices: a device that appears "
                                              "is configured when the first command comes for it");
    }
    console::out(kova::Priority::Info, "[IMU_Daemon] Listening on " + (activated ? socket_setup::nameOf(server.get()) : places_.socketPath));
    // Ready only now: a start-up that hangs before this (on a device, say)
    // shows as a start that times out, and the service manager retries it.
    kova::notifyServiceManager("READY=1");

    while (running) {
        pollfd waiting[2] = {{server.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int ready = poll(waiting, 2, -1);
        if (ready > 0 && (waiting[1].revents & POLLIN) != 0) break;
        bool pause = ready < 0 && errno != EINTR;
        if (ready > 0 && (waiting[0].revents & POLLIN) != 0) {
            kova::UniqueFd client(accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client) {
                const auto accepted = Clock::now();
                const uid_t peer = peerUid(client.get());
                admit(std::move(client), peer, accepted);
            } else {
                // Out of descriptors or memory the next accept fails the same
                // way until some connection ends.
                pause = isTransientAcceptError(errno);
            }
        } else if (ready > 0) {
            pause = true;  // an error state on a descriptor, which poll keeps reporting
        }
        // Keeps a failure that repeats at once from eating a core.
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    {
        const std::lock_guard<std::mutex> lock(threadsMutex_);
        running = false;
        watchWake_.notify_all();
    }
    console::out(kova::Priority::Info, "[IMU_Daemon] Stopping");
    // No more accepts. A handed socket stays open in the service manager,
    // which keeps the connections queued on it for the next daemon; a
    // socket of the daemon's own goes with its path, so that clients are
    // told at once instead of waiting in a queue that nobody serves.
    server.reset();
    socket_setup::removeIfOurs(places_.socketPath, socketFile_);
    socketFile_ = socket_setup::SocketFile();
    std::unique_lock<std::mutex> lock(threadsMutex_);
    if (threadsEnded_.wait_for(lock, kStopWait, [this] { return threads_ == 0; })) return Ending::Stopped;
    return Ending::ConnectionsLeft;
}

void IMU_Daemon::handle_client(kova::UniqueFd client, Clock::time_point accepted) {
    try {
        const imu_request::Request request = imu_request::readRequest(client.get(), accepted + imu_request::kDeadline);
        switch (request.status) {
            case imu_request::Status::Nothing:
            case imu_request::Status::TimedOut:
                // Closed without a reply.
                return;
            case imu_request::Status::Cut:
                // The value may go on past the 255 bytes taken: acting on the
                // part that fits would write a number the client never sent.
                reply(client.get(), false);
                break;
            case imu_request::Status::Command: {
                const std::string text = trim(request.text);
                if (text.empty()) return;
                handle_command_with_response(request.command, text, client.get(), accepted + imu_request::kDeadline);
                break;
            }
        }
        // A client still writing must not have its connection reset.
        imu_request::finishExchange(client.get(), request);
    } catch (...) {
        // Only allocation can throw here; the daemon must outlive it.
    }
}
