#include "driver_loader/sequence.h"

#include <sys/utsname.h>

#include <algorithm>

#include "board_facts.h"
#include "driver_loader/mainProcessDriverLoad.h"

namespace sequence {
namespace {

// The modules of one kind sorted by one of their two positions.
template <size_t N>
std::vector<const board::Module*> ordered(const board::Module (&modules)[N], int board::Module::*position) {
    std::vector<const board::Module*> result;
    for (const board::Module& module : modules) result.push_back(&module);
    std::stable_sort(result.begin(), result.end(),
                     [&](const board::Module* a, const board::Module* b) { return a->*position < b->*position; });
    return result;
}

template <size_t N>
std::vector<std::string> names(const board::Module (&modules)[N], int board::Module::*position) {
    std::vector<std::string> result;
    for (const board::Module* module : ordered(modules, position)) result.push_back(module->name);
    return result;
}

std::string shell(const std::string& text) { return "sh -c \"" + text + "\""; }

}  // namespace

std::string release() {
    struct utsname system {};
    return MainProcess::tegraRelease(uname(&system) == 0 ? system.release : "");
}

std::vector<CameraModule> cameraModules(const std::string& release) {
    std::vector<CameraModule> modules;
    for (const board::Module* module : ordered(board::kCameraModules, &board::Module::removal)) {
        modules.push_back({module->name, "/usr/lib/modules/" + release + "/" + module->path, module->takesSyncMode});
    }
    return modules;
}

const std::vector<size_t>& insertionOrder() {
    static const std::vector<size_t> order = [] {
        const auto removal = ordered(board::kCameraModules, &board::Module::removal);
        std::vector<size_t> indices;
        for (const board::Module* module : ordered(board::kCameraModules, &board::Module::insertion)) {
            indices.push_back(static_cast<size_t>(std::find(removal.begin(), removal.end(), module) - removal.begin()));
        }
        return indices;
    }();
    return order;
}

std::string insertionCommand(const CameraModule& module, int32_t syncMode) {
    std::string command = "insmod " + module.path;
    if (module.takesSyncMode) command += " sync_mode=" + std::to_string(syncMode);
    return command;
}

const std::vector<std::string>& imuModules() {
    static const std::vector<std::string> modules = names(board::kImuModules, &board::Module::removal);
    return modules;
}

const std::vector<std::string>& imuInsertionOrder() {
    static const std::vector<std::string> modules = names(board::kImuModules, &board::Module::insertion);
    return modules;
}

std::string imuModulePath(const std::string& release, const std::string& name) {
    for (const board::Module& module : board::kImuModules) {
        if (name == module.name) return "/usr/lib/modules/" + release + "/" + module.path;
    }
    return std::string();
}

int32_t usableSyncMode(int32_t syncMode) { return syncMode < 0 || syncMode > 2 ? 0 : syncMode; }

std::vector<ControlWrite> ispClockWrites() {
    const std::string base = std::string(board::kClockDir) + "/";
    std::vector<ControlWrite> writes;
    for (const char* clock : board::kClocks) {
        const std::string locked = base + clock + "/mrq_rate_locked";
        writes.push_back({shell("echo 1 > " + locked), {}, {locked}, std::string("lock clock ") + clock});
    }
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
