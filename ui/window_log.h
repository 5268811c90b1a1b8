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
//   window registered, other thread     queued for appendLog (each thread keeps its order);
//                                       added at the next event loop pass, or when the
//                                       window is unregistered, whichever comes first; the
//                                       queue keeps the newest half of what the log keeps,
//                                       and the log says how many older ones were left out
//   no window, GUI thread, QApplication a modal box "Unexpected message:s" with the line
//                                       (not when headless: nobody could close it)
//   otherwise                           declined: standard error, "Unexpected message:s <line>"
// Lines are 8-bit text, read as UTF-8 where valid and as Latin-1 otherwise.
void installWindowLogHandler();

// Sets theWindow. Lines still queued for the window it replaces are added to that window's
// log before it returns; from then on no other thread hands a line to that window, so it may
// be destroyed. GUI thread.
void setTheWindow(ZavoServerWindow* window);

// Whether the program runs without a display (Qt's offscreen platform), where nobody can see
// or answer a message box. Set by start-up; the window and the log then write what a box
// would have said to standard error and go on as if it had been answered with OK.
void setHeadless(bool headless);
bool isHeadless();

}  // namespace zavo
