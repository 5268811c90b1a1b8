// zavo-registry: lists, adds and removes installed drivers in the registry directory, shows
// and changes their Settings, and chooses the server's driver.

#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/class_id.h"
#include "drivers/driver_list.h"
#include "drivers/setting_description.h"
#include "platform/instance_lock.h"
#include "platform/plugin_loader.h"
#include "platform/registry.h"
#include "protocol/protocol.h"
#include "tools/common/cli.h"
#include "tools/zavo-registry/driver_choice.h"

namespace {

using zavo::RegistryKey;

// Under each root, the drivers key holds one subkey per driver, whose clsid value names a key
// under the classes key with InprocServer32 and Settings below it.
constexpr const char* kDriversKey = "software/zavo";
constexpr const char* kClassesKey = "clsid";
// The limits under which the catalogue still lists a driver.
constexpr size_t kKeyNameSize = 128;
// These sizes include the terminating NUL, so a name fits only when its size plus one is within
// the limit. kKeyNameSize allows 127 bytes and kServerPathSize allows 511.
constexpr size_t kValueSize = 256;
constexpr size_t kServerPathSize = 512;
constexpr size_t kNameFieldSize = 128;

constexpr int kFailure = zavo::tools::kExitRuntime;
constexpr int kUsage = zavo::tools::kExitUsage;

void fail(const std::string& text) {
    std::fprintf(stderr, "zavo-registry: %s\n", text.c_str());
}

// The registry functions return errno-style codes, with 0 for success.
std::string errorText(int32_t error) {
    return std::strerror(static_cast<int>(error));
}

// The strings are taken by value, so zavo::asciiLowerCase works on copies and the callers' strings
// stay as they were.
bool sameName(std::string a, std::string b) {
    zavo::asciiLowerCase(a.data());
    zavo::asciiLowerCase(b.data());
    return a == b;
}

// The roots a command reads and the one it writes.
struct Roots {
    // The roots are in the order registryRoots gives them, which every lookup through RegistryKey
    // follows.
    std::vector<std::string> read;  // laid over each other, as the server reads them
    std::string target;             // where this command writes
    std::string other;              // the overlay's other root; empty with a replacing root
    bool replaced = false;          // $ZAVO_REGISTRY_ROOT or --root stands for both

