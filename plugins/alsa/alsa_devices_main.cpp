// zavo-alsa-devices: lists the PCM devices of the sound cards (as `aplay -l` and
// `arecord -l` do together), registers one driver of the ALSA plug-in per device, and makes
// one of them the server's driver.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/alsa/alsa_device_list.h"
#include "plugins/common/driver_settings.h"
#include "tools/common/cli.h"

// Passed to posix_spawnp, so zavo-registry runs with this program's environment, including any
// $ZAVO_REGISTRY_ROOT.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zavo::alsa::PcmDevice;

constexpr int kRuntimeError = zavo::tools::kExitRuntime;

// Directory of the running executable, read from /proc/self/exe. If that fails it returns an empty
// path, and the candidates below then become relative to the current directory.
fs::path programDirectory() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path();
}

// The plug-in: installed beside the program's prefix, or built beside the program.
std::string defaultLibrary() {
    const fs::path dir = programDirectory();
    // The installed location is tried first, then the build directory. weakly_canonical removes
    // the ".." so the registered library path has no relative steps.
    for (const fs::path& candidate :
         {dir / ".." / ZAVO_INSTALL_LIBDIR / "zavo" / "libzavo_alsa.so", dir / "libzavo_alsa.so"}) {
        std::error_code error;
        // An error from exists counts as "not there", so the next candidate is tried.
        if (fs::exists(candidate, error)) return fs::weakly_canonical(candidate, error).string();
    }
    // Empty tells registerDevices that no plug-in was found.
    return "";
}

// If neither candidate exists, the bare name is returned and posix_spawnp looks it up on PATH.
std::string defaultRegistryTool() {
    const fs::path dir = programDirectory();
    for (const fs::path& candidate :
         {dir / "zavo-registry", dir / ".." / ".." / "tools" / "zavo-registry" / "zavo-registry"}) {
        std::error_code error;
        if (fs::exists(candidate, error)) return candidate.string();
    }
    return "zavo-registry";
}

// The char pointers point into argv's strings, so argv must outlive the spawn. Returns -1 if the
// spawn fails, if the wait fails, or if the child ends by a signal; otherwise the child's exit
// status, 0 to 255.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// listPcmDevices keeps only devices with at least one direction, so a device with neither never
// reaches the final "capture".
std::string directions(const PcmDevice& d) {
    if (d.playback && d.capture) return "playback+capture";
    return d.playback ? "playback" : "capture";
}

// plug picks whether the hw: or plughw: form of each device string is printed.
void listDevices(const std::vector<PcmDevice>& devices, bool plug) {
    if (devices.empty()) {
        std::printf("No sound cards found.\n");
        return;
    }
    std::printf("%-24s  %-16s  %-12s  %s\n", "DEVICE", "DIRECTIONS", "DRIVER", "NAME");
    for (const PcmDevice& d : devices)
        std::printf("%-24s  %-16s  %-12s  %s: %s\n", d.deviceString(plug).c_str(),
                    directions(d).c_str(), d.driverName().c_str(), d.cardName.c_str(),
                    d.deviceName.c_str());
}

// Runs one zavo-registry add per device. A failing add is counted and the loop goes on, but a tool
// that can't be run at all ends the loop at once. Returns 0 only when every add exits with 0.
int registerDevices(const std::vector<PcmDevice>& devices, bool plug, const std::string& root,
                    std::string library, std::string tool) {
    if (devices.empty()) {
        std::fprintf(stderr, "zavo-alsa-devices: no sound cards found; nothing registered\n");
        return kRuntimeError;
    }
    if (library.empty()) library = defaultLibrary();
    if (library.empty()) {
        std::fprintf(stderr,
                     "zavo-alsa-devices: the ALSA plug-in (libzavo_alsa.so) was not found; "
                     "name it with --library\n");
        return kRuntimeError;
    }
    if (tool.empty()) tool = defaultRegistryTool();
    int failures = 0;
    for (const PcmDevice& d : devices) {
        std::vector<std::string> argv = {tool};
        // Without a root of its own, the machine's: every user's server offers the cards.
        if (!root.empty())
            argv.insert(argv.end(), {"--root", root});
        else
            argv.push_back("--system");
        // The same driverName serves as key, description and reported name. The device setting
        // records the stable CARD= form, so the driver survives card renumbering.
        argv.insert(argv.end(), {"add", d.driverName(), "--description", d.driverName(), "--clsid",
                                 zavo::formatClassId(d.classId(plug)), "--library", library,
                                 "--setting", "device=" + d.deviceString(plug), "--setting",
                                 "name=" + d.driverName(), "--force"});
        const int status = run(argv);
        if (status == -1) {
            std::fprintf(stderr, "zavo-alsa-devices: cannot run %s\n", tool.c_str());
            return kRuntimeError;
        }
        // Each nonzero exit status adds one failure.
        failures += status != 0;
    }
    return failures == 0 ? 0 : kRuntimeError;
}

