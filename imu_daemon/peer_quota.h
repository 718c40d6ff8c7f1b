// Connections in progress per local account, and of all accounts but root
// together. The socket is open to every account, so without a share per
// account one of them could hold every thread and descriptor the daemon has
// and lock everyone else out; and since one person may own many uids (a
// subordinate uid range for user namespaces), the shares of all accounts
// together are capped as well.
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
    // Connections all accounts other than root may have in progress at once.
    // Each holds a thread and a descriptor until its command arrives or its
    // 3 s deadline passes: 256 such threads cost a few MiB of memory, far
    // below the unit's TasksMax= and LimitNOFILE=, while eight accounts can
    // each still use their whole share at the same moment; a camera
    // installation has a handful of client programs.
    static constexpr int kAllAccounts = 256;

    // Counts a new connection of `uid` and says whether it may be served.
    // Root is always served: its share is only bounded by descriptors.
    bool take(uid_t uid);
    // Gives back a connection that take() admitted.
    void give(uid_t uid);

private:
    std::mutex mutex_;
    std::unordered_map<uid_t, int> inProgress_;
    int total_ = 0;
};

// The account of the process at the other end of a Unix socket; an
// account that can never be root when the kernel cannot tell.
uid_t peerUid(int fd);
