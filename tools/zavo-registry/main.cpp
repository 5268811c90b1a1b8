// zavo-registry: lists, adds and removes installed drivers in the registry directory.

#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/class_id.h"
#include "drivers/driver_list.h"
#include "platform/registry.h"

namespace {

using zavo::RegistryKey;

constexpr const char* kDriversKey = "software/zavo";
constexpr const char* kClassesKey = "clsid";
// The limits under which the catalogue still lists a driver.
constexpr size_t kKeyNameSize = 128;
constexpr size_t kValueSize = 256;
constexpr size_t kServerPathSize = 512;
constexpr size_t kNameFieldSize = 128;

constexpr int kFailure = 1;

void fail(const std::string& text) {
    std::fprintf(stderr, "zavo-registry: %s\n", text.c_str());
}

std::string errorText(int32_t error) {
    return std::strerror(static_cast<int>(error));
}

bool sameName(std::string a, std::string b) {
    zavo::asciiLowerCase(a.data());
    zavo::asciiLowerCase(b.data());
    return a == b;
}

// The subkey of `parent` named `name` in any letter case, as the catalogue would find it.
bool findSubkey(const char* parent, const std::string& name, std::string* found) {
    RegistryKey key;
    if (!key.open(parent)) return false;
    for (const std::string& subkey : key.subkeyNames(SIZE_MAX)) {
        if (sameName(subkey, name)) {
            *found = subkey;
            return true;
        }
    }
    return false;
}

bool usableComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name != "@" &&
           name.find('/') == std::string::npos;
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

int listDrivers() {
    RegistryKey drivers;
    if (!drivers.open(kDriversKey)) {
        std::printf("No drivers registered under %s/%s.\n", zavo::registryRoot().c_str(),
                    kDriversKey);
        return 0;
    }
    std::printf("%-5s  %-24s  %-32s  %-38s  %-8s  %s\n", "INDEX", "KEY", "NAME", "CLASS ID",
                "STATUS", "LIBRARY");
    int index = 0;
    for (const std::string& keyName : drivers.subkeyNames(SIZE_MAX)) {
        RegistryKey key;
        if (!key.open(drivers, keyName.c_str())) continue;
        char text[kValueSize];
        std::string name = keyName;
        if (key.readValue("description", text, sizeof text))
            name = std::string(text).substr(0, kNameFieldSize - 1);
        std::string classId = "-";
        std::string library = "-";
        std::string status;
        if (keyName.size() + 1 > kKeyNameSize) {
            status = "key name too long";
        } else if (!key.readValue("clsid", text, sizeof text)) {
            status = "no clsid";
        } else {
            classId = text;
            char path[kServerPathSize];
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

int addDriver(const AddOptions& options) {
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
    const std::string clsid = zavo::formatClassId(id);
    std::error_code error;
    const std::string library = std::filesystem::absolute(options.library, error).string();
    if (error || !zavo::serverFileExists(library.c_str())) {
        fail("library file not found: " + options.library);
        return kFailure;
    }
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
    const std::string& listedName = options.hasDescription ? options.description : options.key;
    if (listedName.size() > zavo::kMaxDriverNameLength) {
        fail("driver name '" + listedName + "' is " + std::to_string(listedName.size()) +
             " bytes long; the server loads drivers only by names of at most " +
             std::to_string(zavo::kMaxDriverNameLength) + " bytes: choose a shorter " +
             (options.hasDescription ? "--description" : "key or give a --description"));
        return kFailure;
    }
    std::vector<std::pair<std::string, std::string>> settings;
    for (const std::string& setting : options.settings) {
        size_t equals = setting.find('=');
        std::string name = setting.substr(0, equals);
        if (equals == std::string::npos || !usableComponent(name)) {
            fail("setting '" + setting + "' is not name=value");
            return kFailure;
        }
        settings.emplace_back(name, setting.substr(equals + 1));
    }

    std::string existing;
    if (findSubkey(kDriversKey, options.key, &existing)) {
        if (!options.force) {
            fail("driver key '" + existing + "' exists already (--force replaces it)");
            return kFailure;
        }
        const std::string path = std::string(kDriversKey) + "/" + existing;
        if (int32_t result = zavo::removeKeyTree(path.c_str()); result != 0) {
            fail("cannot remove " + path + ": " + errorText(result));
            return kFailure;
        }
    }
    std::string classKey = std::string(kClassesKey) + "/" + clsid;
    if (std::string found; findSubkey(kClassesKey, clsid, &found)) {
        classKey = std::string(kClassesKey) + "/" + found;
        RegistryKey server;
        char path[kServerPathSize];
        if (!options.force && server.open((classKey + "/InprocServer32").c_str()) &&
            server.readValue(nullptr, path, sizeof path) && library != path) {
            fail("class " + clsid + " is registered with another library (" + path +
                 "); --force replaces it");
            return kFailure;
        }
    }

    const std::string driverKey = std::string(kDriversKey) + "/" + options.key;
    struct Write {
        std::string key;
        const char* value;
        std::string text;
    };
    std::vector<Write> writes = {{driverKey, "clsid", clsid},
                                 {classKey + "/InprocServer32", nullptr, library}};
    if (options.hasDescription) writes.push_back({driverKey, "description", options.description});
    for (const auto& [name, value] : settings)
        writes.push_back({classKey + "/Settings", name.c_str(), value});
    for (const Write& write : writes) {
        int32_t result = zavo::createKey(write.key.c_str());
        if (result == 0)
            result = zavo::writeValue(write.key.c_str(), write.value, write.text.c_str());
        if (result != 0) {
            fail("cannot write " + zavo::registryRoot() + "/" + write.key + ": " +
                 errorText(result));
            return kFailure;
        }
    }
    std::printf("Added driver '%s' with class %s (%s).\n", options.key.c_str(), clsid.c_str(),
                library.c_str());
    return 0;
}

int removeDriver(const std::string& key, bool keepClass) {
    std::string existing;
    if (!findSubkey(kDriversKey, key, &existing)) {
        fail("no driver key '" + key + "' under " + zavo::registryRoot() + "/" + kDriversKey);
        return kFailure;
    }
    const std::string driverKey = std::string(kDriversKey) + "/" + existing;
    RegistryKey driver;
    char clsid[kValueSize] = "";
    bool hasClass =
        driver.open(driverKey.c_str()) && driver.readValue("clsid", clsid, sizeof clsid);
    if (int32_t result = zavo::removeKeyTree(driverKey.c_str()); result != 0) {
        fail("cannot remove " + driverKey + ": " + errorText(result));
        return kFailure;
    }
    std::printf("Removed driver key '%s'.\n", existing.c_str());
    if (keepClass || !hasClass) return 0;

    // Another driver key may list the same class under other settings.
    RegistryKey drivers;
    if (drivers.open(kDriversKey)) {
        for (const std::string& other : drivers.subkeyNames(SIZE_MAX)) {
            RegistryKey otherKey;
            char otherClsid[kValueSize];
            if (otherKey.open(drivers, other.c_str()) &&
                otherKey.readValue("clsid", otherClsid, sizeof otherClsid) &&
                sameName(otherClsid, clsid)) {
                std::printf("Class %s kept: driver key '%s' still uses it.\n", clsid,
                            other.c_str());
                return 0;
            }
        }
    }
    std::string classKey;
    if (!findSubkey(kClassesKey, clsid, &classKey)) return 0;
    const std::string path = std::string(kClassesKey) + "/" + classKey;
    if (int32_t result = zavo::removeKeyTree(path.c_str()); result != 0) {
        fail("cannot remove " + path + ": " + errorText(result));
        return kFailure;
    }
    std::printf("Removed class %s.\n", classKey.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Lists, adds and removes the drivers that the ZAVO server offers.\n"
        "The registry lives in $ZAVO_REGISTRY_ROOT, else /etc/zavo/registry."};
    app.require_subcommand(1);
    std::string root;
    app.add_option("--root", root, "registry root directory (overrides $ZAVO_REGISTRY_ROOT)")
        ->type_name("DIR");

    CLI::App* list = app.add_subcommand("list", "list the registered drivers");
    list->fallthrough();

    AddOptions add;
    CLI::App* addCommand =
        app.add_subcommand("add", "register a driver library under a driver key and its class id");
    addCommand->fallthrough();
    addCommand
        ->add_option("key", add.key,
                     "driver key (name of the entry; the driver's name without --description)")
        ->required();
    CLI::Option* description =
        addCommand->add_option("--description", add.description,
                               "name shown for the driver (at most 31 bytes)");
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    if (!root.empty()) setenv("ZAVO_REGISTRY_ROOT", root.c_str(), 1);

    if (list->parsed()) return listDrivers();
    if (addCommand->parsed()) {
        add.hasDescription = description->count() > 0;
        return addDriver(add);
    }
    return removeDriver(removeKey, keepClass);
}