// Makes the device's driver (or any driver named) the server's choice, through zavo-registry
// use, which checks that the server lists it and tells of a server that must be restarted.
int chooseDriver(const std::string& wanted, const std::vector<PcmDevice>& devices, bool plug,
                 const std::string& root, std::string tool) {
    // A wanted value that matches no device is passed on unchanged, so any driver already
    // registered can be chosen by its name.
    std::string name = wanted;
    for (const PcmDevice& d : devices) {
        const std::string numbered =
            "hw:" + std::to_string(d.card) + "," + std::to_string(d.device);
        // Either the hw: or plughw: string, the numbered "hw:0,0" form, the card id or the driver
        // name selects a device. A bare card id selects the first listed device of that card.
        if (wanted == d.deviceString(plug) || wanted == d.deviceString(!plug) ||
            wanted == numbered || wanted == d.cardId || wanted == d.driverName()) {
            name = d.driverName();
            break;
        }
    }
    if (tool.empty()) tool = defaultRegistryTool();
    std::vector<std::string> argv = {tool};
    // With no root, no --system is added here, unlike registerDevices.
    if (!root.empty()) argv.insert(argv.end(), {"--root", root});
    argv.insert(argv.end(), {"use", name});
    const int status = run(argv);
    if (status == -1) {
        std::fprintf(stderr, "zavo-alsa-devices: cannot run %s\n", tool.c_str());
        return kRuntimeError;
    }
    return status == 0 ? 0 : kRuntimeError;
}

}  // namespace

// Without --register or --use, the program only lists the devices. With both, it registers first
// and then chooses, so a driver registered in the same run can be chosen.
int main(int argc, char** argv) {
    CLI::App app{
        "Lists the PCM devices of the sound cards, registers one ZAVO ALSA driver per device\n"
        "and chooses the server's driver. Without options it lists the devices.",
        "zavo-alsa-devices"};
    zavo::tools::addVersionFlag(app, "zavo-alsa-devices");
    bool doRegister = false, plug = false;
    std::string root, library, tool, use;
    app.add_flag("--register", doRegister,
                 "register every device as a driver (needs write access to the registry)");
    app.add_flag("--plug", plug,
                 "register plughw: devices (ALSA converts sample formats and channel counts) "
                 "instead of hw:");
    app.add_option("--use", use,
                   "make this the server's driver: a device (hw:CARD=PCH,DEV=0 or hw:0,0), a "
                   "card id or a driver name")
        ->type_name("NAME");
    app.add_option("--root", root, "registry root directory (overrides $ZAVO_REGISTRY_ROOT)")
        ->type_name("DIR");
    app.add_option("--library", library, "path of libzavo_alsa.so to register")->type_name("PATH");
    app.add_option("--registry-tool", tool, "the zavo-registry program to run")->type_name("PATH");
    // A code of 0 or more ends the program with that code. Otherwise the options have been parsed
    // and the program goes on.
    if (const int code = zavo::tools::parseCommandLine(app, argc, argv); code >= 0) return code;
    // The devices are listed even when only --use is given, because chooseDriver maps device
    // strings and card ids to driver names.
    const std::vector<PcmDevice> devices = zavo::alsa::listPcmDevices();
    if (!doRegister && use.empty()) {
        listDevices(devices, plug);
        return 0;
    }
    if (doRegister) {
        // A failing registration returns before --use is handled.
        if (const int status = registerDevices(devices, plug, root, library, tool); status != 0)
            return status;
    }
    return use.empty() ? 0 : chooseDriver(use, devices, plug, root, tool);
}
