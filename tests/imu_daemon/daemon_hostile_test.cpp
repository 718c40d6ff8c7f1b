// imu_daemon against hostile local accounts on the simulated board: the
// socket is open to every account, so any of them may race for its path,
// start a second daemon, or hold connections without using them.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>

#include "imu_daemon/daemon_fixture.h"
#include "imu_daemon/peer_quota.h"
#include "imu_daemon/request.h"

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
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || !becomeAccount(kIntruder)) _exit(100);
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

// The entries of /tmp whose names begin with `prefix`.
std::vector<std::string> tmpEntries(const std::string& prefix) {
    std::vector<std::string> found;
    DIR* tmp = opendir("/tmp");
    if (tmp == nullptr) return found;
    while (const dirent* entry = readdir(tmp)) {
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) found.push_back(std::string("/tmp/") + entry->d_name);
    }
    closedir(tmp);
    return found;
}

TEST_F(ImuDaemon, TakesTheSocketPathBackFromWhateverAnotherAccountLeftThere) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kAnyValue, "--timer-latency-us", "0"});
    // A file of root's that a symbolic link at the path points to.
    sim::writeFile("/run/simboard/root_only", "secret\n", 0600);
    struct Squat {
        const char* what;
        int (*make)();
        bool directory;
    };
    const Squat squats[] = {
        {"an empty directory", [] { return mkdir(kSocket, 0755); }, true},
        {"a directory with contents",
         [] {
             if (mkdir(kSocket, 0700) != 0 || mkdir("/tmp/imu_daemon.sock/sub", 0700) != 0) return 1;
             const int fd = open("/tmp/imu_daemon.sock/sub/kept", O_WRONLY | O_CREAT | O_EXCL, 0600);
             if (fd < 0 || write(fd, "kept\n", 5) != 5) return 1;
             return close(fd);
         },
         true},
        {"a file", [] {
             const int fd = open(kSocket, O_WRONLY | O_CREAT | O_EXCL, 0600);
             return fd < 0 ? 1 : close(fd);
         },
         false},
        {"a symbolic link", [] { return symlink("/run/simboard/root_only", kSocket); }, false},
        {"a FIFO", [] { return mkfifo(kSocket, 0600); }, false},
    };
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.what);
        // The path is free, as after a boot: another account takes it first.
        unlink(kSocket);
        const auto make = squat.make;
        ASSERT_EQ(waitForExit(startAsIntruder([make] { return make() == 0 ? 0 : 1; })), 0);
        struct stat squatted {};
        ASSERT_EQ(lstat(kSocket, &squatted), 0);

        ASSERT_NO_FATAL_FAILURE(startDaemon());
        const int fd = connectClient();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(peerOf(fd).pid, pid());
        EXPECT_EQ(converse(fd, "set control 0 7\n"), "OK\n");
        close(fd);
        struct stat socketFile {};
        ASSERT_EQ(lstat(kSocket, &socketFile), 0);
        EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
        EXPECT_EQ(socketFile.st_mode & 07777, 0666u);

        const std::vector<std::string> moved = tmpEntries("imu_daemon.sock.moved-");
        if (squat.directory) {
            // Moved aside whole, under a name that says so on standard error.
            ASSERT_EQ(moved.size(), 1u);
            struct stat aside {};
            ASSERT_EQ(lstat(moved[0].c_str(), &aside), 0);
            EXPECT_EQ(aside.st_ino, squatted.st_ino);
            EXPECT_EQ(aside.st_uid, kIntruder);
            EXPECT_EQ(sim::readFile(kErr), "imu_daemon: a directory was in the way at /tmp/imu_daemon.sock; moved it to " +
                                               moved[0] + "\n");
            if (std::string(squat.what) == "a directory with contents") {
                EXPECT_EQ(sim::readFile(moved[0] + "/sub/kept"), "kept\n");
            }
            ASSERT_EQ(std::system(("rm -rf " + moved[0]).c_str()), 0);
        } else {
            EXPECT_TRUE(moved.empty());
            EXPECT_EQ(sim::readFile(kErr), "");
        }
        EXPECT_EQ(sim::readFile("/run/simboard/root_only"), "secret\n");
        // No temporary name is left behind.
        EXPECT_EQ(tmpEntries("imu_daemon.sock.new-"), std::vector<std::string>{});
        EXPECT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
    }
}

