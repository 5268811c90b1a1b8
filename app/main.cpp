// zavo-server: the program. Everything it shows and does lives in the libraries; the order
// in which the server comes up is the one both programs share (server/startup.h), and this
// file adds the window to it and fixes the order in which they go down.

#include <QApplication>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/termination_signals.h"
#include "server/driver_choice.h"
#include "server/startup.h"
#include "server/zavo_server.h"
#include "ui/app_settings.h"
#include "ui/window_log.h"
#include "ui/zavo_server_window.h"

namespace {

bool isSetAndNotEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != 0;
}

// Without a display server the window runs on Qt's offscreen platform: the server keeps
// serving clients headless, and the window's log, table and timer work as usual, unseen. A
// platform chosen through QT_QPA_PLATFORM is left as it is.
void chooseHeadlessPlatformIfNeeded() {
    if (isSetAndNotEmpty("QT_QPA_PLATFORM")) {
        return;
    }
    if (!isSetAndNotEmpty("DISPLAY") && !isSetAndNotEmpty("WAYLAND_DISPLAY")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

constexpr char kHelp[] =
    "Serves ZAVO clients with the chosen audio driver and shows the server's window: the\n"
    "driver menu, the active clients and a log. One server runs per user; it ends when its\n"
    "last client has left and the driver is closed, or on SIGTERM or SIGINT. Without a display\n"
    "it runs headless. zavo-serverd is the same server without a window; a client that finds\n"
    "no server starts that one.\n"
    "Usage: zavo-server [QT OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Display program version information and exit\n"
    "Qt's own options (-platform NAME, -style NAME, ...) go to Qt.\n";

// The program's own options, looked at before anything else happens: --help must not start a
// server. Qt's options (a single dash) are left to Qt. -1 to go on, else the exit code.
int readCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("zavo-server %s\n", ZAVO_VERSION);
            return 0;
        }
        if (argument.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "zavo-server: unknown option %s\nRun with --help for more information.\n",
                         argument.c_str());
            return 2;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int code = readCommandLine(argc, argv); code >= 0) return code;
    zavo::StartupSteps steps;
    steps.program = "zavo-server";
    steps.write = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // Before the server exists: it may log while it is being built, before any Qt object.
    steps.beforeDriverChoice = [] {
        zavo::installWindowLogHandler();
        zavo::setTheWindow(nullptr);
    };
    // The choice the window stores. Driver names are UTF-8 everywhere: in the catalogue, in
    // the server and in the settings.
    steps.chooseDriver = []() -> std::optional<std::string> {
        QString driverName;
        if (const auto settings = zavo::openAppSettings())
            driverName =
                settings->value(QLatin1String(zavo::kDriverNameKey), QString()).toString();
        return driverName.toUtf8().toStdString();
    };
    zavo::StartedServer started = zavo::startServerProgram(steps);
    switch (started.outcome) {
        case zavo::StartedServer::Outcome::Started:
            break;
        case zavo::StartedServer::Outcome::AlreadyRunning:
            std::exit(0);
        case zavo::StartedServer::Outcome::Failed:
            return 1;
    }
    std::unique_ptr<zavo::ZavoServer> server = std::move(started.server);
    const int terminationSignals = started.terminationSignals;

    chooseHeadlessPlatformIfNeeded();
    QApplication application(argc, argv);
    // Offscreen, whether chosen above or by QT_QPA_PLATFORM: no message box can be answered.
    zavo::setHeadless(QGuiApplication::platformName() == QLatin1String("offscreen"));

    auto window = std::make_unique<ZavoServerWindow>(server.get(), nullptr, Qt::WindowFlags());
    zavo::setTheWindow(window.get());
    window->show();
    QObject::connect(&application, &QGuiApplication::lastWindowClosed, &application,
                     &QCoreApplication::quit);
    // SIGTERM and SIGINT close the window as its last client's leaving would, even while a
    // driver is in use, so the program ends through the same teardown below.
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (terminationSignals >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(terminationSignals, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, window.get(), [&] {
            if (zavo::takeTerminationSignal() == 0) return;
            zavo::restoreDefaultTerminationActions();
            signalNotifier->setEnabled(false);
            window->closeForTermination();
        });
    }

    const int result = application.exec();
    signalNotifier.reset();

    // The window stays registered while the server goes down, so its last lines still
    // reach the log.
    server.reset();
    zavo::setTheWindow(nullptr);
    window.reset();
    // Qt paints through its global pool's threads; they end here, not while the process
    // exits around them.
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
