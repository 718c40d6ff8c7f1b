// The IMU devices as the daemon serves them, while the IMU driver comes and
// goes under it: the loader reloads the driver, and so may a hook or a
// person, and the daemon may start before the driver has published anything.
// Every device that appears gets its start-up configuration once, before any
// command of a client reaches it; a device that goes is forgotten.
//
// A device is its directory spsc_bmi<N> in the class directory, and one
// appearance of it is one such directory (its device and inode numbers): a
// device that the driver removed and published again is a new directory, and
// is configured again, even when both happened between two looks. The
// daemon looks at the class directory every kPeriod (look) and at the one
// device a command is for just before carrying it out (prepare), so that a
// client's setting is never overwritten by a start-up configuration that
// comes after it. A directory is taken for a device once the attributes the
// start-up configuration writes are all in it: the driver makes the
// directory first and its attributes a moment later.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class DeviceWatch {
public:
    // How often the class directory is looked at: a device that appears is
    // configured within this long (and at once if a command comes for it).
    static constexpr std::chrono::milliseconds kPeriod{500};

    // Gives device N its start-up configuration.
    using Configure = std::function<void(int32_t device)>;

    // Devices under `sysfsRoot` ("" for the real sysfs).
    DeviceWatch(std::string sysfsRoot, Configure configure);

    // The start-up: configures each of `devices` (in the order given,
    // duplicates too) and takes note of the directory each one has.
    void startUp(const std::vector<int32_t>& devices);
    // One look at the class directory: each new device is announced
    // ("Found SPSC device: N") and configured, in ascending order; each
    // device that has gone or been replaced is announced gone
    // ("Lost SPSC device: N"). A directory that cannot be read (out of
    // descriptors) changes nothing.
    void look();
    // Before a command to `device`: the same for that one device.
    void prepare(int32_t device);

private:
    struct Directory {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const Directory& other) const { return device == other.device && inode == other.inode; }
    };
    enum class Sight { Present, Gone, Unknown };
    Sight directoryOf(int32_t device, Directory& directory) const;
    bool complete(int32_t device) const;
    // Brings what is known of `device` up to date; mutex_ held.
    void update(int32_t device);

    const std::string sysfsRoot_;
    const Configure configure_;
    // Serialises looks, prepares and the configurations they make.
    std::mutex mutex_;
    // The devices configured, each with the directory it had then.
    std::map<int32_t, Directory> known_;
};
