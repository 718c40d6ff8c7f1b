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
// daemon looks at the class directory every kPeriod (look, from a thread of
// its own) and at the one device a command is for just before carrying it
// out (prepare), so that a client's setting is never overwritten by a
// start-up configuration that comes after it.
//
// A directory is a device only once it is whole: every attribute the daemon
// writes is there and writable by it. The driver makes the directory first
// and its attributes one after another, and the attributes' owner and mode
// may be set a moment later still (udev); a command to a device that is not
// whole yet waits for it, up to the command's deadline.
//
// Each device has a lock of its own, held while it is configured: a command
// to one device never waits for another device's start-up configuration or
// its slow attributes, nor does a look for anything but the devices it
// configures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DeviceWatch {
public:
    using Clock = std::chrono::steady_clock;
    // How often the class directory is looked at: a device that appears is
    // configured within this long (and at once if a command comes for it).
    static constexpr std::chrono::milliseconds kPeriod{500};
    // How often a command for a device that is not whole yet looks again.
    static constexpr std::chrono::milliseconds kWholeRetry{5};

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
    // descriptors) changes nothing; a device that another thread is
    // configuring is left to it.
    void look();

    enum class Readiness {
        Ready,     // whole and configured: the command may go
        Gone,      // no such device now: the command goes, and fails as for one that never was
        NotWhole,  // its directory is there, its attributes were not all by `deadline`
    };
    // Before a command to `device`: the same for that one device, waiting
    // until `deadline` for a device that is not whole yet.
    Readiness prepare(int32_t device, Clock::time_point deadline);

private:
    struct Directory {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const Directory& other) const { return device == other.device && inode == other.inode; }
    };
    enum class Sight { Present, Gone, Unknown };
    // One device: its lock, held while it is configured, and the appearance
    // configured last.
    struct Entry {
        std::mutex mutex;
        bool configured = false;
        Directory directory;
    };
    // What one attempt on a device came to.
    enum class Step { Done, Gone, NotWhole, Busy };

    Sight directoryOf(int32_t device, Directory& directory) const;
    bool whole(int32_t device) const;
    // The entry of `device`, made when `make` (devices that exist only).
    std::shared_ptr<Entry> entry(int32_t device, bool make);
    // Brings what is known of `device` up to date; with `wait` false, a
    // device another thread holds is left to it (Busy).
    Step update(int32_t device, bool wait);

    const std::string sysfsRoot_;
    const Configure configure_;
    // Guards the table alone: never held across file-system I/O.
    std::mutex tableMutex_;
    // Every device that has been seen, configured or not. Entries stay: a
    // device comes back with its number, and a client cannot add one, since
    // only a directory that exists gets an entry.
    std::map<int32_t, std::shared_ptr<Entry>> known_;
};
