#include "ui/window_log.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "ui/zavo_server_window.h"

namespace zavo {

std::atomic<ZavoServerWindow*> theWindow{nullptr};

namespace {

std::atomic<std::thread::id> guiThread{};
std::atomic<bool> headless{false};

// Lines from other threads wait here, each with the window it was handed to, until the GUI
// thread takes them: at the queued call that each line posts, or when that window is
// unregistered. A queued call alone would be dropped with a window destroyed before the
// event loop runs again, which is just what happens to lines logged while the server is
// being torn down after the loop has ended.
//
// The queue is bounded: lines beyond what the log keeps could never be seen, and a thread
// logging faster than the window shows must not make the program grow. The oldest lines go
// first and the log says how many. One queued call at a time takes every waiting line.
struct PendingLine {
    ZavoServerWindow* window;
    QString text;
};
// Half the log, so that the line saying how many were left out stays in it.
constexpr std::size_t kMaxPendingLines = ZavoServerWindow::kLogLines / 2;
std::mutex pendingMutex;
std::deque<PendingLine> pendingLines;
std::vector<ZavoServerWindow*> deliveriesPosted;  // windows with a queued call on its way
std::map<ZavoServerWindow*, unsigned long long> droppedLines;

// GUI thread. Adds every waiting line meant for `window` to its log, in posting order.
void deliverPending(ZavoServerWindow* window) {
    std::deque<PendingLine> taken;
    unsigned long long dropped = 0;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        std::deque<PendingLine> kept;
        for (PendingLine& line : pendingLines) {
            (line.window == window ? taken : kept).push_back(std::move(line));
        }
        pendingLines.swap(kept);
        std::erase(deliveriesPosted, window);
        if (const auto it = droppedLines.find(window); it != droppedLines.end()) {
            dropped = it->second;
            droppedLines.erase(it);
        }
    }
    if (dropped != 0) {
        window->appendLog(QStringLiteral("%1 lines were left out: they came faster than the "
                                         "log could show them.")
                              .arg(dropped));
    }
    for (const PendingLine& line : taken) {
        window->appendLog(line.text);
    }
}

// Any thread but the GUI thread. Queues `text` for `window`; true when a call to deliver it
// must be posted.
bool queueLine(ZavoServerWindow* window, QString text) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (pendingLines.size() >= kMaxPendingLines) {
        ++droppedLines[pendingLines.front().window];
        pendingLines.pop_front();
    }
    pendingLines.push_back({window, std::move(text)});
    if (std::find(deliveriesPosted.begin(), deliveriesPosted.end(), window) !=
        deliveriesPosted.end()) {
        return false;
    }
    deliveriesPosted.push_back(window);
    return true;
}

// Log lines are 8-bit text: UTF-8 where it is valid (driver names are stored that way), else
// Latin-1, one byte per character.
QString decodeLine(const char* text) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString decoded = utf8.decode(QByteArrayView(text));
    return utf8.hasError() ? QString::fromLatin1(text) : decoded;
}

bool showLogLine(const char* text, void*) {
    const bool onGuiThread = std::this_thread::get_id() == guiThread.load();
    if (ZavoServerWindow* window = theWindow.load()) {
        if (onGuiThread) {
            window->appendLog(decodeLine(text));
        } else {
            // The document belongs to the GUI thread. The queue keeps each thread's order.
            if (queueLine(window, decodeLine(text))) {
                QMetaObject::invokeMethod(
                    window, [window] { deliverPending(window); }, Qt::QueuedConnection);
            }
        }
        return true;
    }
    // A box needs the GUI thread and a widget application; before QApplication exists (the
    // server's own construction) the line is declined and platform/log prints it. Without a
    // display nobody could close the box, so the line goes to standard error as well.
    if (!onGuiThread || headless.load() ||
        qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }
    // One OK button and no default button; the static helpers would make OK the default.
    QMessageBox box(QMessageBox::Information, QStringLiteral("Unexpected message:s"),
                    decodeLine(text), QMessageBox::Ok, nullptr);
    box.exec();
    return true;
}

}  // namespace

void installWindowLogHandler() {
    guiThread.store(std::this_thread::get_id());
    setLogHandler(&showLogLine, nullptr);
}

void setTheWindow(ZavoServerWindow* window) {
    ZavoServerWindow* previous = theWindow.exchange(window);
    // Registering again waits for every call still inside the handler, which may hold the
    // previous window; then the lines those calls left for it are added while it still exists.
    if (guiThread.load() == std::this_thread::get_id()) {
        setLogHandler(&showLogLine, nullptr);
        if (previous != nullptr && previous != window) {
            deliverPending(previous);
        }
    }
}

void setHeadless(bool value) {
    headless.store(value);
}

bool isHeadless() {
    return headless.load();
}

}  // namespace zavo
