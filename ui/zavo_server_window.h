#pragma once
// The server's one main window: the driver menu, the table of active clients and the log.
// Everything here runs on the GUI thread; lines from other threads reach appendLog through
// queued calls (ui/window_log.h).

#include <QMainWindow>
#include <QStringList>

#include "ui_zavo_server_window.h"

class QCloseEvent;
class QTextDocument;
class QTimerEvent;

namespace zavo {

class ZavoServer;

}  // namespace zavo

// Kept in the global namespace: its meta-object class name and translation context are
// "ZavoServerWindow".
class ZavoServerWindow : public QMainWindow {
    Q_OBJECT

public:
    // `server` is the server the window shows and steers (null: none could be made); it
    // outlives the window's event loop.
    explicit ZavoServerWindow(zavo::ZavoServer* server, QWidget* parent = nullptr,
                              Qt::WindowFlags flags = {});
    ~ZavoServerWindow() override;

    // Adds one line at the end of the log; an empty line is dropped. GUI thread only.
    void appendLog(QString text);
    // The log keeps the newest lines only, as a terminal's scroll-back does: a server that
    // runs for months must not keep every line it ever showed.
    static constexpr int kLogLines = 10000;

    // Closes the window even while a driver is in use: the program was told to end (SIGTERM
    // or SIGINT), and the clients find the server gone as after any end of the server.
    void closeForTermination();

public Q_SLOTS:
    // Accepts only while no driver is in use (or after closeForTermination); otherwise warns
    // and keeps the window open.
    void closeEvent(QCloseEvent* e) override;
    // The 100 ms poll of the server: follows the client count, closes the window once the
    // server has closed its driver and no client told to reset may still come back, and
    // rebuilds the table every 11th tick.
    void timerEvent(QTimerEvent* t) override;

private Q_SLOTS:
    void on_resetTime_clicked();
    void on_zavoDriverMenu_currentIndexChanged(int);

private:
    void readSettings();
    void writeSettings();
    void fillDriverMenu();
    void refreshClientTable();
    // The driver is closed and nobody will use it again: the program may end.
    bool driverClosedForGood();

    zavo::ZavoServer* const server;
    Ui::ZavoServerWindowClass ui;
    QStringList driverNames;
    // The driver chosen at start-up, while the server still refuses it (a slot was in use).
    QString pendingDriverName;
    QTextDocument* logDocument;
    int clientCount = 0;
    // While nonzero the menu handler and the table refresh do nothing: rebuilding the menu
    // fires index changes that must not be taken for the user's choice.
    int updating = 0;
    int tickCount = 0;
    bool terminationRequested = false;
};
