#include "common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace {

// A datagram socket standing in for the service manager's, bound at `name`
// ("/path" or "@abstract").
kova::UniqueFd managerSocket(const std::string& name) {
    kova::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size), 0) << strerror(errno);
    return fd;
}

std::string receive(const kova::UniqueFd& fd) {
    char buffer[512];
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "(nothing)" : std::string(buffer, static_cast<size_t>(n));
}

TEST(ServiceNotify, SendsTheStateToAPathOrAnAbstractSocket) {
    char dir[] = "/tmp/notify-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify";
    const std::string abstract = "@kova-notify-test-" + std::to_string(getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        const kova::UniqueFd manager = managerSocket(name);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(kova::notifyServiceManager("STATUS=3 steps, 1 failed\nREADY=1"));
        EXPECT_EQ(receive(manager), "STATUS=3 steps, 1 failed\nREADY=1");
    }
    unlink(path.c_str());
    rmdir(dir);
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

}  // namespace
