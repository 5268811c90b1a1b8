// zavo-server: the program. Everything it shows and does lives in the libraries; this file
// only fixes the order in which they come up and go down.

#include <QApplication>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/instance_lock.h"
#include "platform/realtime_check.h"
#include "platform/termination_signals.h"
#include "protocol/protocol.h"
#include "server/driver_choice.h"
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
    // Held until the process ends. A second instance leaves before touching the settings,
    // the shared region or the screen. A lock that cannot be taken at all (another user put
    // a file under its name, say) ends the program too: running unguarded would let the next
    // server zero the region under this one's clients.
    std::string lockProblem;
    switch (zavo::acquireInstanceLock(zavo::kInstanceLockName, &lockProblem)) {
        case zavo::InstanceLockResult::Acquired:
            break;
        case zavo::InstanceLockResult::AlreadyHeld:
            std::exit(0);
        case zavo::InstanceLockResult::Failed:
            std::fprintf(stderr, "zavo-server: cannot take the single-instance lock: %s\n",
                         lockProblem.c_str());
            return 1;
    }
    // The processor keeper as the user set it, read as the headless program reads it; before
    // the start-up line, which says which.
    const zavo::KeeperChoice keeperChoice =
        zavo::chooseProcessorKeeper(zavo::settingsFilePath(), std::nullopt);
    if (!keeperChoice.problem.empty())
        std::fprintf(stderr,
                     "zavo-server: ignoring the processor keeper setting in %s: %s; using auto\n",
                     zavo::settingsFilePath().c_str(), keeperChoice.problem.c_str());
    const zavo::KeeperMode keeper = keeperChoice.mode;
    // For the person starting the server, not for the window's log (whose first lines are
    // fixed): whether the audio threads can have real-time scheduling and locked memory, what
    // to raise, and where the keeper runs.
    std::fprintf(stderr, "%s\n", zavo::startupLine(keeper).c_str());
    // Before the server's threads exist. A signal that comes before the event loop waits in
    // the pipe until the loop looks.
    std::string signalProblem;
    const int terminationSignals = zavo::watchTerminationSignals(&signalProblem);
    if (terminationSignals < 0)
        std::fprintf(stderr, "zavo-server: SIGTERM and SIGINT will end the program at once: %s\n",
                     signalProblem.c_str());
    // Before the server exists: it may log while it is being built, before any Qt object.
    zavo::installWindowLogHandler();
    zavo::setTheWindow(nullptr);

    QString driverName;
    if (const auto settings = zavo::openAppSettings())
        driverName = settings->value(QLatin1String(zavo::kDriverNameKey), QString()).toString();

    // Driver names are UTF-8 everywhere: in the catalogue, in the server and in the settings.
    const QByteArray utf8Name = driverName.toUtf8();
    auto server = std::make_unique<zavo::ZavoServer>(
        driverName.isEmpty() ? nullptr : utf8Name.constData(), 0, keeper);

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
