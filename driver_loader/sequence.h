// The fixed parts of the bring-up: file paths, module tables and command
// texts. The tables come from board/facts (generated into board_facts.h at
// build time); the plan (plan.h) puts them in order for the run, the dry
// run and the report alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sequence {

constexpr const char* kUnitFile = "/etc/systemd/system/kova_t_daemon.service";
constexpr const char* kPreloadHook = "/etc/systemd/system/kova_t_daemon.preload";
constexpr const char* kPostloadHook = "/etc/systemd/system/kova_t_daemon.postload";
constexpr const char* kArgusRestart = "service nvargus-daemon restart";

struct CameraModule {
    std::string name;        // as rmmod knows it
    std::string path;        // its module file
    bool takesSyncMode;      // the two deserializers
};

// The kernel release cut right after its first "tegra"; empty when the
// system identification cannot be read.
std::string release();

// The camera modules in removal order. Insertion order differs: see
// insertionOrder().
std::vector<CameraModule> cameraModules(const std::string& release);
// Indices into cameraModules(): the sensors go first on removal and last on
// insertion, the two deserializers keep their relative order.
const std::vector<size_t>& insertionOrder();
std::string insertionCommand(const CameraModule& module, int32_t syncMode);

// The IMU modules, in removal order, and in insertion order.
const std::vector<std::string>& imuModules();
const std::vector<std::string>& imuInsertionOrder();
std::string imuModulePath(const std::string& release, const std::string& name);

// Values outside 0..2 mean 0.
int32_t usableSyncMode(int32_t syncMode);

// One clock or power control written through the shell: the command, and
// the control files it reads and writes, in the order the command names them.
struct ControlWrite {
    std::string command;
    std::vector<std::string> programs;  // started by the shell, besides sh
    std::vector<std::string> files;
    std::string label;                  // short name for the report
};
// Lock the camera-path clocks, then raise each to its maximum rate.
std::vector<ControlWrite> ispClockWrites();
// Pin the VIC clock through its devfreq controls.
std::vector<ControlWrite> vicClockWrites();

}  // namespace sequence