// The daemon as its own account (the unit's, with the socket unit masked)
// may not replace another account's entry at the path in the sticky /tmp:
// it says what is in the way and who can clear it, exits 1 for the service
// manager to try again, and touches no device meanwhile.
TEST_F(ImuDaemon, AsItsOwnAccountItSaysWhoHoldsThePathAndTouchesNoDevice) {
    constexpr uid_t kAccount = 63003;
    const std::string account = std::to_string(kAccount);
    board_.emplace(std::vector<std::string>{"--imu", "0", "--imu-files"});
    ASSERT_NO_FATAL_FAILURE(giveLockDirectoryTo(kAccount));
    const std::string before = sim::readFile(attribute(0, "accel_range"));
    for (const char* make : {"touch", "mkdir"}) {
        SCOPED_TRACE(make);
        ASSERT_EQ(sim::run({"setpriv", "--reuid=" + std::to_string(kIntruder), "--regid=" + std::to_string(kIntruder),
                            "--clear-groups", make, kSocket})
                      .status,
                  0);
        const sim::Result started =
            sim::run({"setpriv", "--reuid=" + account, "--regid=" + account, "--clear-groups", IMU_DAEMON_BIN});
        EXPECT_EQ(started.status, 1);
        EXPECT_EQ(started.err, "rename: Operation not permitted\nimu_daemon: /tmp/imu_daemon.sock is " +
                                   std::string(std::string(make) == "mkdir" ? "a directory" : "a file") + " of uid " +
                                   std::to_string(kIntruder) + ", which uid " + account +
                                   " may not replace; the daemon serves once root removes it (rm -r "
                                   "/tmp/imu_daemon.sock)\n");
        EXPECT_EQ(started.out, "");
        EXPECT_EQ(sim::readFile(attribute(0, "accel_range")), before);
        EXPECT_EQ(tmpEntries("imu_daemon.sock.new-"), std::vector<std::string>{});
        ASSERT_EQ(std::system("rm -r /tmp/imu_daemon.sock"), 0);
    }
}

// What imu_daemon.socket runs before systemd binds the path: a directory
// another account made there is moved aside, contents and all, as the
// daemon itself moves one; anything else stays for systemd's bind to
// replace, and nothing is followed.
TEST_F(ImuDaemon, FreeingTheSocketPathMovesADirectoryAsideAndNothingElse) {
    board_.emplace(std::vector<std::string>{"--imu", "0"});
    sim::writeFile("/run/simboard/root_only", "secret\n", 0600);
    const struct {
        const char* what;
        const char* make;  // run as the other account
        bool directory;
    } squats[] = {
        {"nothing", "true", false},
        {"a directory with contents", "mkdir -p /tmp/imu_daemon.sock/sub && echo kept >/tmp/imu_daemon.sock/sub/kept",
         true},
        {"a file", "touch /tmp/imu_daemon.sock", false},
        {"a symbolic link", "ln -s /run/simboard/root_only /tmp/imu_daemon.sock", false},
    };
    for (const auto& squat : squats) {
        SCOPED_TRACE(squat.what);
        ASSERT_EQ(sim::run({"setpriv", "--reuid=" + std::to_string(kIntruder), "--regid=" + std::to_string(kIntruder),
                            "--clear-groups", "sh", "-c", squat.make})
                      .status,
                  0);
        struct stat before {};
        const bool there = lstat(kSocket, &before) == 0;
        const sim::Result freed = sim::run({IMU_DAEMON_BIN, "--free-socket-path"});
        EXPECT_EQ(freed.status, 0) << freed.err;
        const std::vector<std::string> moved = tmpEntries("imu_daemon.sock.moved-");
        struct stat after {};
        if (squat.directory) {
            ASSERT_EQ(moved.size(), 1u);
            EXPECT_NE(lstat(kSocket, &after), 0) << "the path is not free";
            EXPECT_EQ(freed.err, "imu_daemon: a directory was in the way at /tmp/imu_daemon.sock; moved it to " +
                                     moved[0] + "\n");
            EXPECT_EQ(sim::readFile(moved[0] + "/sub/kept"), "kept\n");
            ASSERT_EQ(std::system(("rm -rf " + moved[0]).c_str()), 0);
        } else {
            EXPECT_TRUE(moved.empty());
            EXPECT_EQ(freed.err, "");
            EXPECT_EQ(lstat(kSocket, &after) == 0, there);
            if (there) {
                EXPECT_EQ(after.st_ino, before.st_ino);
            }
        }
        EXPECT_EQ(sim::readFile("/run/simboard/root_only"), "secret\n");
        unlink(kSocket);
    }
}

