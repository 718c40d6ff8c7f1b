// loader_overhead: what driver_loader's own work costs per bring-up, without
// the commands it starts: the whole sequence through a runner that starts
// nothing, over a temporary root laid out like a board (every module file,
// two IMUs), once with its report saved as on a board and once with the
// report's directory unwritable (the saves then fail at once). The
// difference is what keeping the report costs a run.
//
//   loader_overhead [--runs N] [--script-ms MS]
//
// With --script-ms (the shell baseline's time per bring-up, from
// loader_bench), both costs are also given as a share of it. Prints one
// result row (figure, value, goal, met; tab separated).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver_loader/commandRunner.h"
#include "driver_loader/mainProcessDriverLoad.h"
#include "driver_loader/sequence.h"
#include "driver_loader/settings.h"
#include "driver_loader/stopRequest.h"

namespace {

// Answers every command at once: a probe lists its module, all else succeeds.
class NullRunner : public CommandRunner {
public:
    CommandResult run(const std::string&, const std::string& command, bool, bool, const OutputPriority&,
                      OnStop) override {
        if (command.rfind("lsmod | grep ", 0) == 0) return {command.substr(13) + " 16384 0\n", 0};
        return {"", 0};
    }
};

void makeDirs(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) return;
    }
}

void addFile(const std::string& path, const std::string& content) {
    makeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << content;
}

double medianMs(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 200;
    double scriptMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--script-ms") scriptMs = std::atof(argv[i + 1]);
    }
    // On tmpfs, as /run is on a board.
    char pattern[] = "/dev/shm/loader-overhead-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string root = pattern;
    // A Jetson's release; the module files are laid out for it.
    const Board board(root, "5.15.136-tegra");
    const std::string release = settings::tegraRelease(board.kernelRelease());
    addFile(root + settings::kUnitFile, "sync_mode=2\nVICBooster=1\n");
    for (const auto& module : sequence::cameraModules(release, sequence::Order::Removal)) {
        addFile(root + module.path, "module\n");
    }
    for (const auto& module : sequence::imuModules(release, sequence::Order::Removal)) {
        addFile(root + module.path, "module\n");
    }
    for (const char* imu : {"spsc_bmi0", "spsc_bmi1"}) {
        addFile(root + "/sys/devices/virtual/bmi_spsc/" + imu + "/timer_control", "1\n");
    }
    // The discovery's lines are not what is measured; the result row goes
    // to the standard output as it was.
    std::fflush(stdout);
    FILE* results = fdopen(dup(STDOUT_FILENO), "w");
    if (results == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 2;

    NullRunner runner;
    const StopRequest never;
    auto measure = [&]() {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            MainProcess process(LoaderSystem{runner, board, never});
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        return medianMs(times);
    };
    makeDirs(root + "/run");
    const double withReport = measure();
    if (std::system(("rm -rf '" + root + "/run' && touch '" + root + "/run'").c_str()) != 0) return 2;
    const double withoutReport = measure();
    if (std::system(("rm -rf '" + root + "'").c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());

    const double reportMs = std::max(0.0, withReport - withoutReport);
    char value[256];
    if (scriptMs > 0) {
        std::snprintf(value, sizeof value, "%.2f ms, of which the report %.2f ms (%.3f%% of the script's %.0f ms; %d runs)",
                      withReport, reportMs, 100.0 * reportMs / scriptMs, scriptMs, runs);
    } else {
        std::snprintf(value, sizeof value, "%.2f ms, of which the report %.2f ms (%d runs)", withReport, reportMs, runs);
    }
    const bool met = scriptMs <= 0 || reportMs <= 0.02 * scriptMs;
    std::fprintf(stderr, "with the report saved: %.3f ms, without: %.3f ms per bring-up\n", withReport, withoutReport);
    std::fprintf(results, "driver_loader's own work per bring-up, commands not started\t%s\treport <= 2%% of the script\t%s\n",
                 value, met ? "yes" : "NO");
    std::fclose(results);
    return 0;
}
