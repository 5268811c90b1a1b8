#pragma once
// The headless program's log: every line on standard error, after a local time stamp.

#include <string_view>

namespace zavo::daemon {

// Writes "YYYY-MM-DD HH:MM:SS.mmm <text>\n" in one write, so that lines from several threads
// never interleave. The text is 8-bit: kept where it is valid UTF-8, else read as Latin-1;
// control characters become spaces, so one call is always one line.
void writeLogLine(std::string_view text);

// Sends every logMessage line through writeLogLine (null: back to the default).
void installStderrLogHandler(bool install);

}  // namespace zavo::daemon
