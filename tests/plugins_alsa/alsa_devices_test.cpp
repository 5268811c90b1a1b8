// zavo-alsa-devices: the names and class ids a card's device is registered under, and the
// choice of the server's driver, which it writes into the server's settings file. (Listing
// real cards needs cards; this machine has none, which the program reports.)

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "plugins/alsa/alsa_device_list.h"
#include "plugins/common/driver_settings.h"
#include "tests/support/child_process.h"

namespace zavo::test {
namespace {

using alsa::PcmDevice;

TEST(AlsaDeviceNames, AreStableShortAndDistinct) {
    PcmDevice d;
    d.card = 3;
    d.device = 1;
    d.cardId = "ABCDEFGHIJKLMNOP";  // ALSA's longest card id
    EXPECT_EQ(d.deviceString(false), "hw:CARD=ABCDEFGHIJKLMNOP,DEV=1");
    EXPECT_EQ(d.deviceString(true), "plughw:CARD=ABCDEFGHIJKLMNOP,DEV=1");
    EXPECT_EQ(d.driverName(), "ALSA ABCDEFGHIJKLMNOP 1");

    PcmDevice same = d;
    same.card = 5;  // renumbered after a reboot: the same device
    EXPECT_EQ(formatClassId(same.classId(false)), formatClassId(d.classId(false)));
    PcmDevice other = d;
    other.device = 2;
    EXPECT_NE(formatClassId(other.classId(false)), formatClassId(d.classId(false)));
    EXPECT_NE(formatClassId(d.classId(true)), formatClassId(d.classId(false)));
    EXPECT_EQ(formatClassId(d.classId(false)).rfind("{41B7E6C3-5D0A-4F3E-", 0), 0u);
}

// Every registered name must be one the server can load a driver by, and two devices must
// never share one, however long the card id or the device number.
TEST(AlsaDeviceNames, FitTheLoadableLengthAndStayDistinct) {
    struct Case {
        const char* cardId;
        int device;
        const char* expected;  // nullptr: only the length and distinctness are checked
    };
    const Case cases[] = {
        {"PCH", 0, "ALSA PCH 0"},
        {"ABCDEFGHIJKLMNOP", 31, "ALSA ABCDEFGHIJKLMNOP 31"},
        {"ABCDEFGHIJKLMNOP", 2147483647, nullptr},
        {"ABCDEFGHIJKLMNOQ", 2147483647, nullptr},
        {"FocusriteScarlett2i2USBInterface", 0, nullptr},
        {"FocusriteScarlett2i2USBInterfacf", 0, nullptr},
        {"FocusriteScarlett2i2USBInterface", 1, nullptr},
    };
    std::set<std::string> names;
    for (const Case& c : cases) {
        PcmDevice d;
        d.cardId = c.cardId;
        d.device = c.device;
        const std::string name = d.driverName();
        if (c.expected != nullptr) {
            EXPECT_EQ(name, c.expected);
        }
        EXPECT_LE(name.size(), kMaxDriverNameLength) << name;
        EXPECT_EQ(name.substr(name.rfind(' ')), " " + std::to_string(c.device)) << name;
        EXPECT_TRUE(names.insert(name).second) << "two devices named " << name;
    }
}

class AlsaDevicesProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zavo-alsa-devices-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        const std::filesystem::path key = dir_ + "/registry/software/zavo/ZAVO JACK";
        std::filesystem::create_directories(key);
        std::ofstream(key / "clsid") << "{6E2D9F14-3B8C-4A70-B5E3-1D4A5A4A4143}\n";
        std::ofstream(key / "description") << "ZAVO JACK\n";
        // The class too, as an installation registers it: only a driver the server lists
        // can be chosen.
        const std::filesystem::path server =
            dir_ + "/registry/clsid/{6E2D9F14-3B8C-4A70-B5E3-1D4A5A4A4143}/InprocServer32";
        std::filesystem::create_directories(server);
        std::ofstream(server / "@") << ZAVO_JACK_LIBRARY << "\n";
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(dir_);
    }
    std::unique_ptr<ChildProcess> run(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--root", dir_ + "/registry"});
        auto child = ChildProcess::start(ZAVO_ALSA_DEVICES, arguments);
        EXPECT_TRUE(child && child->wait(10000));
        return child;
    }
    std::string settingsFile() const { return dir_ + "/config/Vandrell/ZAVO Server.ini"; }
    std::string settings() const {
        std::ifstream in(settingsFile());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
};

TEST_F(AlsaDevicesProgram, UseWritesTheDriverNameAndKeepsTheRestOfTheSettings) {
    std::filesystem::create_directories(dir_ + "/config/Vandrell");
    std::ofstream(settingsFile()) << "[window]\ngeometry=1\n[driver]\ndriverName=Old\nother=2\n";
    auto chosen = run({"--use", "ZAVO JACK"});
    EXPECT_EQ(chosen->exitCode(), 0) << chosen->errorOutput();
    EXPECT_EQ(settings(), "[window]\ngeometry=1\n[driver]\ndriverName=ZAVO JACK\nother=2\n");

    std::filesystem::remove(settingsFile());
    chosen = run({"--use", "ZAVO JACK"});
    EXPECT_EQ(chosen->exitCode(), 0);
    EXPECT_EQ(settings(), "[driver]\ndriverName=ZAVO JACK\n");
}

TEST_F(AlsaDevicesProgram, WhatCantBeDoneEndsWithOneAndTheReason) {
    auto unknown = run({"--use", "ALSA PCH 0"});
    EXPECT_EQ(unknown->exitCode(), 1);
    EXPECT_NE(unknown->errorOutput().find("no installed driver 'ALSA PCH 0'"), std::string::npos)
        << unknown->errorOutput();
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));

    if (!alsa::listPcmDevices().empty()) GTEST_SKIP() << "this machine has sound cards";
    auto listed = run({});
    EXPECT_EQ(listed->exitCode(), 0);
    EXPECT_EQ(listed->output(), "No sound cards found.\n");
    auto registered = run({"--register"});
    EXPECT_EQ(registered->exitCode(), 1);
    EXPECT_NE(registered->errorOutput().find("no sound cards found"), std::string::npos);
    auto wrong = run({"--bogus"});
    EXPECT_EQ(wrong->exitCode(), 2);
}

}  // namespace
}  // namespace zavo::test
