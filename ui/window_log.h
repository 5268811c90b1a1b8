#pragma once
// Where logMessage's lines go in the program: to the main window's log once it is registered,
// otherwise to a message box when one can be shown, otherwise to standard error.

#include <atomic>

class ZavoServerWindow;

namespace zavo {

// The main window, registered by start-up once it is fully built; null before that and again
// from the end of the event loop on. Read by any thread that logs.
extern std::atomic<ZavoServerWindow*> theWindow;

// Registers the window layer's log handler. Call it on the thread that will run the Qt event
// loop (the GUI thread), before any other thread logs; it is safe before QApplication exists.
//   window registered, GUI thread       appendLog at once
//   window registered, other thread     a queued call to appendLog (each thread keeps its order)
//   no window, GUI thread, QApplication a modal box "Unexpected message:s" with the line
//   otherwise                           declined: standard error, "Unexpected message:s <line>"
void installWindowLogHandler();

// Sets theWindow. Once it returns, no other thread is still handing a line to the window it
// replaced, so that window may be destroyed. GUI thread.
void setTheWindow(ZavoServerWindow* window);

}  // namespace zavo
