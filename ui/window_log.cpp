#include "ui/window_log.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>
#include <thread>

#include "platform/log.h"
#include "ui/zavo_server_window.h"

namespace zavo {

std::atomic<ZavoServerWindow*> theWindow{nullptr};

namespace {

std::atomic<std::thread::id> guiThread{};

bool showLogLine(const char* text, void*) {
    const bool onGuiThread = std::this_thread::get_id() == guiThread.load();
    if (ZavoServerWindow* window = theWindow.load()) {
        if (onGuiThread) {
            window->appendLog(QString::fromLatin1(text));
        } else {
            // The document belongs to the GUI thread. Events posted from one thread arrive in
            // posting order; a window destroyed first discards them.
            QMetaObject::invokeMethod(
                window, [window, line = QString::fromLatin1(text)] { window->appendLog(line); },
                Qt::QueuedConnection);
        }
        return true;
    }
    // A box needs the GUI thread and a widget application; before QApplication exists (the
    // server's own construction) the line is declined and platform/log prints it.
    if (!onGuiThread || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }
    // One OK button and no default button; the static helpers would make OK the default.
    QMessageBox box(QMessageBox::Information, QStringLiteral("Unexpected message:s"),
                    QString::fromLatin1(text), QMessageBox::Ok, nullptr);
    box.exec();
    return true;
}

}  // namespace

void installWindowLogHandler() {
    guiThread.store(std::this_thread::get_id());
    setLogHandler(&showLogLine, nullptr);
}

void setTheWindow(ZavoServerWindow* window) {
    theWindow.store(window);
    // Registering again waits for every call still inside the handler, which may hold the
    // previous window.
    if (guiThread.load() == std::this_thread::get_id()) {
        setLogHandler(&showLogLine, nullptr);
    }
}

}  // namespace zavo
