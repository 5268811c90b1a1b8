/*
 * Builds, once per process, a registry directory of its own under /tmp with both fuzz drivers
 * registered in it, points the server at it and at a per-process object namespace through
 * environment variables, and silences the log. The static local makes every later call return the
 * same root. An exit handler deletes this namespace's objects from /dev/shm and the whole
 * directory.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/log.h"

namespace zavo::fuzz {
namespace {

constexpr char kClassId[] = "{F0220000-2A5F-4C3B-9E55-46555A5A4552}";
constexpr char kLayoutClassId[] = "{F0220001-2A5F-4C3B-9E55-46555A5A4552}";

// Each driver needs two entries: its name key, whose "clsid" value holds the class id, and a class
// key whose InprocServer32 "@" value names the library file.
void registerDriver(const std::filesystem::path& root, const char* name, const char* classId,
                    const char* library) {
    const auto key = root / "software" / "zavo" / name;
    std::filesystem::create_directories(key);
    std::ofstream(key / "clsid") << classId << "\n";
    const auto server = root / "clsid" / classId / "InprocServer32";
    std::filesystem::create_directories(server);
    std::ofstream(server / "@") << library << "\n";
}

bool discard(const char*, void*) {
    return true;
}

// The match is on names beginning with "zavo.", the user id and the namespace set in
// prepareEnvironment; removal errors are ignored.
void removeObjects() {
    const std::string prefix =
        "zavo." + std::to_string(::getuid()) + ".fuzz" + std::to_string(::getpid()) + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            std::filesystem::remove(entry.path(), error);
}

}  // namespace

const std::string& prepareEnvironment() {
    static const std::string root = [] {
        ::setenv("ZAVO_NAMESPACE", ("fuzz" + std::to_string(::getpid())).c_str(), 1);
        char pattern[] = "/tmp/zavo-fuzz-XXXXXX";
        const std::filesystem::path dir = ::mkdtemp(pattern);
        ::setenv("ZAVO_REGISTRY_ROOT", dir.c_str(), 1);
        registerDriver(dir, kDriverName, kClassId, ZAVO_FUZZ_DRIVER_LIBRARY);
        registerDriver(dir, kLayoutDriverName, kLayoutClassId, ZAVO_FUZZ_LAYOUT_DRIVER_LIBRARY);
        setLogHandler(discard, nullptr);
        std::atexit([] {
            removeObjects();
            if (const char* root = std::getenv("ZAVO_REGISTRY_ROOT"))
                std::filesystem::remove_all(root);
        });
        return dir.string();
    }();
    return root;
}

}  // namespace zavo::fuzz
