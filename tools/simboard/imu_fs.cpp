// simboard-imu-fs: the simulated board's /sys/devices/virtual, a FUSE file
// system that behaves as the IMU driver's sysfs does.
//
//   simboard-imu-fs [--any-value] [--timer-latency-us N] [--stuck-timer ENTRY]...
//                   [--slow-attribute ENTRY/NAME:MS]... BACKING MOUNTPOINT JOURNAL
//
// Every path under MOUNTPOINT is the same path under BACKING, which holds
// what a read shows (the board's fakes publish devices there).
// The five attributes of a device directory bmi_spsc/<entry>/ behave as the
// driver's do:
//   - a write must be one decimal integer (a sign allowed, one trailing
//     newline allowed) within the attribute's range, or it fails with
//     EINVAL and changes nothing: accel_range 0..3, gyro_range 0..4,
//     accel_frequency 12..1600, gyro_frequency 100..2000, timer_control 0..1;
//   - a read shows the value as "%d\n" (whatever the write's spelling);
//   - timer_control takes effect 2 ms (--timer-latency-us) after the write,
//     as a hardware timer does: until then a read shows the old value;
//     the timer of a device named by --stuck-timer (spsc_bmi1) takes the
//     store and never applies it, as hardware that does not stop;
//   - a store to an attribute named by --slow-attribute
//     (spsc_bmi1/accel_frequency:300) returns MS milliseconds late and takes
//     effect then, as on a slow bus; a refused store returns at once;
//   - opening for writing does not truncate, and no new file can be created
//     in a device directory.
// With --any-value, every int is in range (a driver with other ranges; the
// tests that tag requests with their values use it).
// Each attribute write is noted in JOURNAL: "# write spsc_bmi0/timer_control
// $'0\n'", with " refused: EINVAL" when the driver refuses it.
// Everything else is passed through to BACKING, so that tests can lay out
// odd boards (remove or chmod an attribute, bind-mount over one).
//
// Caching, as on sysfs: the kernel keeps each name it looked up (found or
// missing) and each file's attributes (kCacheSeconds), so that a lookup
// costs no round trip to this process. What the kernel holds is dropped at
// once when it becomes stale:
//   - a change made through MOUNTPOINT (unlink, rmdir, chmod, ...) the
//     kernel follows by itself;
//   - a change made to BACKING directly (the fakes' insmod publishing
//     devices, a test setting an odd value) is followed by a write to the
//     control file MOUNTPOINT/.simboard-sync. The write compares every name
//     the kernel holds with BACKING and tells the kernel to drop the names
//     that are gone or now another file, the missing names that now exist
//     (FUSE's entry invalidation) and the attributes that changed (inode
//     invalidation); it returns once the kernel has done so, since the
//     kernel carries out each invalidation before the call that sends it
//     returns. The control file is not listed and only root may write it.
// A read of an attribute goes to BACKING every time (direct I/O), and stat
// shows an attribute's size as 4096, as sysfs does, so that a value of any
// length shows whole at once.
//
// Requests are served by several threads, so that a slow store on one
// attribute holds no other.
//
// Mounts, then goes to the background; unmounts and exits once no other
// process is left in its mount namespace (the board's).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace {

using kova::UniqueFd;

std::string backing;
std::string mountPoint;
std::string journalPath;
bool anyValue = false;
fuse_session* session = nullptr;

// What the driver accepts in each attribute.
struct Range {
    const char* name;
    long min;
    long max;
};
const Range kRanges[] = {
    {"accel_range", 0, 3},        {"gyro_range", 0, 4},         {"accel_frequency", 12, 1600},
    {"gyro_frequency", 100, 2000}, {"timer_control", 0, 1},
};
// How long a timer_control store takes to take effect.
std::chrono::microseconds timerLatency{2000};
// Device entries whose timer_control stores never take effect.
std::set<std::string> stuckTimers;
// How long the stores to each slow attribute (<entry>/<name>) take.
std::map<std::string, std::chrono::milliseconds> slowStores;

