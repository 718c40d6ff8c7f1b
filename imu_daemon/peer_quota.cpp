/*
 * Admits connections against two caps under one mutex; each successful take() needs exactly one
 * give() with the same uid.
 */
#include "imu_daemon/peer_quota.h"

#include <sys/socket.h>

bool PeerQuota::take(uid_t uid) {
    if (uid == 0) return true;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Tested before operator[] below, so a refusal here adds no zero entry to the map.
    if (total_ >= kAllAccounts) return false;
    int& count = inProgress_[uid];
    if (count >= kPerAccount) return false;
    ++count;
    ++total_;
    return true;
}

void PeerQuota::give(uid_t uid) {
    if (uid == 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = inProgress_.find(uid);
    if (entry == inProgress_.end()) return;
    --total_;
    // Accounts that have gone leave no entry behind.
    if (--entry->second <= 0) inProgress_.erase(entry);
}

uid_t peerUid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        // To take(), all peers that fail here are one account, sharing 32 places.
        return static_cast<uid_t>(-1);
    }
    return credentials.uid;
}
