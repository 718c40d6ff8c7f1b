/*
 * Turns the board's tables into sorted module lists and ready-made shell commands; nothing is
 * executed here. The camera and IMU lists share one template that builds the paths and sorts,
 * while the clock functions return writes whose order in the vector matters. Each write also names
 * the files its command touches, so both are built from the same strings and stay in agreement.
 */
#include "driver_loader/sequence.h"

#include <algorithm>

#include "board_facts.h"

namespace sequence {
namespace {

template <size_t N>
std::vector<Module> modules(const board::Module (&table)[N], const std::string& release, Order order) {
    std::vector<Module> result;
    for (const board::Module& module : table) {
        result.push_back({module.name, "/usr/lib/modules/" + release + "/" + module.path, module.removal,
                          module.insertion, module.takesSyncMode});
    }
    // The member pointer selects the sort key, so one comparison serves both orders. The sort is
    // stable: modules at positions 2, 1, 2 come out as the 1, then the two 2s in table order.
    const auto position = order == Order::Removal ? &Module::removal : &Module::insertion;
    std::stable_sort(result.begin(), result.end(),
                     [&](const Module& a, const Module& b) { return a.*position < b.*position; });
    return result;
}

// The text is put between double quotes unescaped, so it must contain no double quote, and a
// dollar sign or backquote would be expanded by the outer shell first.
std::string shell(const std::string& text) { return "sh -c \"" + text + "\""; }

}  // namespace

std::vector<Module> cameraModules(const std::string& release, Order order) {
    return modules(board::kCameraModules, release, order);
}

std::vector<Module> imuModules(const std::string& release, Order order) {
    return modules(board::kImuModules, release, order);
}

std::string insertionCommand(const Module& module, int32_t syncMode) {
    std::string command = "insmod " + module.path;
    if (module.takesSyncMode) command += " sync_mode=" + std::to_string(syncMode);
    return command;
}

std::vector<ControlWrite> ispClockWrites() {
    const std::string base = std::string(board::kClockDir) + "/";
    std::vector<ControlWrite> writes;
    for (const char* clock : board::kClocks) {
        const std::string locked = base + clock + "/mrq_rate_locked";
        writes.push_back({shell("echo 1 > " + locked), {}, {locked}, std::string("lock clock ") + clock});
    }
    // A second loop, so that every lock precedes the first rate change: clocks A and B give lock
    // A, lock B, rate A, rate B.
    for (const char* clock : board::kClocks) {
        const std::string max = base + clock + "/max_rate", rate = base + clock + "/rate";
        writes.push_back({shell("cat " + max + " | tee " + rate), {"cat", "tee"}, {max, rate},
                          std::string("clock ") + clock + " to max_rate"});
    }
    return writes;
}

std::vector<ControlWrite> vicClockWrites() {
    const std::string vic = std::string(board::kVicDir) + "/";
    const std::string devfreq = vic + board::kVicDevfreq + "/";
    const std::string rate = board::kVicRate;
    // echo is built into the shell, so the program list stays empty.
    auto write = [&](const std::string& value, const std::string& file, const std::string& label) {
        return ControlWrite{shell("echo " + value + " > " + file), {}, {file}, label};
    };
    // Power forced on while the governor and frequency are written; the
    // ceiling goes up before the frequency is requested.
    return {
        write("on", vic + "power/control", "VIC power on"),
        write("userspace", devfreq + "governor", "VIC governor"),
        write(rate, devfreq + "max_freq", "VIC max_freq"),
        write(rate, devfreq + "userspace/set_freq", "VIC set_freq"),
        write("auto", vic + "power/control", "VIC power auto"),
    };
}

}  // namespace sequence
