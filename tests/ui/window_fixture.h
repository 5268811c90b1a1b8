#pragma once
// A real ZavoServer in its own object namespace, a scratch registry root with drivers
// registered by name, a scratch settings store, and a recorder that answers every message
// box the code under test opens.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/shared_region.h"
#include "server/zavo_server.h"
#include "tests/support/server_scene.h"
#include "ui/app_settings.h"
#include "ui/window_log.h"
#include "ui/zavo_server_window.h"

namespace zavo::test {

struct SeenBox {
    QString title;
    QString text;
    QWidget* parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool hasDefaultButton = false;
};

// Polls for visible message boxes while the code under test runs its own modal loop, records
// each one and clicks its OK button.
class BoxAnswerer {
public:
    BoxAnswerer() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start();
    }
    const std::vector<SeenBox>& seen() const { return seen_; }
    void forget() { seen_.clear(); }

private:
    void answer() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) {
                continue;
            }
            seen_.push_back({box->windowTitle(), box->text(), box->parentWidget(), box->icon(),
                             box->standardButtons(), box->defaultButton() != nullptr});
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                ok->click();
            } else {
                box->reject();
            }
        }
    }

    QTimer timer_;
    std::vector<SeenBox> seen_;
};

// Runs the event loop until `done` holds or `timeoutMs` pass; the result of `done`.
template <class Predicate>
bool processEventsUntil(Predicate done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

inline void processEventsFor(int ms) {
    processEventsUntil([] { return false; }, ms);
}

class UiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        settingsDir_ = scene_.root() / "settings";
        std::filesystem::create_directories(settingsDir_);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                           QString::fromStdString(settingsDir_.string()));
    }

    // The scene goes with the fixture, after the window and the server.
    void TearDown() override {
        setTheWindow(nullptr);
        window_.reset();
        server_.reset();
    }

    // Registers drivers under keys that enumerate in the order given; each is the bundled
    // simulator under a class of its own.
    void installDrivers(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            char key[16];
            std::snprintf(key, sizeof key, "key%03d", installed_);
            char classId[48];
            std::snprintf(classId, sizeof classId, "{00000000-0000-0000-0000-%012d}", installed_);
            ++installed_;
            scene_.registerDriver(key, classId, simulatorLibrary(), name);
        }
    }

    static std::unique_ptr<QSettings> openSettings() {
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                           QString::fromLatin1(kSettingsOrganization),
                                           QString::fromLatin1(kSettingsApplication));
    }
    static void storeDriverName(const QString& name) {
        openSettings()->setValue(QLatin1String(kDriverNameKey), name);
    }
    static QVariant storedValue(const char* key) {
        return openSettings()->value(QLatin1String(key));
    }

    void startServer(const char* driverName) {
        server_ = std::make_unique<ZavoServer>(driverName, 0);
    }
    ZavoServer& server() { return *server_; }
    void stopServer() { server_.reset(); }
    // The server opens its chosen driver, or closes it again, as its request loop does when
    // the first client comes and the last one goes: on a thread other than the window's (the
    // loop itself is held meanwhile).
    void openDriver() {
        const auto pause = server_->pauseRequestLoop();
        bool opened = false;
        std::thread([&] { opened = server_->driver().openDriver(); }).join();
        ASSERT_TRUE(opened);
    }
    void closeDriver() {
        const auto pause = server_->pauseRequestLoop();
        std::thread([&] { server_->driver().closeDriver(); }).join();
    }

    ZavoServerWindow& openWindow() {
        window_ = std::make_unique<ZavoServerWindow>(server_.get(), nullptr, Qt::WindowFlags());
        return *window_;
    }
    ZavoServerWindow& window() { return *window_; }
    void closeWindowForGood() {
        setTheWindow(nullptr);
        window_.reset();
    }

    template <class T>
    T* child(const char* name) {
        return window_->findChild<T*>(QLatin1String(name));
    }

    // Claims a slot the way a client would, as far as the window can see it.
    void occupySlot(int index, const std::u16string& name, bool started) {
        ClientSlot& slot = server_->region()->slots[index];
        std::fill(std::begin(slot.clientName), std::end(slot.clientName), u'\0');
        std::copy(name.begin(), name.end(), slot.clientName);
        sharedStore(slot.keepAlive, 0);
        sharedStore(slot.started, started ? 1 : 0);
        sharedStore(slot.inUse, 1);
    }
    void releaseSlot(int index) { sharedStore(server_->region()->slots[index].inUse, 0); }

    std::filesystem::path settingsFile() const {
        return settingsDir_ / kSettingsOrganization / (std::string(kSettingsApplication) + ".ini");
    }

    // Its root is the registry root and holds the settings store and the library file too.
    ServerScene scene_{"ui-test"};
    BoxAnswerer boxes_;
    std::filesystem::path settingsDir_;
    int installed_ = 0;
    std::unique_ptr<ZavoServer> server_;
    std::unique_ptr<ZavoServerWindow> window_;
};

}  // namespace zavo::test
