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
//
// Repetitions are folded, so that a client repeating a mistake cannot fill the log: a block
// of up to 8 lines that has come twice in a row is held back from its third time on, and one
// line says how often it came ("The line above came N more times in S s." or "The K lines
// above came N more times in S s.") when another line comes, and at the latest 5 s after the
// repetition began or was last counted (through flushLogRepeats).
void logMessage(const char* text);

// Says what a repetition held back so far came to, once its 5 s are up (with `all`, at
// once). Whoever runs long without logging calls it now and then (the server's request
// loop does).
void flushLogRepeats(bool all = false);

// A handler that the window layer registers. It returns false to decline a line (for
// example on a thread where it cannot show anything), which then goes to standard error.
using LogHandler = bool (*)(const char* text, void* context);
// Registers (or, with nullptr, removes) the handler. When it is another handler (or
// context), a repetition held back is counted to the old one first and the new one starts
// anew. Thread-safe.
void setLogHandler(LogHandler handler, void* context);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time: what every line of a log file begins with.
std::string logTimeStamp();

}  // namespace zavo
