#include "imu_daemon/device_watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "common/imu_command.h"
#include "common/imu_names.h"
#include "common/imu_sysfs.h"
#include "imu_daemon/console.h"

DeviceWatch::DeviceWatch(std::string sysfsRoot, Configure configure)
    : sysfsRoot_(std::move(sysfsRoot)), configure_(std::move(configure)) {}

void DeviceWatch::startUp(const std::vector<int32_t>& devices) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (int32_t device : devices) {
        Directory directory;
        const Sight sight = directoryOf(device, directory);
        configure_(device);
        // A directory still being published is configured again, as a new
        // device, once its attributes are all there.
        if (sight == Sight::Present && complete(device)) known_[device] = directory;
    }
}

void DeviceWatch::look() {
    const kova::DeviceScan scan = kova::scanSPSCDevices(sysfsRoot_);
    const std::lock_guard<std::mutex> lock(mutex_);
    // Known devices are looked at one by one as well, whatever the listing
    // says: a listing cut short (a directory that cannot be opened or read)
    // must not make a device look gone, and configured again when it shows.
    std::set<int32_t> devices(scan.devices.begin(), scan.devices.end());
    for (const auto& entry : known_) devices.insert(entry.first);
    for (int32_t device : devices) update(device);
}

void DeviceWatch::prepare(int32_t device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    update(device);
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

bool DeviceWatch::complete(int32_t device) const {
    for (const imu_command::Write& write : imu_command::writesOf(Command{STARTUP, device, 1})) {
        struct stat info {};
        if (lstat(kova::imuAttributePath(device, write.attribute, sysfsRoot_).c_str(), &info) != 0) return false;
    }
    return true;
}

void DeviceWatch::update(int32_t device) {
    Directory directory;
    const Sight sight = directoryOf(device, directory);
    if (sight == Sight::Unknown) return;
    const auto known = known_.find(device);
    if (known != known_.end()) {
        if (sight == Sight::Present && known->second == directory) return;
        console::out(kova::Priority::Info, "Lost SPSC device: " + std::to_string(device));
        known_.erase(known);
    }
    if (sight == Sight::Gone || !complete(device)) return;
    console::out(kova::Priority::Info, "Found SPSC device: " + std::to_string(device));
    configure_(device);
    known_[device] = directory;
}
