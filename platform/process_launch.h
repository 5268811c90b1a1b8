#pragma once
// Starting a program that outlives its starter (a server launched on demand by a client).

#include <string>
#include <vector>

namespace zavo {

// Starts `program` with `arguments` (argv[1..]) in a new session, detached from the caller
// so that it is never the caller's zombie. It holds none of the caller's standard streams (a
// pipe read by the caller would stay open for as long as the program runs): its input is
// /dev/null, its output and error are appended to `outputFile`, which is created owner-only
// (and first renamed to `outputFile`.1 once past kLaunchOutputBound), after a line naming the
// time, the program and the starter. Without a file, or when it can't be opened, both go to
// /dev/null. It gets the caller's environment, except that the directory named by
// ZAVO_CLIENT_LIBRARY_PATH (a wrapper's library for the caller alone, as zavo-jack's) is
// taken off LD_LIBRARY_PATH and that variable is dropped. Returns true once the program's
// image has been loaded; false with `error` set when it could not be started (missing, not
// executable).
bool launchDetached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string& error, const std::string& outputFile = {});

inline constexpr long kLaunchOutputBound = 1024 * 1024;

// The directory of the running executable or shared object that contains `address`.
std::string directoryOfCode(const void* address);

}  // namespace zavo
