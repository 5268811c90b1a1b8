#include "ui/zavo_server_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QMessageBox>
#include <QSettings>
#include <QTableWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimerEvent>
#include <QVariant>
#include <cstdio>
#include <memory>

#include "drivers/driver_list.h"
#include "protocol/shared_region.h"
#include "server/zavo_server.h"
#include "ui/app_settings.h"
#include "ui/info_text_view.h"
#include "ui/window_log.h"

namespace {

// The one driver-side component that must never be offered as the server's own driver.
const QString clientDriverName = QStringLiteral("ZAVO Client");

constexpr int kTimerIntervalMs = 100;
// A rebuild every 11th tick picks up name and started changes that leave the count alone.
constexpr int kTicksPerRebuild = 10;

// A modal warning with one OK button and no default button (the static QMessageBox helpers
// would make OK the default).
void showWarning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.exec();
}

QTableWidgetItem* fixedItem(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

}  // namespace

ZavoServerWindow::ZavoServerWindow(zavo::ZavoServer* server, QWidget* parent,
                                   Qt::WindowFlags flags)
    : QMainWindow(parent, flags), server(server), logDocument(new QTextDocument(this)) {
    // Each line ends with a line break, so the last block is the empty one after it.
    logDocument->setMaximumBlockCount(kLogLines + 1);
    {
        zavo::DriverList catalogue;
        for (int32_t i = 0; i < catalogue.count(); ++i) {
            char name[128] = {};
            catalogue.driverName(i, name, sizeof name);
            const QString entry = QString::fromUtf8(name);
            if (entry != clientDriverName) {
                driverNames.append(entry);
            }
        }
    }

    readSettings();

    ++updating;
    ui.setupUi(this);
    --updating;

    ui.resetTime->hide();
    fillDriverMenu();
    refreshClientTable();

    auto* view = new InfoTextView(logDocument, this);
    view->setGeometry(10, 290, 390, 286);
    view->setFrameStyle(QFrame::Box);
    view->setFocusPolicy(Qt::NoFocus);
    view->show();
    QPalette palette = view->palette();
    palette.setBrush(QPalette::All, QPalette::Base, QBrush(Qt::lightGray, Qt::SolidPattern));
    palette.setBrush(QPalette::All, QPalette::Text, QBrush(Qt::darkBlue, Qt::SolidPattern));
    view->setPalette(palette);

    startTimer(kTimerIntervalMs);
    setWindowTitle(tr("ZAVO Multi Server"));
    ui.statusBar->showMessage(tr("Ready."), 0);
    setFixedSize(410, 600);

    appendLog(tr("Welcome to the ZAVO Multiclient Server."));
    appendLog(tr("Server started successfully."));
}

ZavoServerWindow::~ZavoServerWindow() = default;

void ZavoServerWindow::appendLog(QString text) {
    if (text.isEmpty()) {
        return;
    }
    QTextCursor cursor(logDocument);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text + QLatin1Char('\n'));
    cursor.movePosition(QTextCursor::End);
}

void ZavoServerWindow::readSettings() {
    ++updating;
    const auto settings = zavo::openAppSettings();
    QString chosen;
    if (settings != nullptr) {
        restoreGeometry(
            settings->value(QLatin1String(zavo::kGeometryKey), QByteArray()).toByteArray());
        chosen = settings->value(QLatin1String(zavo::kDriverNameKey), QString()).toString();
    }

    if (chosen.isEmpty()) {
        for (const QString& entry : driverNames) {
            if (entry.contains(QLatin1String("Quorvex"), Qt::CaseInsensitive)) {
                chosen = entry;
                break;
            }
            if (entry.contains(QLatin1String("directx"), Qt::CaseInsensitive)) {
                chosen = entry;
            }
        }
        if (chosen.isEmpty() && !driverNames.isEmpty()) {
            chosen = driverNames.first();
        }
        // Shown on every start without a stored choice, default found or not; the default
        // itself is stored only when the window closes.
        const QString title = tr("ZAVO Multi Server");
        const QString text =
            tr("Please choose the target ZAVO driver from the ZAVO Server "
               "window menu before using the ZAVO client driver!");
        if (zavo::isHeadless()) {
            // Nobody could close the box, and clients would find no driver until somebody did:
            // tell standard error, and go on as if OK had been pressed.
            const QByteArray outcome =
                chosen.isEmpty() ? QByteArray("no display and no driver installed.")
                                 : "no display: using '" + chosen.toUtf8() + "'; the setting " +
                                       zavo::kDriverNameKey + " chooses another.";
            std::fprintf(stderr, "%s: %s\n%s: %s\n", title.toUtf8().constData(),
                         text.toUtf8().constData(), title.toUtf8().constData(),
                         outcome.constData());
        } else {
            showWarning(this, title, text);
        }
    }

    // Refused while a client holds a slot (one may be attaching at this very moment): the
    // timer applies it as soon as no slot is in use, or the server would never get a driver.
    if (server != nullptr && !chosen.isEmpty() &&
        !server->setDriverName(chosen.toUtf8().constData())) {
        pendingDriverName = chosen;
    }
    --updating;
}

