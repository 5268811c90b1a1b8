#pragma once
// Starting a program that outlives its starter (a server launched on demand by a client).

#include <string>
#include <vector>

namespace zavo {

// Starts `program` with `arguments` (argv[1..]) in a new session, detached from the caller
// so that it is never the caller's zombie. Returns true once the program's image has been
// loaded; false with `error` set when it could not be started (missing, not executable).
bool launchDetached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string& error);

// The directory of the running executable or shared object that contains `address`.
std::string directoryOfCode(const void* address);

}  // namespace zavo
