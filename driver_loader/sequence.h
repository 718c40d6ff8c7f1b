// The fixed parts of the bring-up: file paths, the module table and command
// texts. The tables come from board/facts (generated into board_facts.h at
// build time); the plan (plan.h) puts them in order for the run, the dry
// run and the report alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sequence {

constexpr const char* kPreloadHook = "/etc/systemd/system/kova_t_daemon.preload";
constexpr const char* kPostloadHook = "/etc/systemd/system/kova_t_daemon.postload";
constexpr const char* kArgusRestart = "service nvargus-daemon restart";

// One driver module, camera or IMU.
struct Module {
    std::string name;    // as rmmod and lsmod know it
    std::string path;    // its module file for the release
    int removal;         // its position in the removal order of its kind, 1 first
    int insertion;       // its position in the insertion order of its kind
    bool takesSyncMode;  // insmod passes " sync_mode=N" (the two deserializers)
};

enum class Order { Removal, Insertion };

// The modules of each kind for `release` (already cut after "tegra"), in
// `order`. The camera modules' two orders differ: the sensors go first on
// removal and last on insertion, the two deserializers keep their relative
// order.
std::vector<Module> cameraModules(const std::string& release, Order order);
std::vector<Module> imuModules(const std::string& release, Order order);

// "insmod PATH", with " sync_mode=N" for a module that takes it.
std::string insertionCommand(const Module& module, int32_t syncMode);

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