// How long the kernel may keep a name, a missing name or a file's
// attributes; whatever goes stale sooner is dropped when it does.
constexpr double kCacheSeconds = 3600;
// The size stat shows for an attribute, as on sysfs.
constexpr off_t kAttributeSize = 4096;
// The control file at the top, and its inode number (the root is 1).
constexpr char kSyncName[] = ".simboard-sync";
constexpr fuse_ino_t kSyncIno = FUSE_ROOT_ID + 1;

using Clock = std::chrono::steady_clock;
struct PendingTimer {
    int value;
    Clock::time_point due;
};

// A file the kernel holds an inode for.
struct Node {
    fuse_ino_t parent;
    std::string name;
    uint64_t lookups;  // the kernel's references, given back by forget
    bool linked;       // still the file at parent/name
    struct stat seen;  // BACKING's file as the kernel was last shown it
};

// Everything below is shared by the threads that serve requests; `state`
// guards it, and the backing files of the attributes, so that no read sees
// a store half done.
std::mutex state;
std::unordered_map<fuse_ino_t, Node> nodes;
// The linked nodes by parent and name.
std::map<std::pair<fuse_ino_t, std::string>, fuse_ino_t> named;
// Names the kernel was told are missing, and may still hold so.
std::set<std::pair<fuse_ino_t, std::string>> missing;
fuse_ino_t nextIno = kSyncIno + 1;
// Stores to timer_control not yet in effect, by path.
std::map<std::string, PendingTimer> pendingTimers;

std::string real(const std::string& path) { return backing + path; }

std::string childPath(const std::string& directory, const char* name) {
    return (directory == "/" ? "" : directory) + "/" + name;
}

// The range of `path` when it is a device attribute (/bmi_spsc/<entry>/<name>).
const Range* attributeRange(const std::string& path) {
    static const std::string kClass = "/bmi_spsc/";
    if (path.compare(0, kClass.size(), kClass) != 0) return nullptr;
    const std::string rest = path.substr(kClass.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || rest.find('/', slash + 1) != std::string::npos) return nullptr;
    const std::string name = rest.substr(slash + 1);
    for (const Range& range : kRanges) {
        if (name == range.name) return &range;
    }
    return nullptr;
}

bool insideClass(const std::string& path) { return path.compare(0, 10, "/bmi_spsc/") == 0; }

// Bytes as bash's printf %q shows them: plain when nothing needs quoting,
// else $'...' with escapes.
std::string shellQuoted(const char* data, size_t size) {
    bool plain = size > 0;
    for (size_t i = 0; i < size && plain; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        plain = std::isalnum(c) || std::strchr("_./-+:,=@%", c) != nullptr;
    }
    if (plain) return std::string(data, size);
    std::string out = "$'";
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\%03o", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "'";
}

void journal(const std::string& line) {
    const UniqueFd fd(open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    const std::string text = line + "\n";
    (void)!write(fd.get(), text.data(), text.size());
}

// The kernel's kstrtoint with base 10: an optional sign, digits, at most one
// trailing newline, and nothing else; the value must fit an int.
bool parseStore(const char* data, size_t size, long& value) {
    std::string text(data, size);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX || signedValue < INT_MIN) return false;
    value = static_cast<long>(signedValue);
    return true;
}

