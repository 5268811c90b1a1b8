// zavo-registry's `use`, which writes the settings file without Qt, read back by the settings
// store the window and start-up read it with.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/ui/window_fixture.h"
#include "ui/app_settings.h"

namespace zavo {
namespace {

class DriverChoiceTest : public test::UiFixture {
protected:
    // Runs `zavo-registry use NAME` with this fixture's settings directory as the user's.
    int use(const std::string& name) {
        const char* saved = getenv("XDG_CONFIG_HOME");
        const std::string previous = saved != nullptr ? saved : "";
        setenv("XDG_CONFIG_HOME", settingsDir_.c_str(), 1);
        auto child = test::ChildProcess::start(ZAVO_REGISTRY_TOOL, {"use", name});
        setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
        if (child == nullptr || !child->wait(20000)) return -1;
        EXPECT_TRUE(child->errorOutput().empty()) << child->errorOutput();
        return child->exitCode();
    }
};

// Names with every character the settings format treats specially come back unchanged.
TEST_F(DriverChoiceTest, TheSettingsStoreReadsBackWhatUseWrote) {
    const std::vector<std::string> names = {"ZAVO Simulator", "a,b",    "x;y",       "@at",
                                            " lead",          "trail ", "q\"uote",   "back\\slash",
                                            "eq=ual",         "tab\tx", "#hash",     "[br]",
                                            "Cr\xc3\xa8me",   "\\x41",  "\"quoted\""};
    installDrivers(names);
    for (const std::string& name : names) {
        ASSERT_EQ(use(name), 0) << name;
        std::unique_ptr<QSettings> settings = openAppSettings();
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->value(QLatin1String(kDriverNameKey)).toString().toStdString(), name);
    }
}

// The rest of what the store holds survives, typed values included, and the store's own next
// write does not undo the choice.
TEST_F(DriverChoiceTest, WhatElseTheStoreHoldsStaysAsItWas) {
    installDrivers({"First", "Second, with a comma"});
    const QByteArray geometry("\x01\x02\x00\xff=;,\n", 8);
    {
        std::unique_ptr<QSettings> settings = openAppSettings();
        settings->setValue(QLatin1String(kGeometryKey), geometry);
        settings->setValue(QLatin1String(kDriverNameKey), QStringLiteral("First"));
        settings->setValue(QStringLiteral("driver/other"), QStringLiteral("kept, too"));
        settings->setValue(QStringLiteral("zz/list"),
                           QStringList{QStringLiteral("a"), QStringLiteral("b")});
    }
    ASSERT_EQ(use("Second, with a comma"), 0);
    {
        std::unique_ptr<QSettings> settings = openAppSettings();
        EXPECT_EQ(settings->value(QLatin1String(kDriverNameKey)).toString(),
                  QStringLiteral("Second, with a comma"));
        EXPECT_EQ(settings->value(QLatin1String(kGeometryKey)).toByteArray(), geometry);
        EXPECT_EQ(settings->value(QStringLiteral("driver/other")).toString(),
                  QStringLiteral("kept, too"));
        EXPECT_EQ(settings->value(QStringLiteral("zz/list")).toStringList(),
                  (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        settings->setValue(QStringLiteral("zz/more"), 1);
    }
    EXPECT_EQ(openAppSettings()->value(QLatin1String(kDriverNameKey)).toString(),
              QStringLiteral("Second, with a comma"));
    ASSERT_EQ(use("First"), 0);
    EXPECT_EQ(openAppSettings()->value(QLatin1String(kDriverNameKey)).toString(),
              QStringLiteral("First"));
}

}  // namespace
}  // namespace zavo
