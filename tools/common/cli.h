#pragma once
// What every command-line program of the project shares on its command line: the exit codes,
// parsing with them, --version, and range checks whose messages read as ranges.

#include <string>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace zavo::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntime = 1;  // no server, a file that can't be read or written, ...
inline constexpr int kExitUsage = 2;    // the command line is wrong

// The project's version, as --version prints it after the program's name.
const char* version();

// Adds --version ("<program> <version>").
void addVersionFlag(CLI::App& app, const std::string& program);

// Parses the command line; returns -1 to go on, or the exit code to end with (0 after
// --help or --version, kExitUsage after a mistake, which has been explained on standard
// error with a pointer to --help).
int parseCommandLine(CLI::App& app, int argc, char** argv);

// A number from `low` to `high`, both included: "must be between 1 and 20000 Hz".
CLI::Validator between(double low, double high, const std::string& unit = {});
// A number above `low` (not equal): "must be more than 0 s".
CLI::Validator moreThan(double low, const std::string& unit = {});
// A number from `low` up: "must be at least 0 s".
CLI::Validator atLeast(double low, const std::string& unit = {});

}  // namespace zavo::tools
