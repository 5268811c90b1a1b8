// The stored driver choice as the headless program reads it: what QSettings writes for a
// string, files that must not be read, and the default when nothing is stored. That the
// reader agrees with QSettings itself is checked in tests/ui (it needs Qt).

#include "server/driver_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zavo {
namespace {

// Each text goes straight to storedDriverNameIn with no file involved, and a nullopt result means
// no usable string is stored.
TEST(StoredDriverName, IsReadFromTheTextAsQSettingsWouldReadIt) {
    struct Case {
        const char* title;
        std::string text;
        std::optional<std::string> expected;
    };
    // A value with an unquoted comma reads as a list and a leading @ as another type, so both give
    // nullopt. Doubling the @ and quoting are how a plain string keeps them. A \x escape comes out
    // as UTF-8, so the one escape in "hex escape above ASCII" becomes two bytes each. A header
    // that fails to parse leaves the earlier section in force.
    const std::vector<Case> cases = {
        {"plain", "[driver]\ndriverName=ZAVO Simulator\n", "ZAVO Simulator"},
        {"CRLF, blanks around", "[driver]\r\n  driverName = ZAVO Simulator  \r\n", "ZAVO Simulator"},
        {"among other groups", "[mainwindow]\ngeometry=@ByteArray(x)\n[driver]\ndriverName=A\n"
                               "[other]\ndriverName=B\n", "A"},
        {"escaped section name", "[%64river]\ndriverName=Percent\n", "Percent"},
        {"top level is not the group", "[General]\ndriver\\driverName=Top\n", std::nullopt},
        {"no section", "driver/driverName=Bare\n", std::nullopt},
        {"blanks around the section's name", "[ driver ]\ndriverName=X\n", "X"},
        {"quoted, with separators", "[driver]\ndriverName=\"Card, Inc; =1\"\n", "Card, Inc; =1"},
        {"quoted blanks kept", "[driver]\ndriverName=\" padded \"\n", " padded "},
        {"escapes", "[driver]\ndriverName=a\\\"b\\\\c\\td\n", "a\"b\\c\td"},
        {"hex escape", "[driver]\ndriverName=x\\x1y\n", "x\x01y"},
        {"UTF-8 as is", "[driver]\ndriverName=Cr\xc3\xa8me\n", "Cr\xc3\xa8me"},
        {"hex escape above ASCII", "[driver]\ndriverName=\\xe8t\\xe9\n", "\xc3\xa8t\xc3\xa9"},
        {"a string's own @", "[driver]\ndriverName=@@home\n", "@home"},
        {"comment after the value", "[driver]\ndriverName=Card ; old one\n", "Card"},
        {"the last one counts", "[driver]\ndriverName=First\ndriverName=Second\n", "Second"},
        {"malformed lines passed over",
         "garbage\n[broken\n=\n[driver]\nno equals\ndriverName=Kept\n\x01\x02\n", "Kept"},
        {"a broken header keeps the section", "[driver]\n[nope\ndriverName=Still\n", "Still"},
        {"missing", "[driver]\nother=1\n", std::nullopt},
        {"wrong group", "[drivers]\ndriverName=X\n", std::nullopt},
        {"empty", "[driver]\ndriverName=\n", std::nullopt},
        {"a list, not a string", "[driver]\ndriverName=a, b\n", std::nullopt},
        {"another type", "[driver]\ndriverName=@Invalid()\n", std::nullopt},
        {"no text", "", std::nullopt},
        {"no line end at the end", "[driver]\ndriverName=Last", "Last"},
    };
    // EXPECT rather than ASSERT, so one failing case does not hide the cases after it.
    for (const Case& c : cases) {
        // The title is attached to any failure inside this iteration, since the table rows carry
        // no line of their own.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(storedDriverNameIn(c.text), c.expected);
    }
}

// Gives each test its own fresh directory, so paths such as settings.ini never collide between
// tests or runs.
class StoredDriverFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the buffer must be writable and afterwards
        // holds the created name.
        std::string pattern = std::filesystem::temp_directory_path() / "zavo-choice-XXXXXX";
        // A failure here stops the test before its body runs with an empty dir_.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, error);
    }
    std::filesystem::path dir_;
};

// Nothing but a regular file of a settings file's size is read, and never by a blocking open.
TEST_F(StoredDriverFile, OnlyASmallRegularFileIsRead) {
    const std::string stored = "[driver]\ndriverName=ZAVO Simulator\n";
    const auto path = dir_ / "settings.ini";
    std::string problem;

    // The same problem string is reused across every call below. Later calls expect it to be
    // replaced, not appended to, and cleared on success.
    EXPECT_EQ(readStoredDriverName(path, problem), std::nullopt);
    EXPECT_EQ(problem, "") << "a missing file is no problem";

    std::ofstream(path) << stored;
    EXPECT_EQ(readStoredDriverName(path, problem), "ZAVO Simulator");
    EXPECT_EQ(problem, "");

    // The valid line still comes first, so only the size check can make this fail. The message
    // must quote the bound as 1048576.
    std::ofstream(path) << stored << std::string(kMaxSettingsFileSize, ';') << "\n";
    EXPECT_EQ(readStoredDriverName(path, problem), std::nullopt);
    EXPECT_NE(problem.find("more than 1048576"), std::string::npos) << problem;

    std::filesystem::remove(path);
    // No writer ever opens this FIFO, so a reader that opened it before checking its type would
    // hang here instead of failing.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(readStoredDriverName(path, problem), std::nullopt);
    EXPECT_EQ(problem, "it is not a regular file");

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(readStoredDriverName(path, problem), std::nullopt);
    EXPECT_EQ(problem, "it is not a regular file");
}

