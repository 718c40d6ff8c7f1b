#include "imu_daemon/device_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "imu_daemon/console.h"

DeviceWatch::DeviceWatch(std::string sysfsRoot, Configure configure)
    : sysfsRoot_(std::move(sysfsRoot)), configure_(std::move(configure)) {}

void DeviceWatch::startUp(const std::vector<int32_t>& devices) {
    for (int32_t device : devices) {
        Directory directory;
        const Sight sight = directoryOf(device, directory);
        const std::shared_ptr<Entry> known = entry(device, sight == Sight::Present);
        if (!known) {
            configure_(device);
            continue;
        }
        const std::lock_guard<std::mutex> lock(known->mutex);
        configure_(device);
        // A directory still being published is configured again, as a new
        // device, once it is whole.
        if (sight == Sight::Present && whole(device)) {
            known->configured = true;
            known->directory = directory;
        }
    }
}

void DeviceWatch::look() {
    const kova::DeviceScan scan = kova::scanSPSCDevices(sysfsRoot_);
    // Known devices are looked at one by one as well, whatever the listing
    // says: a listing cut short (a directory that cannot be opened or read)
    // must not make a device look gone, and configured again when it shows.
    std::set<int32_t> devices(scan.devices.begin(), scan.devices.end());
    {
        const std::lock_guard<std::mutex> lock(tableMutex_);
        for (const auto& known : known_) devices.insert(known.first);
    }
    for (int32_t device : devices) update(device, false);
}

DeviceWatch::Readiness DeviceWatch::prepare(int32_t device, Clock::time_point deadline) {
    for (;;) {
        const Step step = update(device, true);
        if (step == Step::Done) return Readiness::Ready;
        if (step == Step::Gone) return Readiness::Gone;
        const auto now = Clock::now();
        if (now >= deadline) return Readiness::NotWhole;
        std::this_thread::sleep_for(std::min<Clock::duration>(kWholeRetry, deadline - now));
    }
}

DeviceWatch::Sight DeviceWatch::directoryOf(int32_t device, Directory& directory) const {
    // The directory the attribute paths go through: spsc_bmi<N>, N in plain
    // decimal (an entry spsc_bmi007 is listed as 7 but is not that path).
    const std::string path =
        sysfsRoot_ + kova::kClassDirectory + "/" + kova::kDevicePrefix + std::to_string(device);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Sight::Gone : Sight::Unknown;
    }
    // Anything but a directory (a symbolic link, say) is no device of the
    // driver's: commands to it fail as to a device that does not exist.
    if (!S_ISDIR(info.st_mode)) return Sight::Gone;
    directory = Directory{info.st_dev, info.st_ino};
    return Sight::Present;
}

bool DeviceWatch::whole(int32_t device) const {
    for (const char* attribute : kova::kAttributes) {
        // As the daemon itself would write it: its own user and groups.
        if (faccessat(AT_FDCWD, kova::imuAttributePath(device, attribute, sysfsRoot_).c_str(), W_OK, AT_EACCESS) != 0) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<DeviceWatch::Entry> DeviceWatch::entry(int32_t device, bool make) {
    const std::lock_guard<std::mutex> lock(tableMutex_);
    const auto found = known_.find(device);
    if (found != known_.end()) return found->second;
    if (!make) return nullptr;
    return known_.emplace(device, std::make_shared<Entry>()).first->second;
}

DeviceWatch::Step DeviceWatch::update(int32_t device, bool wait) {
    Directory directory;
    Sight sight = directoryOf(device, directory);
    if (sight == Sight::Unknown) return Step::Done;
    const std::shared_ptr<Entry> known = entry(device, sight == Sight::Present);
    if (!known) return Step::Gone;
    std::unique_lock<std::mutex> lock(known->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (!wait) return Step::Busy;
        lock.lock();
        // Another thread may have configured it, or seen it go, meanwhile.
        sight = directoryOf(device, directory);
        if (sight == Sight::Unknown) return Step::Done;
    }
    if (sight == Sight::Present && known->configured && known->directory == directory) return Step::Done;
    if (known->configured) {
        console::out(kova::Priority::Info, "Lost SPSC device: " + std::to_string(device));
        known->configured = false;
    }
    if (sight == Sight::Gone) return Step::Gone;
    if (!whole(device)) return Step::NotWhole;
    console::out(kova::Priority::Info, "Found SPSC device: " + std::to_string(device));
    configure_(device);
    known->configured = true;
    known->directory = directory;
    return Step::Done;
}
