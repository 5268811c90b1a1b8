// zavo-jack: runs a JACK program as a client of the ZAVO server, by putting the server's JACK
// library first on the program's library path. The program itself is run unchanged.

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/common/cli.h"

namespace {

using namespace zavo::tools;

constexpr const char* kProgram = "zavo-jack";

// The directory of the server's libjack.so.0: $ZAVO_JACK_LIBRARY_DIR, else beside this
// program's installation, else where this build made it.
std::string libraryDirectory() {
    if (const char* env = std::getenv("ZAVO_JACK_LIBRARY_DIR"); env != nullptr && *env != 0) return env;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto installed = (self.parent_path() / ZAVO_JACK_FROM_PROGRAM).lexically_normal();
        if (std::filesystem::exists(installed / "libjack.so.0", error)) return installed.string();
    }
    return ZAVO_JACK_BUILD_DIRECTORY;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Usage: zavo-jack [OPTIONS] PROGRAM [ARGUMENTS...]\n\n"
        "Runs a JACK program as a client of the ZAVO server: every JACK client it opens is one\n"
        "client of the server, named after the JACK client, its ports connected to the\n"
        "driver's channels (system:capture_N, system:playback_N). The program is run unchanged,\n"
        "with the server's JACK library first on LD_LIBRARY_PATH; a server is started when none\n"
        "runs, as for every client of the server.",
        kProgram};
    bool printDirectory = false;
    app.add_flag("--print-library-dir", printDirectory,
                 "Print the directory that holds the server's libjack.so.0 and end");
    // Everything from the program's name on belongs to the program, its options included.
    app.prefix_command();
    addVersionFlag(app, kProgram);
    if (const int code = parseCommandLine(app, argc, argv); code >= 0) return code;
    const std::string directory = libraryDirectory();
    if (printDirectory) {
        std::printf("%s\n", directory.c_str());
        return kExitOk;
    }
    std::vector<std::string> command = app.remaining();
    if (command.empty()) {
        std::fprintf(stderr, "%s: no program given (see --help)\n", kProgram);
        return kExitUsage;
    }
    // Its own options come before the program's name.
    if (command.front().rfind('-', 0) == 0) {
        std::fprintf(stderr, "%s: unknown option %s (see --help)\n", kProgram, command.front().c_str());
        return kExitUsage;
    }
    std::string path = directory;
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old != nullptr && *old != 0)
        path += std::string(":") + old;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    // A server the program starts on demand gets the library path without it.
    setenv("ZAVO_CLIENT_LIBRARY_PATH", directory.c_str(), 1);
    std::vector<char*> arguments;
    for (auto& word : command) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", kProgram, arguments[0], std::strerror(errno));
    return kExitRuntime;
}
