#pragma once
// The program-wide log function and the failure log file.

#include <string>

namespace zavo {

// Appends `text` and a line break to `fileName` (relative names lie in the working
// directory). Opens and closes the file on every call; a file that cannot be opened loses
// the line silently.
void appendLogLine(const char* fileName, const char* text);

// Reports one line (8-bit text, read as Latin-1). Goes to the registered log handler; when
// none is registered or the handler declines it, to standard error prefixed
// "Unexpected message:s ". Callable from any thread, before and after any window exists.
void logMessage(const char* text);

// A handler that the window layer registers. It returns false to decline a line (for
// example on a thread where it cannot show anything), which then goes to standard error.
using LogHandler = bool (*)(const char* text, void* context);
// Registers (or, with nullptr, removes) the handler. Thread-safe.
void setLogHandler(LogHandler handler, void* context);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time: what every line of a log file begins with.
std::string logTimeStamp();

}  // namespace zavo