// Replaces the backing file's content, as the driver's value changing.
// Callers hold `state`.
int storeValue(const std::string& path, long value) {
    const UniqueFd fd(open(real(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return -errno;
    const std::string text = std::to_string(value) + "\n";
    return write(fd.get(), text.data(), text.size()) < 0 ? -errno : 0;
}

// A timer_control store whose time has come takes effect. Callers hold `state`.
void applyDueTimer(const std::string& path) {
    const auto pending = pendingTimers.find(path);
    if (pending == pendingTimers.end() || Clock::now() < pending->second.due) return;
    storeValue(path, pending->second.value);
    pendingTimers.erase(pending);
}

// Stores to a removed file, or to one under a removed directory, never take
// effect. Callers hold `state`.
void forgetTimers(const std::string& path) {
    const std::string below = path + "/";
    for (auto it = pendingTimers.begin(); it != pendingTimers.end();) {
        if (it->first == path || it->first.compare(0, below.size(), below) == 0) {
            it = pendingTimers.erase(it);
        } else {
            ++it;
        }
    }
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameAttributes(const struct stat& a, const struct stat& b) {
    return a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_nlink == b.st_nlink &&
           a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

// The attributes the kernel is given for the file at `path`.
struct stat shown(const std::string& path, struct stat info) {
    if (S_ISREG(info.st_mode) && attributeRange(path)) info.st_size = kAttributeSize;
    return info;
}

struct stat syncAttributes() {
    struct stat info {};
    info.st_ino = kSyncIno;
    info.st_mode = S_IFREG | 0200;
    info.st_nlink = 1;
    return info;
}

// The path under MOUNTPOINT of node `ino` ("/" for the root); false when it
// or a directory above it is no longer linked. Callers hold `state`.
bool pathOf(fuse_ino_t ino, std::string& path) {
    path.clear();
    while (ino != FUSE_ROOT_ID) {
        const auto node = nodes.find(ino);
        if (node == nodes.end() || !node->second.linked) return false;
        path.insert(0, "/" + node->second.name);
        ino = node->second.parent;
    }
    if (path.empty()) path = "/";
    return true;
}

// The node at parent/name is no longer that name's. Callers hold `state`.
void unlinkNode(fuse_ino_t parent, const std::string& name) {
    const auto entry = named.find({parent, name});
    if (entry == named.end()) return;
    nodes.at(entry->second).linked = false;
    named.erase(entry);
}

// The node for the file `info` at parent/name, with one more reference from
// the kernel: the one it has when it is still that file, else a new one.
// Callers hold `state`.
fuse_ino_t remember(fuse_ino_t parent, const std::string& name, const struct stat& info) {
    missing.erase({parent, name});
    const auto entry = named.find({parent, name});
    if (entry != named.end()) {
        Node& node = nodes.at(entry->second);
        if (sameFile(node.seen, info)) {
            ++node.lookups;
            node.seen = info;
            return entry->second;
        }
        unlinkNode(parent, name);
    }
    const fuse_ino_t ino = nextIno++;
    nodes.emplace(ino, Node{parent, name, 1, true, info});
    named.emplace(std::make_pair(parent, name), ino);
    return ino;
}

// The kernel gives back `count` references to `ino`. Callers hold `state`.
void forget(fuse_ino_t ino, uint64_t count) {
    const auto node = nodes.find(ino);
    if (ino == FUSE_ROOT_ID || node == nodes.end()) return;
    if (node->second.lookups > count) {
        node->second.lookups -= count;
        return;
    }
    if (node->second.linked) named.erase({node->second.parent, node->second.name});
    missing.erase(missing.lower_bound({ino, ""}), missing.lower_bound({ino + 1, ""}));
    nodes.erase(node);
}

// Tells the kernel of a file it now holds; a reply that does not reach it
// gives the reference back.
void replyEntry(fuse_req_t req, fuse_ino_t ino, const std::string& path, const struct stat& info) {
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = shown(path, info);
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    if (fuse_reply_entry(req, &entry) != 0) {
        const std::lock_guard<std::mutex> lock(state);
        forget(ino, 1);
    }
}

// The path of `ino` for a request, or the error to answer with.
int pathFor(fuse_ino_t ino, std::string& path) {
    const std::lock_guard<std::mutex> lock(state);
    return pathOf(ino, path) ? 0 : ENOENT;
}

// Compares what the kernel holds with BACKING and has the kernel drop what a
// change there made stale. The kernel is told after `state` is let go: an
// invalidation waits for the lookups in progress in its directory, which
// may wait for `state`.
void syncWithBacking() {
    std::vector<std::pair<fuse_ino_t, std::string>> staleNames;
    std::vector<fuse_ino_t> staleAttributes;
    {
        const std::lock_guard<std::mutex> lock(state);
        for (auto& [ino, node] : nodes) {
            std::string path;
            if (!pathOf(ino, path)) continue;
            struct stat now {};
            const bool present = lstat(real(path).c_str(), &now) == 0;
            if (ino != FUSE_ROOT_ID && (!present || !sameFile(now, node.seen))) {
                staleNames.emplace_back(node.parent, node.name);
                named.erase({node.parent, node.name});
                node.linked = false;
                forgetTimers(path);
            } else if (present && !sameAttributes(now, node.seen)) {
                staleAttributes.push_back(ino);
                node.seen = now;
            }
        }
        for (auto it = missing.begin(); it != missing.end();) {
            std::string directory;
            struct stat now {};
            const bool parentLinked = pathOf(it->first, directory);
            if (parentLinked && lstat(real(childPath(directory, it->second.c_str())).c_str(), &now) != 0) {
                ++it;
                continue;
            }
            // Found now, or under a directory that is itself gone.
            if (parentLinked) staleNames.push_back(*it);
            it = missing.erase(it);
        }
    }
    for (const auto& [parent, name] : staleNames) {
        fuse_lowlevel_notify_inval_entry(session, parent, name.data(), name.size());
    }
    for (const fuse_ino_t ino : staleAttributes) fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
}

void fsLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent == FUSE_ROOT_ID && std::strcmp(name, kSyncName) == 0) {
        fuse_entry_param entry{};
        entry.ino = kSyncIno;
        entry.attr = syncAttributes();
        entry.attr_timeout = kCacheSeconds;
        entry.entry_timeout = kCacheSeconds;
        fuse_reply_entry(req, &entry);
        return;
    }
    std::string path;
    struct stat info {};
    fuse_ino_t ino = 0;
    int error = 0;
    {
        // The look and what it leaves are one step against syncWithBacking.
        const std::lock_guard<std::mutex> lock(state);
        std::string directory;
        if (!pathOf(parent, directory)) {
            error = ENOENT;
        } else {
            path = childPath(directory, name);
            if (lstat(real(path).c_str(), &info) != 0) {
                error = errno;
                if (error == ENOENT) missing.emplace(parent, name);
            } else {
                ino = remember(parent, name, info);
            }
        }
    }
    if (ino != 0) {
        replyEntry(req, ino, path, info);
    } else if (error == ENOENT && !path.empty()) {
        fuse_entry_param entry{};  // a missing name, cached as such
        entry.entry_timeout = kCacheSeconds;
        fuse_reply_entry(req, &entry);
    } else {
        fuse_reply_err(req, error);
    }
}

void fsForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    {
        const std::lock_guard<std::mutex> lock(state);
        forget(ino, count);
    }
    fuse_reply_none(req);
}

void fsForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    {
        const std::lock_guard<std::mutex> lock(state);
        for (size_t i = 0; i < count; ++i) forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

// Answers with the attributes of node `ino` as they are now.
void replyAttributes(fuse_req_t req, fuse_ino_t ino) {
    if (ino == kSyncIno) {
        const struct stat info = syncAttributes();
        fuse_reply_attr(req, &info, kCacheSeconds);
        return;
    }
    std::string path;
    struct stat info {};
    int error = 0;
    {
        const std::lock_guard<std::mutex> lock(state);
        if (!pathOf(ino, path)) {
            error = ENOENT;
        } else {
            if (attributeRange(path)) applyDueTimer(path);
            if (lstat(real(path).c_str(), &info) != 0) {
                error = errno;
            } else {
                nodes.at(ino).seen = info;
            }
        }
    }
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    const struct stat attributes = shown(path, info);
    fuse_reply_attr(req, &attributes, kCacheSeconds);
}

void fsGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { replyAttributes(req, ino); }

int setAttributes(const std::string& path, const struct stat& wanted, int toSet, const fuse_file_info* fi) {
    const std::string file = real(path);
    if ((toSet & FUSE_SET_ATTR_MODE) && chmod(file.c_str(), wanted.st_mode & 07777) != 0) return errno;
    if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        const uid_t uid = (toSet & FUSE_SET_ATTR_UID) ? wanted.st_uid : static_cast<uid_t>(-1);
        const gid_t gid = (toSet & FUSE_SET_ATTR_GID) ? wanted.st_gid : static_cast<gid_t>(-1);
        if (lchown(file.c_str(), uid, gid) != 0) return errno;
    }
    // As sysfs: truncating an attribute is ignored.
    if ((toSet & FUSE_SET_ATTR_SIZE) && !attributeRange(path)) {
        const int result = fi != nullptr && fi->fh != 0 ? ftruncate(static_cast<int>(fi->fh - 1), wanted.st_size)
                                                        : truncate(file.c_str(), wanted.st_size);
        if (result != 0) return errno;
    }
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) {
        timespec times[2];
        times[0] = wanted.st_atim;
        times[1] = wanted.st_mtim;
        if (!(toSet & FUSE_SET_ATTR_ATIME)) times[0].tv_nsec = UTIME_OMIT;
        if (!(toSet & FUSE_SET_ATTR_MTIME)) times[1].tv_nsec = UTIME_OMIT;
        if (toSet & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
        if (utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    }
    return 0;
}

void fsSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* wanted, int toSet, fuse_file_info* fi) {
    if (ino != kSyncIno) {
        std::string path;
        int error = pathFor(ino, path);
        if (error == 0) error = setAttributes(path, *wanted, toSet, fi);
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
    }
    replyAttributes(req, ino);
}

void fsReadlink(fuse_req_t req, fuse_ino_t ino) {
    std::string path;
    if (const int error = pathFor(ino, path)) {
        fuse_reply_err(req, error);
        return;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(real(path).c_str(), target, sizeof target - 1);
    if (n < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    target[n] = '\0';
    fuse_reply_readlink(req, target);
}

// Makes parent/name with `make` (given its backing path) and tells the
// kernel of it.
template <typename Make>
void makeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, Make make) {
    std::string directory;
    if (const int error = pathFor(parent, directory)) {
        fuse_reply_err(req, error);
        return;
    }
    const std::string path = childPath(directory, name);
    if (const int error = make(path)) {
        fuse_reply_err(req, error);
        return;
    }
    struct stat info {};
    fuse_ino_t ino = 0;
    {
        const std::lock_guard<std::mutex> lock(state);
        if (lstat(real(path).c_str(), &info) == 0) ino = remember(parent, name, info);
    }
    if (ino == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    replyEntry(req, ino, path, info);
}

void fsMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    makeEntry(req, parent, name, [mode](const std::string& path) {
        return mkdir(real(path).c_str(), mode) == 0 ? 0 : errno;
    });
}

void fsSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    makeEntry(req, parent, name, [target](const std::string& path) {
        if (insideClass(path)) return EACCES;  // sysfs has no links but the driver's own
        return symlink(target, real(path).c_str()) == 0 ? 0 : errno;
    });
}

// Removes parent/name with `remove` (given its backing path).
void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, int (*remove)(const char*)) {
    std::string directory;
    int error = pathFor(parent, directory);
    const std::string path = childPath(directory, name);
    if (error == 0 && remove(real(path).c_str()) != 0) error = errno;
    if (error == 0) {
        const std::lock_guard<std::mutex> lock(state);
        unlinkNode(parent, name);
        forgetTimers(path);
    }
    fuse_reply_err(req, error);
}

void fsUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, unlink); }

void fsRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, rmdir); }

void fsRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    if (flags != 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::string from;
    std::string to;
    int error = pathFor(parent, from);
    if (error == 0) error = pathFor(newParent, to);
    from = childPath(from, name);
    to = childPath(to, newName);
    if (error == 0 && rename(real(from).c_str(), real(to).c_str()) != 0) error = errno;
    if (error == 0) {
        const std::lock_guard<std::mutex> lock(state);
        unlinkNode(newParent, newName);
        missing.erase({newParent, newName});
        const auto entry = named.find({parent, name});
        if (entry != named.end()) {
            const fuse_ino_t ino = entry->second;
            named.erase(entry);
            nodes.at(ino).parent = newParent;
            nodes.at(ino).name = newName;
            named.emplace(std::make_pair(newParent, std::string(newName)), ino);
        }
        forgetTimers(from);
        forgetTimers(to);
    }
    fuse_reply_err(req, error);
}

void fsOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino == kSyncIno) {
        fi->direct_io = 1;
        fi->fh = 0;
        fuse_reply_open(req, fi);
        return;
    }
    std::string path;
    if (const int error = pathFor(ino, path)) {
        fuse_reply_err(req, error);
        return;
    }
    if (attributeRange(path)) {
        // As sysfs: the content is made at each read, the open truncates nothing.
        if (access(real(path).c_str(), F_OK) != 0) {
            fuse_reply_err(req, errno);
            return;
        }
        fi->direct_io = 1;
        fi->fh = 0;
        fuse_reply_open(req, fi);
        return;
    }
    UniqueFd fd(open(real(path).c_str(), fi->flags | O_CLOEXEC));
    if (!fd) {
        fuse_reply_err(req, errno);
        return;
    }
    fi->fh = static_cast<uint64_t>(fd.get()) + 1;
    // The kernel owns the descriptor from here until release.
    if (fuse_reply_open(req, fi) == 0) fd.release();
}

void fsCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    std::string directory;
    int error = pathFor(parent, directory);
    const std::string path = childPath(directory, name);
    // sysfs has no files but the driver's own.
    if (error == 0 && insideClass(path)) error = EACCES;
    UniqueFd fd;
    if (error == 0) {
        fd.reset(open(real(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode));
        if (!fd) error = errno;
    }
    struct stat info {};
    fuse_ino_t ino = 0;
    if (error == 0) {
        const std::lock_guard<std::mutex> lock(state);
        if (fstat(fd.get(), &info) != 0) {
            error = errno;
        } else {
            ino = remember(parent, name, info);
        }
    }
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = shown(path, info);
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    fi->fh = static_cast<uint64_t>(fd.get()) + 1;
    if (fuse_reply_create(req, &entry, fi) == 0) {
        fd.release();
    } else {
        const std::lock_guard<std::mutex> lock(state);
        forget(ino, 1);
    }
}

void fsRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    if (ino == kSyncIno) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    std::vector<char> buffer(size);
    ssize_t n = -1;
    int error = 0;
    if (fi->fh != 0) {
        n = pread(static_cast<int>(fi->fh - 1), buffer.data(), size, offset);
        error = errno;
    } else {
        const std::lock_guard<std::mutex> lock(state);
        std::string path;
        if (!pathOf(ino, path)) {
            error = ENOENT;
        } else {
            applyDueTimer(path);
            const UniqueFd fd(open(real(path).c_str(), O_RDONLY | O_CLOEXEC));
            n = fd ? pread(fd.get(), buffer.data(), size, offset) : -1;
            error = errno;
        }
    }
    if (n < 0) {
        fuse_reply_err(req, error);
    } else {
        fuse_reply_buf(req, buffer.data(), static_cast<size_t>(n));
    }
}

