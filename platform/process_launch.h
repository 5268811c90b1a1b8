#pragma once
// Starting a program that outlives its starter (a server launched on demand by a client).

#include <string>
#include <utility>
#include <vector>

namespace zavo {

struct DetachedProgram {
    // A path, or a bare name looked up in the directories of $PATH as a shell would.
    std::string program;
    std::vector<std::string> arguments;  // argv[1..]
    // Where its output and error go (see launchDetached); empty: /dev/null.
    std::string outputFile;
    // Variables set in its environment on top of the caller's.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Starts the program in a new session, detached from the caller so that it is never the
// caller's zombie. It holds none of the caller's standard streams (a pipe read by the caller
// would stay open for as long as the program runs): its input is /dev/null, its output and
// error are appended to `outputFile`, which is created owner-only (and first renamed to
// `outputFile`.1 once past kLaunchOutputBound), after a time-stamped line naming the program
// and the process that started it. When the file can't be opened both go to /dev/null.
// Besides `environment`, the directory named by ZAVO_CLIENT_LIBRARY_PATH (a wrapper's library
// for the caller alone, as zavo-jack's) is taken off LD_LIBRARY_PATH and that variable dropped.
// Returns true once the program's image has been loaded; false with `error` set when it could
// not be started (not found, not executable).
bool launchDetached(const DetachedProgram& launch, std::string& error);

inline constexpr long kLaunchOutputBound = 1024 * 1024;

// The file that starting `program` runs: `program` itself when it holds a slash, else the
// first executable regular file of that name in an absolute directory of $PATH (the system's
// default path when PATH is unset). Empty when there is none.
std::string programOnPath(const std::string& program);

// The directory of the running executable or shared object that contains `address`.
std::string directoryOfCode(const void* address);

// The directory of the running program's own file; empty when it can't be told.
std::string directoryOfProgram();

}  // namespace zavo