void ZavoServerWindow::writeSettings() {
    const auto settings = zavo::openAppSettings();
    if (settings == nullptr) return;
    settings->setValue(QLatin1String(zavo::kGeometryKey), saveGeometry());
    if (server != nullptr) {
        settings->setValue(QLatin1String(zavo::kDriverNameKey),
                           QString::fromStdString(server->driverName()));
    }
    zavo::syncAppSettings(*settings);
}

void ZavoServerWindow::fillDriverMenu() {
    if (updating != 0) {
        return;
    }
    updating = 1;
    ui.zavoDriverMenu->clear();
    if (driverNames.isEmpty()) {
        ui.zavoDriverMenu->addItem(QIcon(), tr("NO ZAVO DRIVERS INSTALLED!"), QVariant());
        --updating;
        return;
    }
    const QString current =
        server != nullptr ? QString::fromStdString(server->driverName()) : QString();
    int selected = 0;
    for (int i = 0; i < driverNames.size(); ++i) {
        ui.zavoDriverMenu->addItem(QIcon(), driverNames[i], QVariant());
        if (driverNames[i] == current) {
            selected = i;
        }
    }
    ui.zavoDriverMenu->setCurrentIndex(selected);
    --updating;
}

void ZavoServerWindow::on_zavoDriverMenu_currentIndexChanged(int index) {
    if (updating != 0) {
        return;
    }
    if (server != nullptr && server->attachedClientCount() > 0) {
        showWarning(this, tr("ZAVO Server Error"),
                    tr("Can't change the ZAVO Driver while ZAVO clients are active. "
                       "Close all applications using the ZAVO Client first."));
    } else if (server != nullptr) {
        const QByteArray name = ui.zavoDriverMenu->itemText(index).toUtf8();
        // Checks the count again: a client may have attached since the test above.
        if (!server->setDriverName(name.constData())) {
            showWarning(this, tr("ZAVO Server Error"),
                        tr("Sorry, an unknown error occured when attempting to "
                           "change the ZAVO Driver."));
        }
    }
    // Shows the server's driver again: the new one, or the old one after a refusal.
    fillDriverMenu();
}

void ZavoServerWindow::refreshClientTable() {
    if (updating != 0) {
        return;
    }
    clientCount = server != nullptr ? server->attachedClientCount() : 0;
    QTableWidget* table = ui.clients;
    table->clear();
    table->setSortingEnabled(false);
    if (clientCount > 0) {
        table->setRowCount(clientCount);
        table->setColumnCount(2);
        table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Started")});
        const std::vector<zavo::ClientSummary> clients = server->clientSummaries();
        for (int i = 0; i < clientCount && i < static_cast<int>(clients.size()); ++i) {
            const zavo::ClientSummary& client = clients[static_cast<size_t>(i)];
            table->setItem(i, 0,
                           fixedItem(QString::fromUtf16(client.name.data(),
                                                        static_cast<qsizetype>(client.name.size()))));
            table->setItem(i, 1,
                           fixedItem(client.started ? QStringLiteral("Started")
                                                    : QStringLiteral("Stopped")));
        }
    } else {
        table->setRowCount(1);
        table->setColumnCount(1);
        table->setHorizontalHeaderLabels({QStringLiteral("Clients")});
        table->setItem(0, 0, fixedItem(tr("No active client")));
    }
    table->update();
}

void ZavoServerWindow::timerEvent(QTimerEvent*) {
    if (server == nullptr) {
        return;
    }
    if (server->attachedClientCount() != clientCount) {
        refreshClientTable();
    }
    if (!pendingDriverName.isEmpty() &&
        server->setDriverName(pendingDriverName.toUtf8().constData())) {
        pendingDriverName.clear();
    }
    // The server closes its driver when the last client has left; that ends the program. A
    // driver reset closes it too, but the clients told about it are coming back.
    if (driverClosedForGood()) {
        close();
        return;
    }
    if (++tickCount > kTicksPerRebuild) {
        tickCount = 0;
        refreshClientTable();
    }
}

bool ZavoServerWindow::driverClosedForGood() {
    // `driverClosed` is read on both sides of the other test: a reset marks its clients
    // awaited before it closes the driver, and an Attach opens the driver before its slot
    // stops being awaited, so either change between the reads shows as an open driver.
    return server->driverClosedForGood();
}

void ZavoServerWindow::closeForTermination() {
    terminationRequested = true;
    close();
}

void ZavoServerWindow::closeEvent(QCloseEvent* e) {
    if (server == nullptr || terminationRequested || server->mayEnd()) {
        writeSettings();
        e->accept();
        return;
    }
    showWarning(this, tr("ZAVO Server"),
                tr("Can't close ZAVO Server as some applications use the ZAVO "
                   "Client device."));
    e->ignore();
}

void ZavoServerWindow::on_resetTime_clicked() {}