TEST_F(StoredDriverFile, LivesInTheUsersConfigurationDirectory) {
    // The environment is process-wide, so the old value is kept and put back at the end for the
    // tests that follow.
    const char* oldConfig = getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved =
        oldConfig ? std::optional<std::string>(oldConfig) : std::nullopt;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // Under an absolute XDG_CONFIG_HOME, the fixed "Vandrell/ZAVO Server.ini" is joined on
    // directly.
    EXPECT_EQ(settingsFilePath(), (dir_ / "Vandrell" / "ZAVO Server.ini").string());
    // A relative value is ignored, as XDG asks: HOME's .config is used.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    const char* home = getenv("HOME");
    // The expected path can only be built from an absolute HOME, so the check is skipped
    // otherwise.
    if (home != nullptr && home[0] == '/') {
        EXPECT_EQ(settingsFilePath(), std::string(home) + "/.config/Vandrell/ZAVO Server.ini");
    }
    if (saved)
        setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// The keeper setting: the command line wins, then a valid stored value, then auto; a value
// that is none, or a file that can't be read, is passed over with the reason.
TEST_F(StoredDriverFile, TheProcessorKeeperSettingIsChosenInItsOrder) {
    struct Case {
        const char* title;
        std::optional<std::string> text;  // nothing: no file
        std::optional<KeeperMode> given;
        KeeperMode mode;
        bool fromFile;
        const char* problem;  // a part of it; empty: none
    };
    // A stored value that parses sets both the mode and the source. An empty value, another group
    // or an unknown word falls back to auto from the default, and only the unknown word is
    // reported. A value given on the command line is taken without any problem, even when the file
    // holds a bad value.
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt, KeeperMode::Auto, false, ""},
        {"not set", "[driver]\ndriverName=X\n", std::nullopt, KeeperMode::Auto, false, ""},
        {"off", "[server]\nprocessorKeeper=off\n", std::nullopt, KeeperMode::Off, true, ""},
        {"as QSettings quotes it", "[server]\nprocessorKeeper=\"on\"\n", std::nullopt,
         KeeperMode::On, true, ""},
        {"a boolean", "[server]\nprocessorKeeper=false\n", std::nullopt, KeeperMode::Off, true, ""},
        {"empty", "[server]\nprocessorKeeper=\n", std::nullopt, KeeperMode::Auto, false, ""},
        {"in another group", "[General]\nprocessorKeeper=off\n", std::nullopt, KeeperMode::Auto,
         false, ""},
        {"none of the words", "[server]\nprocessorKeeper=sometimes\n", std::nullopt,
         KeeperMode::Auto, false, "'sometimes', not off, on or auto"},
        {"the command line wins", "[server]\nprocessorKeeper=off\n", KeeperMode::On,
         KeeperMode::On, false, ""},
        {"the command line wins over a bad value", "[server]\nprocessorKeeper=x\n",
         KeeperMode::Off, KeeperMode::Off, false, ""},
    };
    const auto path = dir_ / "settings.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Removed first, so a file written by the previous case cannot leak into a "no file" case.
        std::filesystem::remove(path);
        if (c.text) std::ofstream(path) << *c.text;
        const KeeperChoice choice = chooseProcessorKeeper(path, c.given);
        EXPECT_EQ(choice.mode, c.mode);
        // The expected source follows the same order as the choice: "the command line" when a
        // value is given, the file's path when the value came from it, and "the default"
        // otherwise.
        EXPECT_EQ(choice.source, c.given       ? std::string("the command line")
                                 : c.fromFile ? path.string()
                                              : std::string("the default"));
        // An empty expected problem demands none at all; any other text only has to appear
        // somewhere in the message.
        if (c.problem[0] == 0) {
            EXPECT_EQ(choice.problem, "");
        } else {
            EXPECT_NE(choice.problem.find(c.problem), std::string::npos) << choice.problem;
        }
    }
    // A settings file that is no file: auto, and why.
    std::filesystem::remove(path);
    // A directory in place of the file is unreadable in the same way as in the file test above,
    // and the choice still falls back to auto.
    std::filesystem::create_directory(path);
    const KeeperChoice unreadable = chooseProcessorKeeper(path, std::nullopt);
    EXPECT_EQ(unreadable.mode, KeeperMode::Auto);
    EXPECT_EQ(unreadable.problem, "it is not a regular file");
}

// Per these cases, an empty list gives "", and a name containing quorvex in any case wins, the
// first such one. Otherwise a name containing directx is taken, the later of two here. Failing
// both, the first name is used.
TEST(DefaultDriverName, FollowsTheWindowsPreference) {
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"One", "Two"}, "One"},
        {{"One", "my QUORVEX card", "quorvex two"}, "my QUORVEX card"},
        {{"DirectX a", "One", "directx b"}, "directx b"},
        {{"DirectX a", "Quorvex"}, "Quorvex"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(defaultDriverName(c.names), c.expected);
    }
}

}  // namespace
}  // namespace zavo
