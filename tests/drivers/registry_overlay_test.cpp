// The user's registry root laid over the system's, as the server, the catalogue and the
// plug-ins' Settings see it, on real directories.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drivers/class_id.h"
#include "drivers/driver_list.h"
#include "platform/registry.h"
#include "plugins/common/driver_settings.h"
#include "temp_registry.h"

namespace zavo {
namespace {

using test::TempRoots;

// Every case places its value under this key; place() names the value file "value".
constexpr const char* kKey = "software/zavo/Device";
// Markers for a root's part in a case besides a value's text.
constexpr const char* kKeyOnly = "<key without the value>";
// place() compares against these texts, so a row can give a root the bare key, or a directory
// where the value file would be, instead of a value.
constexpr const char* kDirectory = "<a directory under the value's name>";

// A missing optional leaves the root untouched, so the key is absent there. Plain text is written
// with a trailing newline, which readValue strips, as registry_test shows for "text\n".
void place(const TempRoots::Root& root, const std::optional<std::string>& what) {
    if (!what) return;
    if (*what == kKeyOnly)
        root.makeKey(kKey);
    else if (*what == kDirectory)
        root.makeKey(std::string(kKey) + "/value");
    else
        root.writeFile(kKey, "value", *what + "\n");
}

// Each row builds the user root, the system root and, when set, a replacing root, then opens kKey
// and reads "value". For "a broken user value hides the system's", the user's "value" is a
// directory: the read fails and the system's "system" is never reached. The first root that has
// the name decides, even when its entry cannot be read.
TEST(RegistryOverlay, EachValueComesFromTheFirstRootThatHasIt) {
    struct Case {
        const char* what;
        std::optional<std::string> user;
        std::optional<std::string> system;
        // nullopt leaves the variable alone. An empty string sets the variable to a root that
        // exists but has no key, so open fails although user and system both hold the key.
        std::optional<std::string> replacing;  // $ZAVO_REGISTRY_ROOT's content, when set
        bool keyExists;
        // nullopt means readValue must return false.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"only the system has it", std::nullopt, "system", std::nullopt, true, "system"},
        {"only the user has it", "user", std::nullopt, std::nullopt, true, "user"},
        {"the user's overrides the system's", "user", "system", std::nullopt, true, "user"},
        {"the user's key without it", kKeyOnly, "system", std::nullopt, true, "system"},
        {"the system's key without it", "user", kKeyOnly, std::nullopt, true, "user"},
        {"neither has the key", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
        {"a broken user value hides the system's", kDirectory, "system", std::nullopt, true,
         std::nullopt},
        {"the replacing root alone counts", "user", "system", "replacing", true, "replacing"},
        {"the replacing root hides both", "user", "system", kKeyOnly, true, std::nullopt},
        {"without its key, nothing", "user", "system", std::string(), false, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh set of roots per row keeps one row's files out of the next. The rows that set
        // ZAVO_REGISTRY_ROOT come last in the table, so no earlier row runs with it set.
        TempRoots roots;
        place(roots.user(), c.user);
        place(roots.system(), c.system);
        // makeKey("") creates the replacing root's own directory. This lets an empty-string row
        // have a root that exists but lacks kKey.
        TempRoots::Root replacing(roots.base() + "/replacing");
        if (c.replacing) {
            replacing.makeKey("");
            place(replacing, c.replacing->empty() ? std::nullopt : c.replacing);
            setenv("ZAVO_REGISTRY_ROOT", replacing.root().c_str(), 1);
        }
        RegistryKey key;
        // ASSERT stops the test on a wrong open rather than reading through a key in the wrong
        // state; c.what names the row.
        ASSERT_EQ(key.open(kKey), c.keyExists) << c.what;
        // The buffer is compared only when the read succeeded, so its prefilled text never reaches
        // an expectation.
        char value[64] = "untouched";
        const bool read = key.readValue("value", value, sizeof value);
        EXPECT_EQ(read, c.expected.has_value()) << c.what;
        if (read && c.expected) {
            EXPECT_EQ(value, *c.expected) << c.what;
        }
    }
}

// Subkeys and values present in both roots appear once ("Shared", "both"). Lists are ordered
// without regard to case: "Alpha", "beta", "Shared". directories() gives the user root first, and
// valueDirectory() names the root that supplies each value, or "" for none.
TEST(RegistryOverlay, SubkeysAndValuesAreThoseOfBothRoots) {
    TempRoots roots;
    roots.system().makeKey("keys/beta");
    roots.system().makeKey("keys/Shared");
    roots.system().writeFile("keys", "fromSystem", "s\n");
    roots.system().writeFile("keys", "both", "s\n");
    roots.user().makeKey("keys/Alpha");
    roots.user().makeKey("keys/Shared");
    roots.user().writeFile("keys", "both", "u\n");
    // "@" is the file that holds a key's default value, the one readValue(nullptr) reads.
    roots.user().writeFile("keys", "@", "default\n");

    RegistryKey key;
    ASSERT_TRUE(key.open("keys"));
    // 64 is the byte room a subkey name may need, terminator included; registry_test shows a name
    // needing more is left out.
    EXPECT_EQ(key.subkeyNames(64), (std::vector<std::string>{"Alpha", "beta", "Shared"}));
    EXPECT_EQ(key.valueNames(), (std::vector<std::string>{"@", "both", "fromSystem"}));
    EXPECT_EQ(key.directories(),
              (std::vector<std::string>{roots.user().path("keys"), roots.system().path("keys")}));
    EXPECT_EQ(key.valueDirectory("both"), roots.user().path("keys"));
    EXPECT_EQ(key.valueDirectory("fromSystem"), roots.system().path("keys"));
    EXPECT_EQ(key.valueDirectory("missing"), "");

    RegistryKey shared;
    // A subkey opened through a parent searches the parent's roots, both here.
    ASSERT_TRUE(shared.open(key, "Shared"));
    EXPECT_EQ(shared.directories().size(), 2u) << "a subkey keeps the roots of its parent";
    RegistryKey userOnly;
    // Opening with an explicit root list limits the key to those roots. "beta", which only the
    // system root has, then cannot be opened through it.
    ASSERT_TRUE(userOnly.open({roots.user().root()}, "keys"));
    EXPECT_EQ(userOnly.subkeyNames(64), (std::vector<std::string>{"Alpha", "Shared"}));
    EXPECT_FALSE(userOnly.open(userOnly, "beta")) << "only the roots it was opened in";
}

// The catalogue's rules are those of one root; the overlay only decides where each value is
// read from.
TEST(RegistryOverlay, TheCatalogueListsTheDriversOfBothRoots) {
    // Drivers from both roots are listed, with "Delta" dropped. The user's InprocServer32 value
    // for its class hides the system's and names a file that does not exist. The order follows the
    // key names compared without case — alpha, Beta, Gamma — not the listed names, under which
    // "Gamma" would come before "My Beta".
    TempRoots roots;
    const std::string classA = "{00000000-0000-0000-0000-0000000000A1}";
    const std::string classB = "{00000000-0000-0000-0000-0000000000B2}";
    const std::string classC = "{00000000-0000-0000-0000-0000000000C3}";
    const std::string classD = "{00000000-0000-0000-0000-0000000000D4}";
    // A driver is a clsid value under software/zavo/<key>; a non-empty library also registers the
    // class's InprocServer32 default value.
    auto addDriver = [](const TempRoots::Root& root, const std::string& key,
                        const std::string& clsid, const std::string& library) {
        root.writeFile("software/zavo/" + key, "clsid", clsid + "\n");
        if (!library.empty())
            root.writeFile("clsid/" + clsid + "/InprocServer32", "@", library + "\n");
    };
    addDriver(roots.system(), "Beta", classB, TEST_DRIVER_PATH);
    addDriver(roots.system(), "alpha", classA, TEST_DRIVER_PATH);
    addDriver(roots.system(), "Delta", classD, TEST_DRIVER_PATH);
    addDriver(roots.user(), "Gamma", classC, TEST_DRIVER_PATH);
    // The user renames Beta and points Delta's class at a library that does not exist.
    roots.user().writeFile("software/zavo/Beta", "description", "My Beta\n");
    roots.user().writeFile("clsid/" + classD + "/InprocServer32", "@", "/nonexistent/lib.so\n");

    DriverList list;
    std::vector<std::string> names;
    for (int32_t i = 0; i < list.count(); ++i) names.push_back(list.entry(i)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "My Beta", "Gamma"}));
}

// Settings merge value by value across both roots, with names compared without case. BufferSize
// resolves to the user's 128 over the system's 512; inputs comes from the system, outputs from the
// user. all() holds 3 entries, because "BufferSize" and "buffersize" count once.
TEST(RegistryOverlay, PluginSettingsAreOverriddenValueByValue) {
    TempRoots roots;
    ZavoClassId id{};
    const std::string shared = "{00000000-0000-0000-0000-00000000005E}";
    ASSERT_TRUE(parseClassId(shared.c_str(), &id));
    const std::string settingsKey = "clsid/" + shared + "/Settings";
    roots.system().writeFile(settingsKey, "BufferSize", "512\n");
    roots.system().writeFile(settingsKey, "inputs", "2\n");
    // Names match in any case, and the user's value wins whatever case either is written in.
    roots.user().writeFile(settingsKey, "buffersize", "128\n");
    roots.user().writeFile(settingsKey, "Outputs", "4\n");

    ZavoClassId other{};
    ASSERT_TRUE(parseClassId("{00000000-0000-0000-0000-0000000000FF}", &other));
    auto settings = plugin::settingsForClass(id, other);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->integer("BufferSize", 0, 1 << 20), 128);
    EXPECT_EQ(settings->integer("inputs", 0, 64), 2);
    EXPECT_EQ(settings->integer("outputs", 0, 64), 4);
    EXPECT_EQ(settings->all().size(), 3u);
    // directory() is the user's Settings directory while the user root has that key.
    EXPECT_EQ(settings->directory(), roots.user().path(settingsKey));

    // A class that only the system registered keeps its own files there.
    std::filesystem::remove_all(roots.user().path("clsid"));
    settings = plugin::settingsForClass(id, other);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->integer("buffersize", 0, 1 << 20), 512);
    EXPECT_EQ(settings->directory(), roots.system().path(settingsKey));
    EXPECT_FALSE(plugin::settingsForClass(other, id).has_value()) << "not registered anywhere";
}

}  // namespace
}  // namespace zavo
