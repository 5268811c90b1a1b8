/*
 * Tests the registry layer against one temporary root at a time. The root list is rebuilt from the
 * environment on each call. Key paths are normalised and may not leave the root. Subkeys are
 * listed in a case-folded order within a name-size limit, and values are read into a caller's
 * buffer with one trailing newline removed. The write functions return 0 or an errno code.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_registry.h"

namespace zavo {
namespace {

using test::TempRegistry;

// Which roots are read, first to last, for each setting of the variables; looked up again on
// every call. Unset variables are given as nullptr.
TEST(RegistryRoot, FollowsTheEnvironmentOnEveryCall) {
    // The root used for the machine whenever ZAVO_SYSTEM_REGISTRY_ROOT is unset or empty, as the
    // table's rows expect.
    const std::string machine = defaultSystemRegistryRoot();
    struct Case {
        const char* replacing;
        const char* system;
        const char* config;
        const char* home;
        std::vector<std::string> roots;
    };
    // The rows show these rules. Empty strings count as unset, and a relative XDG_CONFIG_HOME
    // falls back to HOME/.config. Without HOME or XDG_CONFIG_HOME only the machine root is read,
    // and a non-empty ZAVO_REGISTRY_ROOT replaces every other root.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "/home/u", {"/home/u/.config/zavo/registry", machine}},
        {"", "", "", "/home/u", {"/home/u/.config/zavo/registry", machine}},
        {nullptr, nullptr, "/cfg", "/home/u", {"/cfg/zavo/registry", machine}},
        {nullptr, nullptr, "relative", "/home/u", {"/home/u/.config/zavo/registry", machine}},
        {nullptr, "/opt/reg", "/cfg", nullptr, {"/cfg/zavo/registry", "/opt/reg"}},
        {nullptr, nullptr, nullptr, nullptr, {machine}},
        {"/tmp/somewhere", "/opt/reg", "/cfg", "/home/u", {"/tmp/somewhere"}},
    };
    // Same order as each row's fields, so values[i] belongs to names[i].
    const char* names[] = {"ZAVO_REGISTRY_ROOT", "ZAVO_SYSTEM_REGISTRY_ROOT", "XDG_CONFIG_HOME",
                           "HOME"};
    // Only variables set before the test are saved. Unsetting all four first means the ones that
    // were unset stay unset afterwards.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : names)
        if (const char* value = getenv(name)) saved.emplace_back(name, value);
    for (const Case& c : cases) {
        const char* values[] = {c.replacing, c.system, c.config, c.home};
        for (size_t i = 0; i < 4; ++i) {
            if (values[i] != nullptr)
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        // The message shows the config and home of the failing row, "-" for unset.
        EXPECT_EQ(registryRoots(), c.roots)
            << (c.config ? c.config : "-") << " " << (c.home ? c.home : "-");
    }
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

// open("") is the root itself. Repeated and trailing slashes are dropped from keyPath. A ".." is
// refused even where it would resolve to an existing key inside the root, as "software/zavo/.."
// would.
TEST(RegistryKey, OpensOnlyExistingDirectoriesInsideTheRoot) {
    TempRegistry registry;
    registry.makeKey("software/zavo/Device");
    registry.writeFile("software", "value", "text");

    RegistryKey key;
    EXPECT_TRUE(key.open(""));
    EXPECT_EQ(key.directory(), registry.root());
    EXPECT_TRUE(key.open("software//zavo/"));
    EXPECT_EQ(key.keyPath(), "software/zavo");
    RegistryKey device;
    EXPECT_TRUE(device.open(key, "Device"));
    EXPECT_EQ(device.directory(), registry.path("software/zavo/Device"));

    EXPECT_FALSE(key.open("software/missing"));
    EXPECT_FALSE(key.isOpen());
    EXPECT_FALSE(key.open("software/value")) << "a value is not a key";
    EXPECT_FALSE(key.open("software/zavo/.."));
    EXPECT_FALSE(key.open("../tmp"));
    EXPECT_FALSE(device.open(RegistryKey(), "Device")) << "parent not open";
}

// "_under" sorts after "Zulu" and "9lives" first. That is the order of names compared with letters
// folded to upper case: '_' is 0x5F, after 'Z' at 0x5A, and digits come before letters. A value
// file never shows up as a subkey.
TEST(RegistryKey, EnumeratesSubkeysCaseInsensitivelyAndSkipsLongNames) {
    TempRegistry registry;
    for (const char* name : {"beta", "Alpha", "GAMMA", "alpha2", "_under", "9lives", "Zulu"})
        registry.makeKey(std::string("keys/") + name);
    registry.writeFile("keys", "aValueNotAKey", "x");
    // The size passed to subkeyNames counts the terminator: 127 characters need 128 bytes.
    registry.makeKey("keys/" + std::string(127, 'n'));  // needs 128 bytes: fits
    registry.makeKey("keys/" + std::string(128, 'o'));  // needs 129 bytes: left out

    RegistryKey key;
    ASSERT_TRUE(key.open("keys"));
    std::vector<std::string> expected = {
        "9lives", "Alpha", "alpha2", "beta", "GAMMA", std::string(127, 'n'), "Zulu", "_under"};
    EXPECT_EQ(key.subkeyNames(128), expected);
    // With room for 129 bytes the 128-character name is listed as well.
    EXPECT_EQ(key.subkeyNames(129).size(), expected.size() + 1);
    EXPECT_TRUE(RegistryKey().subkeyNames(128).empty());
}

// readValue removes exactly one trailing '\n', which does not count against the buffer.
// "1234567\n" fits 8 bytes, while "12345678" needs 9 and is refused whole, not truncated. A '\r'
// and a second newline stay.
TEST(RegistryKey, ReadsValuesWithinTheirBuffer) {
    TempRegistry registry;
    registry.makeKey("k/sub");
    struct Case {
        const char* file;
        std::string content;
        size_t size;
        bool readable;
        std::string value;
    };
    const Case cases[] = {
        {"plain", "text", 8, true, "text"},
        {"newline", "text\n", 8, true, "text"},
        {"twoNewlines", "text\n\n", 8, true, "text\n"},
        {"crlf", "text\r\n", 8, true, "text\r"},
        {"empty", "", 8, true, ""},
        {"exactFit", "1234567", 8, true, "1234567"},
        {"exactFitNewline", "1234567\n", 8, true, "1234567"},
        {"oneTooLong", "12345678", 8, false, ""},
        {"oneTooLongNewline", "12345678\n", 8, false, ""},
        {"long", std::string(5000, 'x'), 256, false, ""},
        {"@", "/opt/driver.so\n", 512, true, "/opt/driver.so"},
    };
    for (const Case& c : cases) registry.writeFile("k", c.file, c.content);

    RegistryKey key;
    ASSERT_TRUE(key.open("k"));
    for (const Case& c : cases) {
        // 5001 bytes hold the 5000-byte row, so only c.size limits each read.
        char buffer[5001];
        // The "@" row is read by a null name, which selects the key's default value.
        bool read = std::string(c.file) == "@" ? key.readValue(nullptr, buffer, c.size)
                                               : key.readValue(c.file, buffer, c.size);
        EXPECT_EQ(read, c.readable) << c.file;
        if (read) {
            EXPECT_EQ(std::string(buffer), c.value) << c.file;
        }
    }
    char buffer[16];
    EXPECT_FALSE(key.readValue("missing", buffer, sizeof buffer));
    EXPECT_FALSE(key.readValue("sub", buffer, sizeof buffer)) << "a key is not a value";
    // A value name containing a slash is refused, even though "../k/plain" would reach an existing
    // file.
    EXPECT_FALSE(key.readValue("../k/plain", buffer, sizeof buffer));
    EXPECT_FALSE(RegistryKey().readValue("plain", buffer, sizeof buffer));
}

// createKey, writeValue, removeValue and removeKeyTree return 0 on success and an errno value
// otherwise. Removing the root first shows createKey making it.
TEST(RegistryWrite, CreatesWritesAndRemovesKeys) {
    TempRegistry registry;
    std::filesystem::remove_all(registry.root());
    const std::string& root = registry.root();

    ASSERT_EQ(createKey(root, "software/zavo/Device"), 0) << "creates the root too";
    EXPECT_EQ(createKey(root, "software/zavo/Device"), 0) << "an existing key is fine";
    ASSERT_EQ(writeValue(root, "software/zavo/Device", "description", "My device"), 0);
    ASSERT_EQ(writeValue(root, "software/zavo/Device", nullptr, "default"), 0);
    ASSERT_EQ(writeValue(root, "software/zavo/Device", "description", "Renamed"), 0);

    RegistryKey key;
    ASSERT_TRUE(key.open("software/zavo/Device"));
    char buffer[64];
    ASSERT_TRUE(key.readValue("description", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "Renamed");
    ASSERT_TRUE(key.readValue(nullptr, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "default");
    struct stat status {};
    ASSERT_EQ(stat(registry.path("software/zavo/Device/description").c_str(), &status), 0);
    // The mask drops file-type bits, leaving the permission bits to compare.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    std::vector<std::string> files;
    for (const auto& file : std::filesystem::directory_iterator(key.directory()))
        files.push_back(file.path().filename().string());
    std::sort(files.begin(), files.end());
    // Sorted, because directory_iterator gives no order.
    EXPECT_EQ(files, (std::vector<std::string>{"@", "description"})) << "no temporary left";

    // writeValue does not create its key: a missing key gives ENOENT.
    EXPECT_EQ(writeValue(root, "software/zavo/Missing", "x", "y"), ENOENT);
    EXPECT_EQ(writeValue(root, "software/zavo/Device", "a/b", "y"), EINVAL);
    EXPECT_EQ(createKey(root, "software/../escape"), EINVAL);
    EXPECT_EQ(createKey("", "software"), EINVAL) << "no root, no write";

    EXPECT_EQ(removeValue(root, "software/zavo/Device", "description"), 0);
    EXPECT_FALSE(key.readValue("description", buffer, sizeof buffer));
    EXPECT_EQ(removeValue(root, "software/zavo/Device", "description"), ENOENT);
    EXPECT_EQ(removeValue(root, "software/zavo", "Device"), EISDIR) << "a key is not a value";
    EXPECT_TRUE(key.open("software/zavo/Device"));

    // The whole subtree goes, while its parent "software" stays.
    EXPECT_EQ(removeKeyTree(root, "software/zavo"), 0);
    EXPECT_FALSE(key.open("software/zavo/Device"));
    EXPECT_TRUE(key.open("software"));
    EXPECT_EQ(removeKeyTree(root, "software/zavo"), ENOENT);
    EXPECT_EQ(removeKeyTree(root, ""), EINVAL) << "the root stays";
    EXPECT_EQ(removeKeyTree(root, ".."), EINVAL);
}

// Only A–Z change; digits, punctuation and the two high bytes at the end stay as they are.
TEST(RegistryNames, LowerCasesOnlyAsciiLetters) {
    std::string text = "{ABCDEF-Zz09}\xC4\xE4";
    asciiLowerCase(text.data());
    EXPECT_EQ(text, "{abcdef-zz09}\xC4\xE4");
}

}  // namespace
}  // namespace zavo