    // Which root a directory of the overlay lies in, for people.
    std::string label(const std::string& directory) const {
        // A replacing root is the only root, so there is no user or system side to name.
        if (replaced) return "root";
        const std::string user = zavo::userRegistryRoot();
        // The prefix must end at a path-component boundary: "/x/reg" covers "/x/reg/drv" but not
        // "/x/registry".
        auto below = [&](const std::string& root) {
            return !root.empty() && directory.compare(0, root.size(), root) == 0 &&
                   (directory.size() == root.size() || directory[root.size()] == '/');
        };
        // Any directory outside the user root is labelled "system", including an empty one.
        return below(user) ? "user" : "system";
    }
    std::string targetName() const {
        // With a replacing root, only the path is shown. Otherwise the path is preceded by which
        // root it is.
        return replaced ? target
                        : (target == zavo::systemRegistryRoot() ? "the system root "
                                                                : "the user root ") +
                              target;
    }
};

// Decides the roots; false after saying why.
bool chooseRoots(bool system, Roots* roots) {
    // The read list is set before the target is chosen, so reads always follow the overlay that
    // registryRoots gives.
    roots->read = zavo::registryRoots();
    const std::string replacing = zavo::replacingRegistryRoot();
    // A replacing root wins over --system, and `other` stays empty, which turns off every hint
    // about the other root.
    if (!replacing.empty()) {
        roots->replaced = true;
        roots->target = replacing;
        return true;
    }
    const std::string user = zavo::userRegistryRoot();
    const std::string machine = zavo::systemRegistryRoot();
    // A missing user root stops only writes to it. With --system the command goes on, and `other`
    // is then empty.
    if (user.empty() && !system) {
        fail(
            "there is no per-user registry root: neither XDG_CONFIG_HOME nor HOME is set "
            "(--system writes the system root, --root another one)");
        return false;
    }
    roots->target = system ? machine : user;
    // `other` is the root this command does not write. It is used only for hints about where a key
    // or value lies instead.
    roots->other = system ? user : machine;
    return true;
}

// The subkey of `parent` named `name` in any letter case, as the catalogue would find it.
bool findSubkey(const std::vector<std::string>& roots, const std::string& parent,
                const std::string& name, std::string* found) {
    RegistryKey key;
    // The parent is opened through the given roots. If it exists in none of them, nothing is
    // found.
    if (!key.open(roots, parent.c_str())) return false;
    // The first subkey in subkeyNames order that matches in any letter case wins, so of "Drv" and
    // "DRV" only one is ever chosen.
    for (const std::string& subkey : key.subkeyNames(SIZE_MAX)) {
        if (sameName(subkey, name)) {
            *found = subkey;
            return true;
        }
    }
    return false;
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// "@" is refused because showValues uses that name for a key's default value (a null value name).
// A '/' would reach into a subkey.
bool usableComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name != "@" &&
           name.find('/') == std::string::npos;
}

// A setting's name: a file name that `list` and `show` print on one line as it is.
bool usableSettingName(const std::string& name) {
    return usableComponent(name) && !hasControlCharacter(name);
}

// A missing value, or one too long for kServerPathSize bytes, gives an empty string. A null name
// reads the key's default value.
std::string readValue(const RegistryKey& key, const char* name) {
    char text[kServerPathSize];
    return key.readValue(name, text, sizeof text) ? std::string(text) : std::string();
}

// The name the server lists a driver key under: its description, else the key's name.
std::string listedName(const RegistryKey& driver, const std::string& keyName) {
    char text[kValueSize];
    // The description is cut to kNameFieldSize - 1 bytes, 127, to match the name the catalogue
    // lists.
    return driver.readValue("description", text, sizeof text)
               ? std::string(text).substr(0, kNameFieldSize - 1)
               : keyName;
}

// The driver key that `name` names in the overlay: a key's name in any letter case, else the
// name the server lists. False after saying why.
bool findDriver(const Roots& roots, const std::string& name, std::string* key) {
    // A key name in any letter case is tried first. Only then are listed names compared, exactly
    // and in subkey order.
    if (findSubkey(roots.read, kDriversKey, name, key)) return true;
    RegistryKey drivers;
    if (drivers.open(roots.read, kDriversKey)) {
        for (const std::string& keyName : drivers.subkeyNames(SIZE_MAX)) {
            RegistryKey driver;
            if (driver.open(drivers, keyName.c_str()) && listedName(driver, keyName) == name) {
                *key = keyName;
                return true;
            }
        }
    }
    fail("no driver '" + name + "' is registered (zavo-registry list shows them)");
    return false;
}

// The class key's name for `clsid` as the overlay spells it, so that what one root adds to a
// class lands in the key the other root's values are read from; else the canonical spelling.
std::string classKeyName(const Roots& roots, const std::string& clsid) {
    // An existing class key is found in any letter case across both roots. Failing that, the
    // parsed id is formatted by formatClassId, and an unparsable id is used as written.
    std::string found;
    if (findSubkey(roots.read, kClassesKey, clsid, &found)) return found;
    zavo::ZavoClassId id{};
    return zavo::parseClassId(clsid.c_str(), &id) ? zavo::formatClassId(id) : clsid;
}

// The class key path of driver key `key`, or empty after saying why.
std::string driverClassKey(const Roots& roots, const std::string& key) {
    RegistryKey driver;
    std::string clsid;
    // `clsid` stays empty when the key can't be opened or has no readable clsid value, and both
    // cases give the same message.
    if (driver.open(roots.read, (std::string(kDriversKey) + "/" + key).c_str()))
        clsid = readValue(driver, "clsid");
    if (clsid.empty()) {
        fail("driver key '" + key + "' has no clsid value");
        return std::string();
    }
    return std::string(kClassesKey) + "/" + classKeyName(roots, clsid);
}

// The Settings key path of the driver named `name` (its key in `key`), or empty after saying
// why.
std::string driverSettingsKey(const Roots& roots, const std::string& name, std::string* key) {
    if (!findDriver(roots, name, key)) return {};
    const std::string classPath = driverClassKey(roots, *key);
    // An empty class path is passed on as empty, so the caller needs only one check.
    return classPath.empty() ? std::string() : classPath + "/Settings";
}

// The Settings the driver's library describes (none when it describes none, or can't be
// loaded).
struct DescribedSettings {
    const zavo::SettingDescription* rows = nullptr;
    int32_t count = 0;
};

DescribedSettings describedSettings(const Roots& roots, const std::string& classPath) {
    DescribedSettings described;
    RegistryKey server;
    // The library path is the default value of InprocServer32 in the class key. A missing key or
    // file yields no described Settings.
    if (!server.open(roots.read, (classPath + "/InprocServer32").c_str())) return described;
    const std::string library = readValue(server, nullptr);
    if (library.empty() || !zavo::serverFileExists(library.c_str())) return described;
    // The describe function is looked up by kDescribeSettingsSymbol through pluginSymbol. Without
    // it the driver describes nothing.
    const auto describe = reinterpret_cast<zavo::DescribeSettingsFunction>(
        zavo::pluginSymbol(library.c_str(), zavo::kDescribeSettingsSymbol));
    if (describe == nullptr) return described;
    int32_t count = 0;
    const zavo::SettingDescription* rows = describe(&count);
    // Rows are kept only when the pointer is set and the count is positive. Otherwise count stays
    // 0, which callers read as "describes none".
    if (rows != nullptr && count > 0) {
        described.rows = rows;
        described.count = count;
    }
    return described;
}

void showDescribedSettings(const DescribedSettings& described) {
    if (described.count == 0) {
        std::printf("The driver's library describes no Settings.\n");
        return;
    }
    std::printf("Settings the driver takes (zavo-registry set DRIVER NAME VALUE)\n");
    // Each row gives its name, the values it takes from settingValues, its default and its meaning
    // on an indented second line.
    for (int32_t i = 0; i < described.count; ++i) {
        const zavo::SettingDescription& row = described.rows[i];
        std::printf("  %s: %s (default %s)\n      %s\n", row.name,
                    zavo::settingValues(row).c_str(), row.defaultValue, row.meaning);
    }
}

bool serverRunning() {
    // The server counts as running only when the instance lock probe reports Running.
    return zavo::probeInstanceLock(zavo::kInstanceLockName) == zavo::InstanceState::Running;
}

// A running server reads a driver's values and Settings when it loads the driver.
void noteRunningServer() {
    if (serverRunning())
        std::printf(
            "A ZAVO server is running: it applies this when it next loads the driver "
            "(restart it to apply it now).\n");
}

int listDrivers(const Roots& roots) {
    RegistryKey drivers;
    // When no root has the drivers key, the tool prints the path it looked for in each root and
    // still exits 0, since an empty registry is not an error.
    if (!drivers.open(roots.read, kDriversKey)) {
        std::string where;
        for (const std::string& root : roots.read)
            where += (where.empty() ? "" : " or ") + root + "/" + kDriversKey;
        std::printf("No drivers registered under %s.\n", where.c_str());
        return 0;
    }
    std::printf("%-5s  %-24s  %-32s  %-38s  %-8s  %s\n", "INDEX", "KEY", "NAME", "CLASS ID",
                "STATUS", "LIBRARY");
    int index = 0;
    // Only drivers whose library is present get an index, counting from 0 in the order shown. For
    // keys A (present), B (missing) and C (present), the indexes are 0, - and 1.
    for (const std::string& keyName : drivers.subkeyNames(SIZE_MAX)) {
        RegistryKey key;
        if (!key.open(drivers, keyName.c_str())) continue;
        char text[kValueSize];
        const std::string name = listedName(key, keyName);
        std::string classId = "-";
        std::string library = "-";
        std::string status;
        // A key name over 127 bytes is reported without reading its values, since the catalogue
        // would not list it.
        if (keyName.size() + 1 > kKeyNameSize) {
            status = "key name too long";
        } else if (!key.readValue("clsid", text, sizeof text)) {
            status = "no clsid";
        } else {
            classId = text;
            char path[kServerPathSize];
            // findClassServerPath resolves the class id to its library path. Failure is shown as
            // "unregistered", and a path whose file is gone as "missing".
            if (!zavo::findClassServerPath(text, path, sizeof path)) {
                status = "unregistered";
            } else {
                library = path;
                status = zavo::serverFileExists(path) ? "present" : "missing";
            }
        }
        std::string shownIndex = status == "present" ? std::to_string(index++) : "-";
        std::printf("%-5s  %-24s  %-32s  %-38s  %-8s  %s\n", shownIndex.c_str(), keyName.c_str(),
                    name.c_str(), classId.c_str(), status.c_str(), library.c_str());
    }
    return 0;
}

struct AddOptions {
    std::string key;
    std::string description;
    bool hasDescription = false;
    std::string clsid;
    std::string library;
    std::vector<std::string> settings;
    bool force = false;
};

int addDriver(const Roots& roots, const AddOptions& options) {
    // The key must be one path component of 1 to 127 bytes.
    if (!usableComponent(options.key) || options.key.size() + 1 > kKeyNameSize) {
        fail("unusable key name '" + options.key + "': it must be 1 to " +
             std::to_string(kKeyNameSize - 1) + " bytes without '/' and not '.', '..' or '@'");
        return kFailure;
    }
    zavo::ZavoClassId id{};
    if (!zavo::parseClassId(options.clsid.c_str(), &id)) {
        fail("malformed class id '" + options.clsid +
             "': expected {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx} with hex digits");
        return kFailure;
    }
    // The stored clsid is formatClassId's spelling of the parsed id, whatever letter case was
    // typed.
    const std::string clsid = zavo::formatClassId(id);
    std::error_code error;
    // The library path is made absolute against the current directory, so the server finds it from
    // anywhere. Links in the path are not resolved.
    const std::string library = std::filesystem::absolute(options.library, error).string();
    if (error || !zavo::serverFileExists(library.c_str())) {
        fail("library file not found: " + options.library);
        return kFailure;
    }
    // The absolute path must fit kServerPathSize with its NUL, so at most 511 bytes.
    if (library.size() + 1 > kServerPathSize) {
        fail("library path longer than " + std::to_string(kServerPathSize - 1) + " bytes");
        return kFailure;
    }
    if (options.hasDescription) {
        if (options.description.find('\n') != std::string::npos ||
            options.description.size() + 1 > kValueSize) {
            fail("description must be one line of at most " + std::to_string(kValueSize - 1) +
                 " bytes");
            return kFailure;
        }
    }
    // The server finds a driver by the name it lists (the description, else the key) and
    // compares at most kMaxDriverNameLength bytes: a longer name would be offered but could
    // never be loaded.
    const std::string& listed = options.hasDescription ? options.description : options.key;
    // The limit applies to the name actually listed. A 40-byte key with a 20-byte --description
    // passes, while the same key without one fails.
    if (listed.size() > zavo::kMaxDriverNameLength) {
        fail("driver name '" + listed + "' is " + std::to_string(listed.size()) +
             " bytes long; the server loads drivers only by names of at most " +
             std::to_string(zavo::kMaxDriverNameLength) + " bytes: choose a shorter " +
             (options.hasDescription ? "--description" : "key or give a --description"));
        return kFailure;
    }
    std::vector<std::pair<std::string, std::string>> settings;
    for (const std::string& setting : options.settings) {
        // The name ends at the first '=', so the value may hold more of them: "gain=a=b" gives
        // name "gain" and value "a=b". Without '=', the whole text counts as the name and is
        // refused.
        size_t equals = setting.find('=');
        std::string name = setting.substr(0, equals);
        if (equals == std::string::npos || !usableComponent(name)) {
            fail("setting '" + setting + "' is not name=value");
            return kFailure;
        }
        if (!usableSettingName(name)) {
            fail("unusable setting name: no line break or other control character");
            return kFailure;
        }
        // The search starts at '=' because usableSettingName has already refused a line break in
        // the name.
        if (setting.find('\n', equals) != std::string::npos) {
            fail("a setting's value is one line");
            return kFailure;
        }
        settings.emplace_back(name, setting.substr(equals + 1));
    }

    const std::vector<std::string> target = {roots.target};
    std::string existing;
    // Only the target root is searched, so a key of the same name in the other root is neither
    // refused nor replaced.
    if (findSubkey(target, kDriversKey, options.key, &existing)) {
        if (!options.force) {
            fail("driver key '" + existing + "' exists already (--force replaces it)");
            return kFailure;
        }
        const std::string path = std::string(kDriversKey) + "/" + existing;
        // With --force, the old key tree is removed first, so its description or other values
        // don't outlive the new entry.
        if (int32_t result = zavo::removeKeyTree(roots.target, path.c_str()); result != 0) {
            fail("cannot remove " + path + ": " + errorText(result));
            return kFailure;
        }
    }
    // The library the server would load for the class, from whichever root.
    const std::string classKey = std::string(kClassesKey) + "/" + classKeyName(roots, clsid);
    RegistryKey server;
    char path[kServerPathSize];
    // Without --force, the library the overlay already gives the class must match. A missing or
    // unreadable entry counts as no conflict.
    if (!options.force && server.open(roots.read, (classKey + "/InprocServer32").c_str()) &&
        server.readValue(nullptr, path, sizeof path) && library != path) {
        fail("class " + clsid + " is registered with another library (" + path +
             "); --force replaces it");
        return kFailure;
    }

    const std::string driverKey = std::string(kDriversKey) + "/" + options.key;
    struct Write {
        std::string key;
        const char* value;
        std::string text;
    };
    // Writes run in this order: clsid, library, description, then each setting. A failed write
    // stops the loop, and the earlier writes remain in the target root.
    std::vector<Write> writes = {{driverKey, "clsid", clsid},
                                 {classKey + "/InprocServer32", nullptr, library}};
    if (options.hasDescription) writes.push_back({driverKey, "description", options.description});
    for (const auto& [name, value] : settings)
        writes.push_back({classKey + "/Settings", name.c_str(), value});
    for (const Write& write : writes) {
        // Each key is created before its value is written, so the Settings key of a new class
        // exists before its first value.
        int32_t result = zavo::createKey(roots.target, write.key.c_str());
        if (result == 0)
            result =
                zavo::writeValue(roots.target, write.key.c_str(), write.value, write.text.c_str());
        if (result != 0) {
            fail("cannot write " + roots.target + "/" + write.key + ": " + errorText(result));
            return kFailure;
        }
    }
    std::printf("Added driver '%s' with class %s (%s) to %s.\n", options.key.c_str(), clsid.c_str(),
                library.c_str(), roots.targetName().c_str());
    return 0;
}

int removeDriver(const Roots& roots, const std::string& key, bool keepClass) {
    const std::vector<std::string> target = {roots.target};
    std::string existing;
    // The key is looked for only in the target root. If it is absent there, the other root is
    // searched only to say which flag would reach it.
    if (!findSubkey(target, kDriversKey, key, &existing)) {
        std::string elsewhere;
        if (!roots.other.empty() && findSubkey({roots.other}, kDriversKey, key, &elsewhere))
            fail("driver key '" + elsewhere + "' is not in " + roots.targetName() + " but in " +
                 roots.other +
                 (roots.other == zavo::systemRegistryRoot()
                      ? " (--system removes it there)"
                      : " (without --system it is removed there)"));
        else
            fail("no driver key '" + key + "' under " + roots.target + "/" + kDriversKey);
        return kFailure;
    }
    const std::string driverKey = std::string(kDriversKey) + "/" + existing;
    RegistryKey driver;
    // The clsid is read from the target root's key before that key is removed. hasClass is false
    // when it can't be read, and then the class is left alone.
    char clsid[kValueSize] = "";
    bool hasClass =
        driver.open(target, driverKey.c_str()) && driver.readValue("clsid", clsid, sizeof clsid);
    if (int32_t result = zavo::removeKeyTree(roots.target, driverKey.c_str()); result != 0) {
        fail("cannot remove " + driverKey + ": " + errorText(result));
        return kFailure;
    }
    std::printf("Removed driver key '%s' from %s.\n", existing.c_str(), roots.targetName().c_str());
    // The other root's key of the same name is still listed.
    if (std::string left;
        !roots.other.empty() && findSubkey({roots.other}, kDriversKey, key, &left))
        std::printf("The driver stays listed: driver key '%s' remains in %s.\n", left.c_str(),
                    roots.other.c_str());
    // With --keep-class or no known clsid, the class key stays and only the note about a running
    // server follows.
    if (keepClass || !hasClass) {
        noteRunningServer();
        return 0;
    }

    // Another driver key, of either root, may list the same class under other settings.
    RegistryKey drivers;
    // The scan runs after the removal, so only the remaining driver keys of either root are
    // compared. Class ids are compared in any letter case.
    if (drivers.open(roots.read, kDriversKey)) {
        for (const std::string& other : drivers.subkeyNames(SIZE_MAX)) {
            RegistryKey otherKey;
            char otherClsid[kValueSize];
            if (otherKey.open(drivers, other.c_str()) &&
                otherKey.readValue("clsid", otherClsid, sizeof otherClsid) &&
                sameName(otherClsid, clsid)) {
                std::printf("Class %s kept: driver key '%s' still uses it.\n", clsid,
                            other.c_str());
                noteRunningServer();
                return 0;
            }
        }
    }
    std::string classKey;
    // Only the target root's class key is removed. A class key in the other root stays and still
    // supplies its values.
    if (findSubkey(target, kClassesKey, clsid, &classKey)) {
        const std::string path = std::string(kClassesKey) + "/" + classKey;
        if (int32_t result = zavo::removeKeyTree(roots.target, path.c_str()); result != 0) {
            fail("cannot remove " + path + ": " + errorText(result));
            return kFailure;
        }
        std::printf("Removed class %s.\n", classKey.c_str());
    }
    noteRunningServer();
    return 0;
}

// Each value is labelled with the root it is read from, found through valueDirectory. The default
// value is listed under "@".
void showValues(const Roots& roots, const RegistryKey& key) {
    for (const std::string& name : key.valueNames()) {
        const char* valueName = name == "@" ? nullptr : name.c_str();
        char text[kServerPathSize];
        const bool readable = key.readValue(valueName, text, sizeof text);
        std::printf("  %-8s %s = %s\n",
                    ("(" + roots.label(key.valueDirectory(valueName)) + ")").c_str(), name.c_str(),
                    readable ? text : "<unreadable or too long>");
    }
}

int showDriver(const Roots& roots, const std::string& name) {
    std::string key;
    if (!findDriver(roots, name, &key)) return kFailure;
    RegistryKey driver;
    const std::string driverPath = std::string(kDriversKey) + "/" + key;
    // findDriver has already found the key in the overlay, so failing to open it here ends the
    // command without a further message.
    if (!driver.open(roots.read, driverPath.c_str())) return kFailure;
    std::printf("Driver key %s\n", driverPath.c_str());
    showValues(roots, driver);
    const std::string clsid = readValue(driver, "clsid");
    // A driver key without a clsid has no class to show, and the command still succeeds.
    if (clsid.empty()) return 0;
    const std::string classPath = std::string(kClassesKey) + "/" + classKeyName(roots, clsid);
    RegistryKey server;
    std::printf("Class key %s\n", classPath.c_str());
    if (server.open(roots.read, (classPath + "/InprocServer32").c_str())) {
        const std::string library = readValue(server, nullptr);
        std::printf("  %-8s library = %s\n",
                    ("(" + roots.label(server.valueDirectory(nullptr)) + ")").c_str(),
                    library.empty() ? "<none>" : library.c_str());
    } else {
        std::printf("  (none)   library: the class is not registered\n");
    }
    RegistryKey settings;
    std::printf("Settings\n");
    // Without a Settings key only the heading is printed, followed by what the library describes.
    if (settings.open(roots.read, (classPath + "/Settings").c_str())) showValues(roots, settings);
    showDescribedSettings(describedSettings(roots, classPath));
    return 0;
}

// Removes the values of `key` in the target root whose names equal `setting` in any case but
// `keep`: the plug-ins match Settings without regard to case, so they would compete.
int32_t removeSetting(const Roots& roots, const std::string& key, const std::string& setting,
                      const std::string& keep, int* removed) {
    RegistryKey settings;
    // Only the target root is searched. Without the key there is nothing to remove, and 0 is
    // returned.
    if (!settings.open({roots.target}, key.c_str())) return 0;
    for (const std::string& name : settings.valueNames()) {
        // For setting "Gain" with keep "Gain", the values "gain" and "GAIN" are removed and "Gain"
        // is kept, to be overwritten next. An empty keep removes every match.
        if (name == keep || !sameName(name, setting)) continue;
        if (int32_t result = zavo::removeValue(roots.target, key.c_str(), name.c_str());
            result != 0)
            return result;
        ++*removed;
    }
    return 0;
}

int setSetting(const Roots& roots, const std::string& name, const std::string& setting,
               const std::string& value) {
    if (!usableComponent(setting)) {
        fail("unusable setting name '" + setting + "': no '/', and not '.', '..' or '@'");
        return kFailure;
    }
    if (!usableSettingName(setting)) {
        fail("unusable setting name: no line break or other control character");
        return kFailure;
    }
    if (value.find('\n') != std::string::npos) {
        fail("a setting's value is one line");
        return kFailure;
    }
    std::string key;
    const std::string settingsPath = driverSettingsKey(roots, name, &key);
    if (settingsPath.empty()) return kFailure;
    // What the driver says it takes: a value out of its range would be clamped or ignored.
    const std::string classPath = settingsPath.substr(0, settingsPath.rfind('/'));
    const DescribedSettings described = describedSettings(roots, classPath);
    const zavo::SettingDescription* row =
        zavo::findSettingDescription(described.rows, described.count, setting);
    if (row != nullptr) {
        // A value is checked only when the driver describes that setting. Undescribed names are
        // written, with a note further down.
        if (const auto problem = zavo::settingValueProblem(*row, value)) {
            fail(setting + " of driver '" + key + "' takes " + *problem + " (default " +
                 row->defaultValue + "), not " + value);
            return kFailure;
        }
    }
    int removed = 0;
    // Case variants are removed before the write, so that only the new value remains in the target
    // root.
    int32_t result = removeSetting(roots, settingsPath, setting, setting, &removed);
    if (result == 0) result = zavo::createKey(roots.target, settingsPath.c_str());
    if (result == 0)
        result =
            zavo::writeValue(roots.target, settingsPath.c_str(), setting.c_str(), value.c_str());
    if (result != 0) {
        fail("cannot write " + roots.target + "/" + settingsPath + "/" + setting + ": " +
             errorText(result));
        return kFailure;
    }
    std::printf("Set %s = %s for driver '%s' in %s.\n", setting.c_str(), value.c_str(), key.c_str(),
                roots.targetName().c_str());
    // The note appears only when the driver describes some Settings, because with none there is
    // nothing to compare against.
    if (row == nullptr && described.count > 0)
        std::printf("Note: the driver describes no setting '%s'; zavo-registry show lists those "
                    "it takes.\n",
                    setting.c_str());
    // A value of the user's root, in whatever letter case, wins over the system's one just
    // written.
    RegistryKey userSettings;
    // Only a write to the system root can be outweighed, and only when a user root exists to hold
    // a value of its own.
    if (roots.target == zavo::systemRegistryRoot() && !roots.other.empty() &&
        userSettings.open({roots.other}, settingsPath.c_str())) {
        for (const std::string& shown : userSettings.valueNames())
            if (sameName(shown, setting))
                std::printf("Note: %s in %s still decides it for this user.\n", shown.c_str(),
                            userSettings.directory().c_str());
    }
    noteRunningServer();
    return 0;
}

int unsetSetting(const Roots& roots, const std::string& name, const std::string& setting) {
    std::string key;
    const std::string settingsPath = driverSettingsKey(roots, name, &key);
    if (settingsPath.empty()) return kFailure;
    int removed = 0;
    // With an empty keep, every spelling of the setting in the target root is removed, the exact
    // one included.
    if (int32_t result = removeSetting(roots, settingsPath, setting, std::string(), &removed);
        result != 0) {
        fail("cannot remove " + setting + " from " + roots.target + "/" + settingsPath + ": " +
             errorText(result));
        return kFailure;
    }
    // Removing nothing counts as a failure. If the other root holds the setting, the hint says
    // which flag reaches it.
    if (removed == 0) {
        std::string hint;
        RegistryKey other;
        if (!roots.other.empty() && other.open({roots.other}, settingsPath.c_str()))
            for (const std::string& value : other.valueNames())
                if (sameName(value, setting))
                    hint = roots.other == zavo::systemRegistryRoot()
                               ? " (the system root has it: --system removes it there)"
                               : " (the user root has it: without --system it is removed there)";
        fail("driver '" + key + "' has no setting '" + setting + "' in " + roots.targetName() +
             hint);
        return kFailure;
    }
    std::printf("Removed setting %s of driver '%s' from %s.\n", setting.c_str(), key.c_str(),
                roots.targetName().c_str());
    noteRunningServer();
    return 0;
}

int useDriver(const Roots& roots, const std::string& name, bool system) {
    // Only a driver the server lists can be chosen, by the name it lists.
    std::string chosen;
    {
        // Three kinds of match are tried in order: the exact listed name, then a key name (any
        // case) mapped to its listed name, and only then a list index.
        zavo::DriverList list;
        for (int32_t index = 0; index < list.count() && chosen.empty(); ++index)
            if (name == list.entry(index)->name) chosen = name;
        std::string key;
        RegistryKey driver;
        if (chosen.empty() && findSubkey(roots.read, kDriversKey, name, &key) &&
            driver.open(roots.read, (std::string(kDriversKey) + "/" + key).c_str())) {
            const std::string listed = listedName(driver, key);
            for (int32_t index = 0; index < list.count() && chosen.empty(); ++index)
                if (listed == list.entry(index)->name) chosen = listed;
        }
        // The index `list` shows, where no driver has that name.
        const bool number = !name.empty() && name.size() < 6 &&
                            std::all_of(name.begin(), name.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        // A name match takes priority, so a driver listed as "1" is chosen over the driver at
        // index 1.
        if (chosen.empty() && number && std::stoi(name) < list.count())
            chosen = list.entry(std::stoi(name))->name;
    }
    if (chosen.empty()) {
        fail("no installed driver '" + name + "' (zavo-registry list shows them, with an index)");
        return kFailure;
    }
    // --system stores the choice in the machine's file, and otherwise it goes to the user's file.
    const std::string file =
        system ? zavo::registry_tool::systemChoiceFile() : zavo::registry_tool::userChoiceFile();
    if (file.empty()) {
        fail("there is no settings file: neither XDG_CONFIG_HOME nor HOME is set");
        return kFailure;
    }
    // storeDriverChoice returns an empty string on success and a reason otherwise.
    if (const std::string problem = zavo::registry_tool::storeDriverChoice(file, chosen);
        !problem.empty()) {
        fail("cannot store the driver choice: " + problem);
        return kFailure;
    }
    std::printf("The server will use '%s' (%s).\n", chosen.c_str(), file.c_str());
    if (system) std::printf("Users who chose a driver of their own keep it.\n");
    if (serverRunning())
        std::printf("A ZAVO server is running: restart it to change to '%s'.\n", chosen.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Lists, adds and removes the drivers that the ZAVO server offers, shows and changes\n"
        "their Settings and chooses the server's driver.\n"
        "The registry is read from the user's root ($XDG_CONFIG_HOME/zavo/registry, else\n"
        "~/.config/zavo/registry) before the system root (" +
        zavo::defaultSystemRegistryRoot() +
        "), value by value;\n"
        "changes go to the user's root, with --system to the system root.\n"
        "$ZAVO_REGISTRY_ROOT (or --root) replaces both.",
        "zavo-registry"};
    zavo::tools::addVersionFlag(app, "zavo-registry");
    // Exactly one subcommand is required, so the last branch of main can take `use` for granted.
    app.require_subcommand(1);
    std::string root;
    app.add_option("--root", root,
                   "registry root directory, read and written alone (overrides "
                   "$ZAVO_REGISTRY_ROOT)")
        ->type_name("DIR");
    bool system = false;
    app.add_flag("--system", system,
                 "write the system root (and the machine's driver choice) instead of the user's");

    CLI::App* list = app.add_subcommand("list", "list the registered drivers");
    // fallthrough lets --root and --system also be given after the subcommand's name.
    list->fallthrough();

    AddOptions add;
    CLI::App* addCommand =
        app.add_subcommand("add", "register a driver library under a driver key and its class id");
    addCommand->fallthrough();
    addCommand
        ->add_option("key", add.key,
                     "driver key (name of the entry; the driver's name without --description)")
        ->required();
    // The option is kept so its count can be checked later, since an empty --description differs
    // from none.
    CLI::Option* description = addCommand->add_option(
        "--description", add.description, "name shown for the driver (at most 31 bytes)");
    addCommand->add_option("--clsid", add.clsid, "class id {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}")
        ->required();
    addCommand->add_option("--library", add.library, "path of the driver's shared library")
        ->required();
    addCommand
        ->add_option("--setting", add.settings,
                     "driver setting name=value, stored with the class (repeatable)")
        ->allow_extra_args(false);
    addCommand->add_flag("--force", add.force,
                         "replace an existing driver key and the class's library");

    std::string removeKey;
    bool keepClass = false;
    CLI::App* removeCommand = app.add_subcommand(
        "remove", "remove a driver key and, unless another key uses it, its class");
    removeCommand->fallthrough();
    removeCommand->add_option("key", removeKey, "driver key")->required();
    removeCommand->add_flag("--keep-class", keepClass, "keep the class registration");

    // One set of variables serves show, set, unset and use, because only one subcommand is ever
    // parsed.
    std::string name, setting, value;
    const char* nameHelp = "driver: its key or the name the server lists";
    CLI::App* showCommand = app.add_subcommand(
        "show", "show a driver's values and Settings, and which root holds each");
    showCommand->fallthrough();
    showCommand->add_option("name", name, nameHelp)->required();

    CLI::App* setCommand = app.add_subcommand("set", "set one of a driver's Settings");
    setCommand->fallthrough();
    setCommand->add_option("name", name, nameHelp)->required();
    setCommand->add_option("setting", setting, "setting name (any letter case)")->required();
    setCommand->add_option("value", value, "its value")->required();

    CLI::App* unsetCommand = app.add_subcommand(
        "unset",
        "remove one of a driver's Settings from one root (the other's value, if any, "
        "then counts)");
    unsetCommand->fallthrough();
    unsetCommand->add_option("name", name, nameHelp)->required();
    unsetCommand->add_option("setting", setting, "setting name (any letter case)")->required();

    CLI::App* useCommand = app.add_subcommand(
        "use", "make this the driver the server loads at its start (the window's choice)");
    useCommand->fallthrough();
    useCommand->add_option("name", name, "driver: its key, the name the server lists, or its index in list")
        ->required();

    // A non-negative code from parseCommandLine ends the program with that code.
    if (const int code = zavo::tools::parseCommandLine(app, argc, argv); code >= 0) return code;
    // --root is passed on through the environment, so replacingRegistryRoot and registryRoots see
    // it in the same way as $ZAVO_REGISTRY_ROOT.
    if (!root.empty()) setenv("ZAVO_REGISTRY_ROOT", root.c_str(), 1);
    Roots roots;
    // Roots are decided before dispatch. Without a user root and without --system or a replacing
    // root, even list and show stop here.
    if (!chooseRoots(system, &roots)) return kFailure;

    if (list->parsed()) return listDrivers(roots);
    if (addCommand->parsed()) {
        add.hasDescription = description->count() > 0;
        return addDriver(roots, add);
    }
    if (removeCommand->parsed()) return removeDriver(roots, removeKey, keepClass);
    if (showCommand->parsed()) return showDriver(roots, name);
    if (setCommand->parsed()) return setSetting(roots, name, setting, value);
    if (unsetCommand->parsed()) return unsetSetting(roots, name, setting);
    // Since one subcommand is required and the others have returned, only `use` is left.
    return useDriver(roots, name, system);
}
