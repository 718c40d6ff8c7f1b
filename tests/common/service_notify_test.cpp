/*
 * Checks the message a service sends to its manager over the socket named in NOTIFY_SOCKET. Each
 * delivery test binds a datagram socket of its own first, then points the variable at it, calls
 * notifyServiceManager and reads the socket to see what arrived. The other cases expect false: no
 * variable, an unusable name, and a queue with no room.
 */
#include "common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace {

// A datagram socket standing in for the service manager's, bound at `name`
// ("/path" or "@abstract").
kova::UniqueFd managerSocket(const std::string& name) {
    // The name must not be empty and must fit in sun_path, as it is copied without a length check.
    kova::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length covers exactly the bytes of the name. In an abstract address every counted byte
    // is part of the name, so counting the zeros after it would bind a different socket.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size), 0) << strerror(errno);
    return fd;
}

// Takes one datagram, the oldest in the queue. MSG_DONTWAIT makes an empty queue give "(nothing)"
// instead of hanging the test.
std::string receive(const kova::UniqueFd& fd) {
    char buffer[512];
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "(nothing)" : std::string(buffer, static_cast<size_t>(n));
}

TEST(ServiceNotify, SendsTheStateToAPathOrAnAbstractSocket) {
    const support::TempDir dir("notify-test");
    const std::string path = dir.path() + "/notify";
    const std::string abstract = "@kova-notify-test-" + std::to_string(getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        const kova::UniqueFd manager = managerSocket(name);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(kova::notifyServiceManager("STATUS=3 steps, 1 failed\nREADY=1"));
        EXPECT_EQ(receive(manager), "STATUS=3 steps, 1 failed\nREADY=1");
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, DoesNothingOutsideAServiceManager) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(kova::notifyServiceManager("READY=1"));
    for (const char* name : {"", "relative", "@", "/nonexistent/notify"}) {
        setenv("NOTIFY_SOCKET", name, 1);
        EXPECT_FALSE(kova::notifyServiceManager("READY=1")) << name;
    }
    unsetenv("NOTIFY_SOCKET");
}

// A manager that reads nothing: its queue fills and stays full. The message
// is dropped at once; the caller is not held. Run in a child that an alarm
// ends, so that a send that blocks fails the test instead of hanging it.
TEST(ServiceNotify, ReturnsAtOnceWhenTheManagersQueueIsFull) {
    const std::string name = "@kova-notify-full-" + std::to_string(getpid());
    const kova::UniqueFd manager = managerSocket(name);
    const kova::UniqueFd filler(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Byte 0 stays zero from the initialiser, which marks the address as abstract; the copy skips
    // the "@" in its place.
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    int queued = 0;
    // The text is 24 bytes long, so any other result means the send failed. The bound on queued
    // ends the loop should the queue never fill.
    while (sendto(filler.get(), "STATUS=filling the queue", 24, MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&address), size) == 24)
        ASSERT_LT(++queued, 100000);
    // EAGAIN shows that the loop ended on a full queue and not on a wrong address, which would
    // make the rest of the test meaningless.
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(queued, 0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 0 when the message was dropped. _exit keeps it
    // from running the rest of the test program or the exit handlers copied from the parent.
    if (child == 0) {
        alarm(5);
        _exit(kova::notifyServiceManager("READY=1") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // SIGALRM kills the child by default, so a blocked send shows up as a death by signal and not
    // as an exit.
    EXPECT_TRUE(WIFEXITED(status)) << "the send blocked until the alarm ended it";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a message reported sent to a full queue";
    EXPECT_EQ(receive(manager), "STATUS=filling the queue");
    unsetenv("NOTIFY_SOCKET");
}

}  // namespace