TEST_F(ImuDaemon, ComesBackByItselfOnceTmpHasAFreeInodeAgain) {
    board_.emplace(std::vector<std::string>{"--imu", "0", kAnyValue, "--timer-latency-us", "0"});
    // A small /tmp of its own, so that it can be filled.
    ASSERT_NO_FATAL_FAILURE(mountFreshTmp("mode=1777,nr_inodes=64"));
    // A daemon that was killed left its socket behind.
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
    struct stat stale {};
    ASSERT_EQ(lstat(kSocket, &stale), 0);
    ASSERT_TRUE(S_ISSOCK(stale.st_mode));

    // Another account uses up every inode of /tmp.
    ASSERT_EQ(waitForExit(startAsIntruder([] {
                  for (int i = 0;; ++i) {
                      const int fd = open(("/tmp/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
                      if (fd < 0) return errno == ENOSPC ? 0 : 1;
                      close(fd);
                  }
              })),
              0);

    // The service manager's part: start again RestartSec after each failed
    // start, with no limit on how often. Part way through, an inode is freed.
    constexpr auto kRestartSec = std::chrono::milliseconds(500);
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    std::optional<Clock::time_point> freed;
    int failed = 0;
    bool listening = false;
    while (!listening && Clock::now() < giveUp) {
        unlink(kOut);
        unlink(kErr);
        daemon_.emplace(std::vector<std::string>{IMU_DAEMON_BIN}, kOut, kErr);
        ASSERT_TRUE(eventually([&] {
            return sim::readFile(kOut).find(kListening) != std::string::npos || hasExited(pid());
        }));
        listening = !hasExited(pid());
        if (listening) break;
        EXPECT_EQ(daemon_->wait(), 1);
        EXPECT_EQ(sim::readFile(kErr), "bind: No space left on device\n");
        // The failed start left root's socket alone.
        struct stat now {};
        ASSERT_EQ(lstat(kSocket, &now), 0) << "the socket file was removed";
        EXPECT_EQ(now.st_ino, stale.st_ino);
        if (++failed == 3) {
            // One inode: the daemon's socket needs no more.
            for (int i = 0; i <= kRuntimeFilesInTmp; ++i) {
                ASSERT_EQ(unlink(("/tmp/filler" + std::to_string(i)).c_str()), 0);
            }
            freed = Clock::now();
        }
        std::this_thread::sleep_for(kRestartSec);
    }
    ASSERT_TRUE(listening) << "not serving 30 s after the start";
    ASSERT_TRUE(freed.has_value());
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *freed);
    std::printf("serving %lld ms after an inode of /tmp was freed\n", static_cast<long long>(after.count()));
    EXPECT_LT(after, std::chrono::seconds(5));
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peerOf(fd).pid, pid());
    EXPECT_EQ(converse(fd, "set control 0 4\n"), "OK\n");
    close(fd);
}

TEST_F(ImuDaemon, ASecondDaemonLeavesTheFirstServing) {
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    sim::writeDeviceState(attribute(0, "accel_range"), kUntouched);
    const std::string secondOut = "/run/simboard/second.out", secondErr = "/run/simboard/second.err";
    sim::Background second({IMU_DAEMON_BIN}, secondOut, secondErr);
    // A lock that does not hold (shared, or none) lets the second daemon
    // serve for ever: that must fail here, at once, rather than at the
    // test's timeout.
    ASSERT_TRUE(eventually([&] { return hasExited(second.pid()); }))
        << "the second daemon still runs after " << kTimeoutMs << " ms: the instance lock did not stop it";
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(sim::readFile(secondErr), "imu_daemon: another imu_daemon is running (lock /run/imu_daemon/lock is held)\n");
    EXPECT_EQ(sim::readFile(secondOut), "");
    // It configured nothing: the first daemon's devices are left alone.
    EXPECT_EQ(sim::readFile(attribute(0, "accel_range")), kUntouched);

    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peerOf(fd).pid, pid());
    EXPECT_EQ(converse(fd, "set control 0 3\n"), "OK\n");
    close(fd);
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
    const auto floodBegins = Clock::now();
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

    // Root is served while the flood goes on, once the intruder holds its
    // whole share, and before the first place of that share can be given
    // back: no connection of the intruder's was accepted before it started,
    // so none ends at its 3 s deadline before then. Only a root that waits
    // for the intruder's places crosses that, however loaded the machine;
    // how long root waits behind the flood's refused connections is
    // measured by bench/root_latency.
    EXPECT_TRUE(eventually([&] { return threadCount(pid()) >= idleThreads_ + PeerQuota::kPerAccount; }))
        << "the flood did not take hold: " << threadCount(pid()) << " threads";
    EXPECT_EQ(request("set timer 0 1\n"), "OK\n");
    EXPECT_LT(Clock::now() - floodBegins, imu_request::kDeadline)
        << "root was answered only once the intruder's first places could be free";

    int counts[2] = {0, 0};
    pollfd reported = {report[0], POLLIN, 0};
    ASSERT_EQ(poll(&reported, 1, 60000), 1) << "the intruder did not finish connecting";
    ASSERT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    EXPECT_EQ(counts[0], kAttempts) << "connections the intruder could make";
    // Only its share of connections has a thread.
    EXPECT_LE(threadCount(pid()), idleThreads_ + PeerQuota::kPerAccount);

    // Root's own idle connections are not capped.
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

