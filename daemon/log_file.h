#pragma once
// The log file of a server started on demand: standard output and error go to it, and it is
// moved aside while the server runs once it grows past a bound, so that a flood of lines
// never fills the disk.

#include <cstddef>
#include <string>

namespace zavo::daemon {

// About this many bytes in the file and as many in FILE.1 at the most.
inline constexpr long kLogFileBound = 1024 * 1024;

// Points standard output and error at `path` (appended, owner-only, never through a link);
// false with `problem` set when the file can't be used, and then nothing changes.
bool keepLogFile(const std::string& path, std::string& problem);

// After a line was written: once the file has passed the bound it becomes FILE.1 (the one
// before is dropped) and a new file is begun. Thread-safe; does nothing without a log file.
void rotateLogFileIfLong();

}  // namespace zavo::daemon
