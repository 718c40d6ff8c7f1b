// imu_daemon against hostile local accounts on the simulated board: the
// socket is open to every account, so any of them may race for its path,
// start a second daemon, or hold connections without using them.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>

#include <cstdio>

#include "imu_daemon/daemon_fixture.h"

namespace {

using namespace daemon_test;

constexpr uid_t kIntruder = 54321;

// Runs `body` in a child process as the unprivileged account kIntruder, with
// `descriptors` as its descriptor limit. Its result becomes the exit status.
template <typename Body>
pid_t startAsIntruder(Body body, rlim_t descriptors = 1024) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const rlimit limit{descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(kIntruder, kIntruder, kIntruder) != 0 || setresuid(kIntruder, kIntruder, kIntruder) != 0) {
        _exit(100);
    }
    _exit(body());
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ucred peerOf(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size), 0);
    return credentials;
}

TEST_F(ImuDaemon, AnImpostorNeverHoldsTheSocketPath) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kAnyValue, "--timer-latency-us", "0"});
    // The impostor binds the path whenever it is free, as fast as it can,
    // and keeps every socket it gets.
    const pid_t impostor = startAsIntruder([] {
        std::vector<int> won;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until && getppid() != 1) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                listen(fd, 64) == 0) {
                won.push_back(fd);
            } else {
                close(fd);
            }
        }
        return 0;
    });
    // The path is free before the first start: the impostor takes it.
    ASSERT_TRUE(eventually([] {
        struct stat info {};
        return stat(kSocket, &info) == 0 && info.st_uid == kIntruder;
    }));

    // Every start, over the impostor's socket or over the file a killed
    // daemon left behind, ends with the daemon's own socket at the path.
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE(start);
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        const ucred peer = peerOf(fd);
        EXPECT_EQ(peer.uid, 0u);
        EXPECT_EQ(peer.pid, pid());
        EXPECT_EQ(converse(fd, "set control 0 " + std::to_string(start) + "\n"), "OK\n");
        close(fd);
        EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), std::to_string(start) + "\n");
        EXPECT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
    }
    kill(impostor, SIGKILL);
    waitForExit(impostor);
}

TEST_F(ImuDaemon, FailsVisiblyWhenADirectoryHoldsTheSocketPath) {
    board_.emplace(std::vector<std::string>{"--imu", "0"});
    // Made while no daemon runs; rename cannot replace a directory.
    ASSERT_EQ(waitForExit(startAsIntruder([] { return mkdir(kSocket, 0755) == 0 ? 0 : 1; })), 0);
    daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr);
    ASSERT_TRUE(eventually([&] { return hasExited(pid()); })) << "the daemon did not end";
    EXPECT_EQ(daemon_->wait(), 1);
    EXPECT_EQ(sim::readFile(kErr), "rename: Is a directory\n");
    // Nothing of the attempt is left in /tmp beside the directory (the
    // board may keep a checkout or build tree there: those are not ours).
    std::vector<std::string> left;
    DIR* tmp = opendir("/tmp");
    ASSERT_NE(tmp, nullptr);
    while (const dirent* entry = readdir(tmp)) {
        if (std::string(entry->d_name).rfind("imu_daemon", 0) == 0) left.push_back(entry->d_name);
    }
    closedir(tmp);
    EXPECT_EQ(left, std::vector<std::string>{"imu_daemon.sock"});
}

TEST_F(ImuDaemon, ASecondDaemonLeavesTheFirstServing) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    sim::writeDeviceState(attribute(0, "accel_range"), kUntouched);
    const sim::Result second = sim::run({IMU_DAEMON_BIN});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "imu_daemon: another imu_daemon is running (lock /run/imu_daemon/lock is held)\n");
    EXPECT_EQ(second.out, "");
    // It configured nothing: the first daemon's devices are left alone.
    EXPECT_EQ(sim::readFile(attribute(0, "accel_range")), kUntouched);

    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peerOf(fd).pid, pid());
    EXPECT_EQ(converse(fd, "set control 0 3\n"), "OK\n");
    close(fd);
}

