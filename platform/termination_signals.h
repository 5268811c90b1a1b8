#pragma once
// SIGTERM and SIGINT as a readable descriptor, so that the main thread ends the program in
// its own order (driver stopped and closed, server object destroyed) instead of the process
// dying in the middle of a buffer cycle.
//
// The handler only writes the signal's number into a non-blocking pipe (async-signal-safe);
// the work happens where the read end is watched: poll() in the headless program, a socket
// notifier in the window program. A pipe rather than a blocked signal mask, because a mask
// would be inherited by every program a driver plug-in starts.

#include <string>

namespace zavo {

// Installs the handlers once per process; later calls return the same descriptor. The read
// end (non-blocking, close-on-exec), or -1 with `problem` set.
int watchTerminationSignals(std::string* problem = nullptr);

// Empties the pipe without blocking: the number of the last signal that arrived, 0 when none.
int takeTerminationSignal();

// Makes the read end readable without a signal, so that its watcher looks at something else
// it waits for (takeTerminationSignal then returns 0). Any thread, async-signal-safe.
void wakeTerminationWatch();

// Puts back the default actions. Called once the orderly end has begun, so that a second
// signal still ends a teardown that hangs.
void restoreDefaultTerminationActions();

}  // namespace zavo
