// Connections in progress per local account. The socket is open to every
// account, so without a share per account one of them could hold every
// thread and descriptor the daemon has and lock everyone else out.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <unordered_map>

class PeerQuota {
public:
    // Connections one account other than root may have in progress at once.
    // A client holds its connection for the few milliseconds of one command,
    // so even a busy camera application needs only a handful.
    static constexpr int kPerAccount = 32;

    // Counts a new connection of `uid` and says whether it may be served.
    // Root is always served: its share is only bounded by descriptors.
    bool take(uid_t uid);
    // Gives back a connection that take() admitted.
    void give(uid_t uid);

private:
    std::mutex mutex_;
    std::unordered_map<uid_t, int> inProgress_;
};

// The account of the process at the other end of a Unix socket; an
// account that can never be root when the kernel cannot tell.
uid_t peerUid(int fd);