// A store to a device attribute: 0, or the error it fails with.
int storeToAttribute(fuse_ino_t ino, const char* data, size_t size) {
    std::string path;
    if (const int error = pathFor(ino, path)) return error;
    const Range* range = attributeRange(path);
    if (range == nullptr) return EINVAL;  // renamed away while open
    const std::string attribute = path.substr(10);  // <entry>/<name>
    const std::string shown = "# write " + attribute + " " + shellQuoted(data, size);
    long value = 0;
    if (!parseStore(data, size, value) || (!anyValue && (value < range->min || value > range->max))) {
        journal(shown + " refused: EINVAL");
        return EINVAL;
    }
    journal(shown);
    // Only this request waits: the other threads serve the rest.
    const auto slow = slowStores.find(attribute);
    if (slow != slowStores.end()) std::this_thread::sleep_for(slow->second);
    const std::lock_guard<std::mutex> lock(state);
    // The device may have gone while the store was on its way.
    if (!pathOf(ino, path)) return ENOENT;
    if (std::strcmp(range->name, "timer_control") != 0) return -storeValue(path, value);
    if (stuckTimers.count(attribute.substr(0, attribute.find('/'))) == 0) {
        // A second store before the first took effect replaces it.
        pendingTimers[path] = {static_cast<int>(value), Clock::now() + timerLatency};
    }
    return 0;
}

void fsWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    if (ino == kSyncIno) {
        syncWithBacking();
        fuse_reply_write(req, size);
        return;
    }
    if (fi->fh != 0) {
        const ssize_t n = pwrite(static_cast<int>(fi->fh - 1), data, size, offset);
        if (n < 0) {
            fuse_reply_err(req, errno);
        } else {
            fuse_reply_write(req, static_cast<size_t>(n));
        }
        return;
    }
    const int error = storeToAttribute(ino, data, size);
    if (error != 0) {
        fuse_reply_err(req, error);
    } else {
        fuse_reply_write(req, size);
    }
}

void fsRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    if (fi->fh != 0) close(static_cast<int>(fi->fh - 1));
    fuse_reply_err(req, 0);
}

// A directory's entries, read at opendir, for the readdir calls that follow.
struct Listing {
    std::vector<std::pair<std::string, struct stat>> entries;
};

void fsOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::string path;
    if (const int error = pathFor(ino, path)) {
        fuse_reply_err(req, error);
        return;
    }
    DIR* dir = opendir(real(path).c_str());
    if (dir == nullptr) {
        fuse_reply_err(req, errno);
        return;
    }
    auto listing = std::make_unique<Listing>();
    while (const dirent* entry = readdir(dir)) {
        struct stat info {};
        info.st_ino = entry->d_ino;
        info.st_mode = DTTOIF(entry->d_type);
        listing->entries.emplace_back(entry->d_name, info);
    }
    closedir(dir);
    fi->fh = reinterpret_cast<uint64_t>(listing.get());
    if (fuse_reply_open(req, fi) == 0) listing.release();
}

void fsReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < listing->entries.size(); ++i) {
        const auto& [name, info] = listing->entries[i];
        const size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &info,
                                                static_cast<off_t>(i + 1));
        if (needed > size - used) break;
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void fsReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void fsStatfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs info {};
    if (statvfs(backing.c_str(), &info) != 0) {
        fuse_reply_err(req, errno);
    } else {
        fuse_reply_statfs(req, &info);
    }
}

// True while a process other than this one is in the mount namespace `ns`.
bool namespaceInUse(ino_t ns) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return true;
    bool used = false;
    const std::string self = std::to_string(getpid());
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])) || self == entry->d_name) continue;
        struct stat info {};
        if (stat(("/proc/" + std::string(entry->d_name) + "/ns/mnt").c_str(), &info) == 0 && info.st_ino == ns) {
            used = true;
            break;
        }
    }
    closedir(proc);
    return used;
}

