// simboard-imu-fs: the simulated board's /sys/devices/virtual, a FUSE file
// system that behaves as the IMU driver's sysfs does.
//
//   simboard-imu-fs [--any-value] [--timer-latency-us N] [--stuck-timer ENTRY]...
//                   BACKING MOUNTPOINT JOURNAL
//
// Every path under MOUNTPOINT is the same path under BACKING, which holds
// what a read shows (the board's fakes publish and remove devices there).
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
//   - opening for writing does not truncate, and no new file can be created
//     in a device directory.
// With --any-value, every int is in range (a driver with other ranges; the
// tests that tag requests with their values use it).
// Each attribute write is noted in JOURNAL: "# write spsc_bmi0/timer_control
// $'0\n'", with " refused: EINVAL" when the driver refuses it.
// Everything else is passed through to BACKING, so that tests can lay out
// odd boards (remove or chmod an attribute, bind-mount over one).
//
// Mounts, then goes to the background; unmounts and exits once no other
// process is left in its mount namespace (the board's).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

std::string backing;
std::string mountPoint;
std::string journalPath;
bool anyValue = false;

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

using Clock = std::chrono::steady_clock;
struct PendingTimer {
    int value;
    Clock::time_point due;
};
// Stores to timer_control not yet in effect, by path. The file system runs
// single-threaded, so nothing else touches this map.
std::map<std::string, PendingTimer> pendingTimers;

std::string real(const char* path) { return backing + path; }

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
    const int fd = open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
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
int storeValue(const std::string& path, long value) {
    const int fd = open(real(path.c_str()).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -errno;
    const std::string text = std::to_string(value) + "\n";
    const ssize_t n = write(fd, text.data(), text.size());
    const int error = n < 0 ? errno : 0;
    close(fd);
    return -error;
}

// A timer_control store whose time has come takes effect.
void applyDueTimer(const std::string& path) {
    const auto pending = pendingTimers.find(path);
    if (pending == pendingTimers.end() || Clock::now() < pending->second.due) return;
    storeValue(path, pending->second.value);
    pendingTimers.erase(pending);
}

// Stores under a removed path never take effect.
void forgetTimers(const std::string& prefix) {
    for (auto it = pendingTimers.begin(); it != pendingTimers.end();) {
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
            it = pendingTimers.erase(it);
        } else {
            ++it;
        }
    }
}

int fsGetattr(const char* path, struct stat* info, fuse_file_info*) {
    if (attributeRange(path)) applyDueTimer(path);
    return lstat(real(path).c_str(), info) == 0 ? 0 : -errno;
}

int fsReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* dir = opendir(real(path).c_str());
    if (dir == nullptr) return -errno;
    while (const dirent* entry = readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
    if (attributeRange(path)) {
        // As sysfs: the content is made at each read, the open truncates nothing.
        if (access(real(path).c_str(), F_OK) != 0) return -errno;
        fi->direct_io = 1;
        fi->fh = 0;
        return 0;
    }
    const int fd = open(real(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd) + 1;
    return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    // sysfs has no files but the driver's own.
    if (insideClass(path)) return -EACCES;
    const int fd = open(real(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd) + 1;
    return 0;
}

int fsRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh == 0) {
        applyDueTimer(path);
        const int fd = open(real(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -errno;
        const ssize_t n = pread(fd, buffer, size, offset);
        const int error = errno;
        close(fd);
        return n < 0 ? -error : static_cast<int>(n);
    }
    const ssize_t n = pread(static_cast<int>(fi->fh - 1), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fsWrite(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    if (fi->fh != 0) {
        const ssize_t n = pwrite(static_cast<int>(fi->fh - 1), data, size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    const Range* range = attributeRange(path);
    const std::string shown = std::string("# write ") + (path + 10) + " " + shellQuoted(data, size);
    long value = 0;
    if (range == nullptr || !parseStore(data, size, value) ||
        (!anyValue && (value < range->min || value > range->max))) {
        journal(shown + " refused: EINVAL");
        return -EINVAL;
    }
    journal(shown);
    if (std::strcmp(range->name, "timer_control") == 0) {
        // The device entry: /bmi_spsc/<entry>/timer_control.
        const std::string attribute = path;
        if (stuckTimers.count(attribute.substr(10, attribute.find('/', 10) - 10)) != 0) return static_cast<int>(size);
        // A second store before the first took effect replaces it.
        pendingTimers[path] = {static_cast<int>(value), Clock::now() + timerLatency};
        return static_cast<int>(size);
    }
    const int stored = storeValue(path, value);
    return stored < 0 ? stored : static_cast<int>(size);
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
    if (attributeRange(path)) return 0;  // as sysfs: ignored
    if (fi != nullptr && fi->fh != 0) return ftruncate(static_cast<int>(fi->fh - 1), size) == 0 ? 0 : -errno;
    return truncate(real(path).c_str(), size) == 0 ? 0 : -errno;
}

int fsRelease(const char*, fuse_file_info* fi) {
    if (fi->fh != 0) close(static_cast<int>(fi->fh - 1));
    return 0;
}

int fsUnlink(const char* path) {
    if (unlink(real(path).c_str()) != 0) return -errno;
    forgetTimers(path);
    return 0;
}

int fsRmdir(const char* path) {
    if (rmdir(real(path).c_str()) != 0) return -errno;
    forgetTimers(std::string(path) + "/");
    return 0;
}

int fsMkdir(const char* path, mode_t mode) { return mkdir(real(path).c_str(), mode) == 0 ? 0 : -errno; }

int fsChmod(const char* path, mode_t mode, fuse_file_info*) {
    return chmod(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return lchown(real(path).c_str(), uid, gid) == 0 ? 0 : -errno;
}

int fsUtimens(const char* path, const timespec times[2], fuse_file_info*) {
    return utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0) return -EINVAL;
    if (rename(real(from).c_str(), real(to).c_str()) != 0) return -errno;
    forgetTimers(from);
    return 0;
}

int fsSymlink(const char* target, const char* path) {
    if (insideClass(path)) return -EACCES;
    return symlink(target, real(path).c_str()) == 0 ? 0 : -errno;
}

int fsReadlink(const char* path, char* buffer, size_t size) {
    if (size == 0) return -EINVAL;
    const ssize_t n = readlink(real(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int fsStatfs(const char* path, struct statvfs* info) {
    return statvfs(real(path).c_str(), info) == 0 ? 0 : -errno;
}

void* fsInit(fuse_conn_info*, fuse_config* config) {
    // The fakes change the backing tree behind the kernel's back: no caching.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 0;
    return nullptr;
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

}  // namespace

int main(int argc, char** argv) {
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
        } else {
            break;
        }
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: simboard-imu-fs [--any-value] [--timer-latency-us N] [--stuck-timer ENTRY]... "
                             "BACKING MOUNTPOINT JOURNAL\n");
        return 2;
    }
    backing = argv[1];
    mountPoint = argv[2];
    journalPath = argv[3];

    fuse_operations operations{};
    operations.getattr = fsGetattr;
    operations.readdir = fsReaddir;
    operations.open = fsOpen;
    operations.create = fsCreate;
    operations.read = fsRead;
    operations.write = fsWrite;
    operations.truncate = fsTruncate;
    operations.release = fsRelease;
    operations.unlink = fsUnlink;
    operations.rmdir = fsRmdir;
    operations.mkdir = fsMkdir;
    operations.chmod = fsChmod;
    operations.chown = fsChown;
    operations.utimens = fsUtimens;
    operations.rename = fsRename;
    operations.symlink = fsSymlink;
    operations.readlink = fsReadlink;
    operations.statfs = fsStatfs;
    operations.init = fsInit;

    // Other accounts (a test's unprivileged daemon) see it too; the kernel
    // checks the modes, as on sysfs.
    char program[] = "simboard-imu-fs";
    char option[] = "-o";
    char options[] = "allow_other,default_permissions,fsname=simboard,subtype=simboard";
    char* fuseArgv[] = {program, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (fs == nullptr) return 1;
    if (fuse_mount(fs, mountPoint.c_str()) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    // The mount is in place before the caller goes on.
    if (fuse_daemonize(0) != 0) return 1;
    std::thread(watchNamespace).detach();
    const int status = fuse_loop(fs);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return status == 0 ? 0 : 1;
}
