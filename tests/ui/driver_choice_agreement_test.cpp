// The headless program reads the stored driver choice without Qt (server/driver_choice.h).
// Here QSettings itself is the judge: whatever name the window stores comes back the same,
// and hand-edited files read the same in both programs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QSettings>
#include <QString>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/driver_choice.h"

namespace zavo {
namespace {

// Gives each test its own temporary directory, in which every case gets a fresh numbered settings
// file.
class DriverChoiceAgreement : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path() / "zavo-agree-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, which is why it is given the string's own buffer;
        // a failure stops the test here.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(dir_, error);
    }
    // A new file for every case: QSettings keeps what it read of a path in a process-wide
    // cache, which a rewrite within the same instant would not refresh.
    std::string path() const { return (dir_ / ("settings" + std::to_string(round_) + ".ini")).string(); }
    // This must be called before each case writes; round_ starts at 0, so the first case uses
    // settings1.ini.
    void nextFile() { ++round_; }
    std::string text() const {
        std::ifstream in(path());
        // Reads the whole file as bytes; a missing file gives an empty string.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::filesystem::path dir_;
    int round_ = 0;
};

TEST_F(DriverChoiceAgreement, WhatTheWindowStoresIsReadBackUnchanged) {
    const std::vector<std::string> names = {
        "ZAVO Simulator", "Card, Inc.", "a;b", "key=value", " padded ", "quote \" here",
        "back\\slash", "tab\there", "Cr\xc3\xa8me \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac",
        "@at the start", "0x12 \x01 control", "[section]", "#hash", ";semicolon first",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        nextFile();
        {
            // The inner braces destroy QSettings before text() reads, and its destructor writes
            // the file.
            QSettings settings(QString::fromStdString(path()), QSettings::IniFormat);
            // A second entry in the same file, so the name has to be found among other keys and
            // sections.
            settings.setValue(QLatin1String("mainwindow/geometry"), QByteArray("\x01\x02=,;", 5));
            settings.setValue(QLatin1String(kDriverNameKey), QString::fromStdString(name));
        }
        // The reader without Qt must return exactly the string the window stored, byte for byte.
        EXPECT_EQ(storedDriverNameIn(text()), name) << text();
    }
}

TEST_F(DriverChoiceAgreement, HandWrittenFilesReadTheSameInBothPrograms) {
    const std::vector<std::string> texts = {
        "[driver]\ndriverName=Plain\n",
        "[driver]\r\n  driverName = Blanks around  \r\n",
        "[driver]\ndriverName=\"Card, Inc; =1\"\n",
        "[driver]\ndriverName=Card ; comment\n",
        "[driver]\ndriverName=a, b\n",
        "[driver]\ndriverName=x\\x1y\n",
        "[driver]\ndriverName=\\xe8t\n",
        "[driver]\ndriverName=@@home\n",
        "[driver]\ndriverName=@Invalid()\n",
        "[driver]\ndriverName=First\ndriverName=Second\n",
        "garbage\n[broken\n=\n[driver]\nno equals\ndriverName=Kept\n",
        "[General]\ndriver\\driverName=Top\n",
        "[General]\ndriver/driverName=Slash\n",
        "driver/driverName=Bare\n",
        "[driver]\ndriver/driverName=Twice\n",
        "[%64river]\ndriverName=Percent\n",
        "[driver/]\ndriverName=Trailing slash\n",
        "[ driver ]\ndriverName=Blank section\n",
        "[driver]\ndriverName=\n",
        "[driver]\ndriverName=Last",
    };
    for (const std::string& ini : texts) {
        SCOPED_TRACE(ini);
        nextFile();
        // The temporary stream is flushed and closed at the end of this statement, before
        // QSettings opens the path.
        std::ofstream(path()) << ini;
        QSettings settings(QString::fromStdString(path()), QSettings::IniFormat);
        const std::string byQt =
            settings.value(QLatin1String(kDriverNameKey)).toString().toStdString();
        // Qt's answer is the expected value; a missing key reads as an empty string through
        // toString(), so value_or("") makes a missing key and an empty one compare equal.
        EXPECT_EQ(storedDriverNameIn(ini).value_or(""), byQt);
    }
    // The processor keeper's key, read the same way.
    for (const char* ini :
         {"[server]\nprocessorKeeper=auto\n", "[server]\nprocessorKeeper = \"off\" ; old\n",
          "[server]\nprocessorKeeper=on, off\n", "[server]\nprocessorKeeper=@Invalid()\n",
          "[General]\nserver\\processorKeeper=on\n", "[server]\r\nprocessorKeeper=true\r\n"}) {
        SCOPED_TRACE(ini);
        nextFile();
        std::ofstream(path()) << ini;
        QSettings settings(QString::fromStdString(path()), QSettings::IniFormat);
        const std::string byQt =
            settings.value(QLatin1String(kProcessorKeeperKey)).toString().toStdString();
        // The same agreement check, made through the general reader with an explicit key.
        EXPECT_EQ(storedStringIn(ini, kProcessorKeeperKey).value_or(""), byQt);
    }
}

}  // namespace
}  // namespace zavo