TEST_F(ImuDaemon, ManyAccountsTogetherCannotLockRootOut) {
    // As one person with a range of subordinate uids: 20 accounts, each
    // holding 64 connections without a word.
    constexpr int kAccounts = 20, kEach = 64;
    ASSERT_NO_FATAL_FAILURE(start({"--imu", "0"}));
    // The accounts connect once all are ready (`begin`), report how many
    // connections they made (`report`), and hold them until told (`go`).
    int begin[2], report[2], go[2];
    ASSERT_EQ(pipe2(begin, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> accounts;
    for (int a = 0; a < kAccounts; ++a) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uid_t uid = kIntruder + 1 + static_cast<uid_t>(a);
            if (!becomeAccount(uid)) _exit(100);
            char byte;
            if (read(begin[0], &byte, 1) != 1) _exit(1);
            std::vector<int> held;
            for (int i = 0; i < kEach; ++i) {
                const int fd = tryConnect(5000);
                if (fd >= 0) held.push_back(fd);
            }
            const char done = static_cast<char>(held.size());
            if (write(report[1], &done, 1) != 1) _exit(1);
            _exit(read(go[0], &byte, 1) == 1 ? 0 : 1);
        }
        accounts.push_back(child);
    }
    close(begin[0]);
    close(report[1]);
    close(go[0]);
    // No connection of theirs is accepted before this, so none gives its
    // place back before its 3 s deadline has passed from here.
    const auto floodBegins = Clock::now();
    ASSERT_EQ(write(begin[1], std::string(kAccounts, 'b').data(), kAccounts), kAccounts);
    close(begin[1]);
    for (int a = 0; a < kAccounts; ++a) {
        char made = 0;
        pollfd reported = {report[0], POLLIN, 0};
        ASSERT_EQ(poll(&reported, 1, 30000), 1) << "an account did not finish connecting";
        ASSERT_EQ(read(report[0], &made, 1), 1);
        EXPECT_EQ(made, kEach);
    }
    // Every connection is made; those admitted wait for their deadline, and
    // the rest wait in the listen queue to be refused. Root is answered at
    // once: root never waits for a place of the ordinary accounts, and the
    // first place is given back only at the deadline, so an answer after it
    // is one that waited for a place (the time root takes is measured by
    // bench/root_latency).
    EXPECT_EQ(request("set timer 0 1\n"), "OK\n");
    const auto answered = Clock::now() - floodBegins;
    EXPECT_LT(answered, imu_request::kDeadline) << "root was answered only once the flood's first places could be free";
    EXPECT_EQ(sim::readFile(attribute(0, "timer_control")), "1\n");
    std::printf("root answered %lld ms after the flood began\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));

    // Only the shares of all accounts together have threads: watched for a
    // second, while the daemon works through the queue.
    constexpr int kAllAccounts = PeerQuota::kAllAccounts;
    int most = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(1); Clock::now() < until;) {
        most = std::max(most, threadCount(pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(most, idleThreads_ + kAllAccounts + 2);
    EXPECT_GE(most, idleThreads_ + kAllAccounts / 2) << "the flood did not take hold";

    ASSERT_EQ(write(go[1], std::string(kAccounts, 'g').data(), kAccounts), kAccounts);
    for (pid_t account : accounts) EXPECT_EQ(waitForExit(account), 0);
    close(report[0]);
    close(go[1]);
    waitForIdle();
}

}  // namespace
