#include "driver_loader/sequence.h"

#include <sys/utsname.h>

#include "driver_loader/mainProcessDriverLoad.h"

namespace sequence {

std::string release() {
    struct utsname system {};
    return MainProcess::tegraRelease(uname(&system) == 0 ? system.release : "");
}

std::vector<CameraModule> cameraModules(const std::string& release) {
    const std::string modules = "/usr/lib/modules/" + release;
    const std::string root = modules + "/kernel/drivers/ferroquin/";
    return {
        {"cam_cdi_tsc", modules + "/kernel/drivers/media/platform/tegra/cdi/cam_cdi_tsc.ko", false},
        {"qn_kovatrel_uhd", root + "kovarel4k/qn_kovatrel_uhd.ko", false},
        {"qn_kovat", root + "kovat/qn_kovat.ko", false},
        {"qn_kovathdr", root + "kovathdr/qn_kovathdr.ko", false},
        {"qn_max9295", root + "max9295/qn_max9295.ko", false},
        {"qn_max96712", root + "max96712/qn_max96712.ko", true},
        {"qn_max9296", root + "max9296/qn_max9296.ko", true},
    };
}

const std::vector<size_t>& insertionOrder() {
    static const std::vector<size_t> order = {0, 5, 6, 4, 3, 2, 1};
    return order;
}

std::string insertionCommand(const CameraModule& module, int32_t syncMode) {
    std::string command = "insmod " + module.path;
    if (module.takesSyncMode) command += " sync_mode=" + std::to_string(syncMode);
    return command;
}

const std::vector<std::string>& imuModules() {
    static const std::vector<std::string> modules = {"bmi_spsc", "bmi088"};
    return modules;
}

std::string imuModulePath(const std::string& release, const std::string& name) {
    return "/usr/lib/modules/" + release + "/kernel/drivers/ferroquin/bmi088/" + name + ".ko";
}

int32_t usableSyncMode(int32_t syncMode) { return syncMode < 0 || syncMode > 2 ? 0 : syncMode; }

std::vector<std::string> ispClockCommands() {
    static const char* const kClocks[] = {"vi", "isp", "nvcsi", "emc"};
    const std::string base = "/sys/kernel/debug/bpmp/debug/clk/";
    std::vector<std::string> commands;
    for (const char* clock : kClocks) {
        commands.push_back("sh -c \"echo 1 > " + base + clock + "/mrq_rate_locked\"");
    }
    for (const char* clock : kClocks) {
        commands.push_back("sh -c \"cat " + base + clock + "/max_rate | tee " + base + clock + "/rate\"");
    }
    return commands;
}

std::vector<std::string> vicClockCommands() {
    const std::string vic = "/sys/devices/platform/bus@0/13e00000.host1x/15340000.vic/";
    const std::string devfreq = vic + "devfreq/15340000.vic/";
    // Power forced on while the governor and frequency are written; the
    // ceiling goes up before the frequency is requested.
    return {
        "sh -c \"echo on > " + vic + "power/control\"",
        "sh -c \"echo userspace > " + devfreq + "governor\"",
        "sh -c \"echo 729600000 > " + devfreq + "max_freq\"",
        "sh -c \"echo 729600000 > " + devfreq + "userspace/set_freq\"",
        "sh -c \"echo auto > " + vic + "power/control\"",
    };
}

}  // namespace sequence