TEST_F(ImuDaemon, ClosesAConnectionWhoseCommandDoesNotArriveInTime) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    // Silent: closed without a reply, at the deadline and not before it.
    {
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        const auto connected = Clock::now();
        EXPECT_EQ(receiveAll(fd), "");
        EXPECT_GE(Clock::now() - connected, std::chrono::milliseconds(2500));
        close(fd);
    }
    // Trickling the digits of a value, each within the short wait for the
    // rest of a value, does not move the deadline: no reply, nothing written.
    {
        sim::writeDeviceState(attribute(0, "accel_frequency"), kUntouched);
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        std::thread trickle([fd] {
            if (!sendAll(fd, "set bmifreq 0 1")) return;
            for (int i = 0; i < 240; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                if (!sendAll(fd, "0")) return;
            }
        });
        EXPECT_EQ(receiveAll(fd), "");
        shutdown(fd, SHUT_RDWR);
        trickle.join();
        close(fd);
        EXPECT_EQ(sim::readFile(attribute(0, "accel_frequency")), kUntouched);
    }
    waitForIdle();
    EXPECT_EQ(request("set control 0 1\n"), "OK\n");
}

TEST_F(ImuDaemon, IdleConnectionsOfOneAccountCannotLockOthersOut) {
    constexpr int kAttempts = 10000;
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    const size_t idleDescriptors = procEntries(pid(), "fd").size();

    // The intruder opens connections and sends nothing. It reports through
    // `report` how many it made and, once told to go on, how many the
    // daemon has not closed.
    int report[2], go[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t intruder = startAsIntruder(
        [&] {
            std::vector<int> held;
            for (int i = 0; i < kAttempts; ++i) {
                const int fd = tryConnect(5000);
                if (fd >= 0) held.push_back(fd);
            }
            int counts[2] = {static_cast<int>(held.size()), 0};
            if (write(report[1], counts, sizeof counts) != sizeof counts) return 1;
            char byte;
            if (read(go[0], &byte, 1) != 1) return 1;
            for (int fd : held) {
                pollfd state = {fd, POLLIN, 0};
                char data;
                const bool closed = poll(&state, 1, 0) == 1 && recv(fd, &data, 1, MSG_DONTWAIT) == 0;
                if (!closed) ++counts[1];
            }
            return write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 1;
        },
        kAttempts + 100);
    close(report[1]);
    close(go[0]);

    int counts[2] = {0, 0};
    pollfd reported = {report[0], POLLIN, 0};
    ASSERT_EQ(poll(&reported, 1, 60000), 1) << "the intruder did not finish connecting";
    ASSERT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    EXPECT_EQ(counts[0], kAttempts) << "connections the intruder could make";
    // Only its share of connections has a thread.
    EXPECT_LE(threadCount(pid()), idleThreads_ + 32);

    // Root is served at once, and root's own idle connections are not capped.
    const auto asked = Clock::now();
    EXPECT_EQ(request("set timer 0 1\n"), "OK\n");
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked);
    std::printf("root's set timer under %d idle connections: %lld us\n", kAttempts,
                static_cast<long long>(latency.count()));
    std::vector<int> rootIdle;
    for (int i = 0; i < 40; ++i) {
        rootIdle.push_back(connectClient());
        ASSERT_GE(rootIdle.back(), 0);
    }
    EXPECT_TRUE(eventually([&] { return threadCount(pid()) > idleThreads_ + 40; })) << threadCount(pid());

    // At the deadline every idle connection is closed, the intruder's and
    // root's alike, and the daemon is back to idle.
    waitForIdle();
    EXPECT_EQ(procEntries(pid(), "fd").size(), idleDescriptors);
    for (int fd : rootIdle) {
        EXPECT_EQ(receiveAll(fd), "");
        close(fd);
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    EXPECT_EQ(counts[1], 0) << "intruder connections the daemon left open";
    EXPECT_EQ(waitForExit(intruder), 0);
    close(report[0]);
    close(go[1]);
    EXPECT_EQ(request("set control 0 2\n"), "OK\n");
}

}  // namespace