// Ends the file system once the board is no one's: nothing else would,
// since this process keeps the mount namespace, and so the mount, alive.
void watchNamespace() {
    struct stat own {};
    if (stat("/proc/self/ns/mnt", &own) != 0) return;
    while (namespaceInUse(own.st_ino)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    umount2(mountPoint.c_str(), MNT_DETACH);
    _exit(0);
}

// Reads the command line, mounts and serves until the board is no one's.
int serve(int argc, char** argv) {
    for (;;) {
        if (argc > 1 && std::strcmp(argv[1], "--any-value") == 0) {
            anyValue = true;
            --argc;
            ++argv;
        } else if (argc > 2 && std::strcmp(argv[1], "--timer-latency-us") == 0) {
            timerLatency = std::chrono::microseconds(std::atol(argv[2]));
            argc -= 2;
            argv += 2;
        } else if (argc > 2 && std::strcmp(argv[1], "--stuck-timer") == 0) {
            stuckTimers.insert(argv[2]);
            argc -= 2;
            argv += 2;
        } else if (argc > 2 && std::strcmp(argv[1], "--slow-attribute") == 0) {
            const std::string slow = argv[2];
            const size_t colon = slow.rfind(':');
            const std::string attribute = slow.substr(0, colon);
            const std::string ms = colon == std::string::npos ? "" : slow.substr(colon + 1);
            if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos ||
                attributeRange("/bmi_spsc/" + attribute) == nullptr) {
                std::fprintf(stderr, "simboard-imu-fs: --slow-attribute %s: wanted ENTRY/NAME:MS\n", argv[2]);
                return 2;
            }
            slowStores[attribute] = std::chrono::milliseconds(std::stol(ms));
            argc -= 2;
            argv += 2;
        } else {
            break;
        }
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: simboard-imu-fs [--any-value] [--timer-latency-us N] [--stuck-timer ENTRY]... "
                             "[--slow-attribute ENTRY/NAME:MS]... BACKING MOUNTPOINT JOURNAL\n");
        return 2;
    }
    backing = argv[1];
    mountPoint = argv[2];
    journalPath = argv[3];

    struct stat root {};
    if (lstat(backing.c_str(), &root) != 0) {
        std::perror(backing.c_str());
        return 1;
    }
    nodes.emplace(FUSE_ROOT_ID, Node{0, "", 1, true, root});

    fuse_lowlevel_ops operations{};
    operations.lookup = fsLookup;
    operations.forget = fsForget;
    operations.forget_multi = fsForgetMulti;
    operations.getattr = fsGetattr;
    operations.setattr = fsSetattr;
    operations.readlink = fsReadlink;
    operations.mkdir = fsMkdir;
    operations.unlink = fsUnlink;
    operations.rmdir = fsRmdir;
    operations.symlink = fsSymlink;
    operations.rename = fsRename;
    operations.open = fsOpen;
    operations.create = fsCreate;
    operations.read = fsRead;
    operations.write = fsWrite;
    operations.release = fsRelease;
    operations.opendir = fsOpendir;
    operations.readdir = fsReaddir;
    operations.releasedir = fsReleasedir;
    operations.statfs = fsStatfs;

    // Other accounts (a test's unprivileged daemon) see it too; the kernel
    // checks the modes, as on sysfs.
    char program[] = "simboard-imu-fs";
    char option[] = "-o";
    char options[] = "allow_other,default_permissions,fsname=simboard,subtype=simboard";
    char* fuseArgv[] = {program, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    if (session == nullptr) return 1;
    if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
        fuse_session_destroy(session);
        return 1;
    }
    // The mount is in place before the caller goes on.
    if (fuse_daemonize(0) != 0) return 1;
    std::thread(watchNamespace).detach();
    const int status = fuse_session_loop_mt(session, 0);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return serve(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simboard-imu-fs: %s\n", error.what());
        return 1;
    }
}
