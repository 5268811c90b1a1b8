/*
 * Builds the driver catalogue from the registry, and creates and releases driver objects for its
 * entries. The constructor walks the driver keys and appends an entry for each one whose class id
 * leads, through the class keys, to an existing library file. Entries form a singly linked list
 * numbered in append order. selectDriver connects this list to theDriver in the call layer: it
 * releases the current object before creating the chosen one and falls back to the previous driver
 * when creation fails.
 */
#include "drivers/driver_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/call_layer.h"
#include "drivers/class_id.h"
#include "platform/plugin_loader.h"
#include "platform/registry.h"

namespace zavo {

namespace {

constexpr const char* kDriversKey = "software/zavo";
constexpr const char* kClassesKey = "clsid";
constexpr const char* kServerKey = "InprocServer32";

// Buffer sizes of the catalogue: they decide which names and values are too long.
constexpr size_t kDriverKeyNameSize = 128;
constexpr size_t kDriverValueSize = 256;
constexpr size_t kClassKeyNameSize = 512;
constexpr size_t kServerPathSize = 512;

// A per-thread depth, so lists on different threads count separately; endObjectUse never takes it
// below 0.
thread_local int32_t threadObjectUse = 0;

}  // namespace

void beginObjectUse() {
    ++threadObjectUse;
}

void endObjectUse() {
    if (threadObjectUse > 0) --threadObjectUse;
}

int32_t objectUseDepth() {
    return threadObjectUse;
}

bool findClassServerPath(const char* classIdText, char* path, size_t size) {
    if (classIdText == nullptr || path == nullptr) return false;
    std::string wanted = classIdText;
    asciiLowerCase(wanted.data());

    RegistryKey classes;
    if (!classes.open(kClassesKey)) return false;
    // The first key that matches in either case ends the search, whether or not its library value
    // can then be read.
    for (const std::string& name : classes.subkeyNames(kClassKeyNameSize)) {
        std::string lowered = name;
        asciiLowerCase(lowered.data());
        if (lowered != wanted) continue;
        RegistryKey classKey;
        RegistryKey serverKey;
        return classKey.open(classes, name.c_str()) && serverKey.open(classKey, kServerKey) &&
               serverKey.readValue(nullptr, path, size);
    }
    return false;
}

bool serverFileExists(const char* path) {
    struct stat status {};
    return path != nullptr && stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

int32_t createClassInstance(const ZavoClassId& classId, const ZavoClassId& interfaceId,
                            void** object) {
    if (object == nullptr) return kClassNotRegistered;
    *object = nullptr;
    char path[kServerPathSize];
    // formatClassId writes upper case, but findClassServerPath lower-cases both sides, so the
    // registry's spelling does not matter.
    if (!findClassServerPath(formatClassId(classId).c_str(), path, sizeof path))
        return kClassNotRegistered;
    return createPluginInstance(path, &classId, &interfaceId, object);
}

DriverList::DriverList() {
    RegistryKey drivers;
    if (drivers.open(kDriversKey)) {
        // Names that do not fit the name buffer are left out rather than ending the walk:
        // one odd directory should not hide the drivers sorted after it.
        for (const std::string& name : drivers.subkeyNames(kDriverKeyNameSize))
            appendEntry(drivers, name.c_str());
    }
    // Only a list with entries begins object use, matching the destructor, which ends it only when
    // count_ is non-zero.
    if (count_ > 0) beginObjectUse();
}

DriverList::~DriverList() {
    if (count_ == 0) return;
    std::vector<DriverEntry*> entries;
    for (DriverEntry* entry = first_; entry != nullptr; entry = entry->next)
        entries.push_back(entry);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if ((*it)->driver != nullptr) (*it)->driver->release();
        delete *it;
    }
    first_ = nullptr;
    endObjectUse();
}

void DriverList::appendEntry(const RegistryKey& drivers, const char* keyName) {
    RegistryKey key;
    if (!key.open(drivers, keyName)) return;
    char value[kDriverValueSize];
    // A missing key, class id value, class key, library value or file skips this driver silently;
    // the index comes from count_ only after every check, so indexes stay dense.
    if (!key.readValue("clsid", value, sizeof value)) return;
    asciiLowerCase(value);
    char serverPath[kServerPathSize];
    if (!findClassServerPath(value, serverPath, sizeof serverPath)) return;
    if (!serverFileExists(serverPath)) return;

    auto* entry = new DriverEntry;
    entry->index = count_;
    if (!parseClassId(value, &entry->classId)) entry->classId = ZavoClassId{};
    // A description longer than the name field keeps its first 127 characters.
    const char* name = key.readValue("description", value, sizeof value) ? value : keyName;
    // The name field starts zeroed, so copying at most 127 bytes leaves it terminated.
    std::memcpy(entry->name, name, std::min(std::strlen(name), sizeof entry->name - 1));

    DriverEntry** link = &first_;
    while (*link != nullptr) link = &(*link)->next;
    *link = entry;
    ++count_;
}

DriverEntry* DriverList::find(int32_t index) const {
    for (DriverEntry* entry = first_; entry != nullptr; entry = entry->next)
        if (entry->index == index) return entry;
    return nullptr;
}

const DriverEntry* DriverList::entry(int32_t index) const {
    return find(index);
}

int32_t DriverList::driverName(int32_t index, char* buffer, int32_t size) const {
    if (buffer == nullptr || size < 4) return kDriverListInvalidArgument;
    const DriverEntry* entry = find(index);
    if (entry == nullptr) return kDriverListNotFound;
    size_t length = std::strlen(entry->name);
    // With size 8, a 7-character name is copied whole with its zero, while an 8-character name
    // becomes its first 4 characters, "..." and the zero.
    if (length < static_cast<size_t>(size)) {
        std::memcpy(buffer, entry->name, length + 1);
    } else {
        size_t kept = static_cast<size_t>(size) - 4;
        std::memcpy(buffer, entry->name, kept);
        std::memcpy(buffer + kept, "...", 4);
    }
    return 0;
}

int32_t DriverList::createDriverObject(int32_t index, ZavoDriver** out) {
    if (out == nullptr) return kDriverListInvalidArgument;
    DriverEntry* entry = find(index);
    if (entry == nullptr) return kDriverListNotFound;
    if (entry->driver != nullptr) return kDriverListAlreadyOpen;
    void* object = nullptr;
    // *out is written even on failure, when creation left the object null; only a success is
    // recorded in the entry.
    int32_t result = createClassInstance(entry->classId, entry->classId, &object);
    *out = static_cast<ZavoDriver*>(object);
    if (result != 0) return result;
    entry->driver = *out;
    return 0;
}

int32_t DriverList::releaseDriverObject(int32_t index) {
    DriverEntry* entry = find(index);
    if (entry != nullptr && entry->driver != nullptr) {
        ZavoDriver* driver = entry->driver;
        // The entry is emptied before the release, so it never points at a released object.
        entry->driver = nullptr;
        driver->release();
    }
    return 0;
}

void DriverList::releaseCurrent() {
    if (currentIndex != -1) releaseDriverObject(currentIndex);
    currentIndex = -1;
}

bool DriverList::selectDriver(const char* name) {
    if (name == nullptr) return false;
    constexpr int32_t kNameSize = kMaxDriverNameLength + 1;
    char listed[kNameSize];
    int32_t found = -1;
    for (int32_t index = 0; index < count_ && found < 0; ++index) {
        // Names are compared in the form driverName returns, cut with "..." when long, so the
        // caller must pass that cut form; the lowest matching index wins.
        if (driverName(index, listed, kNameSize) != 0) continue;
        if (std::strcmp(listed, name) == 0) found = index;
    }
    if (found < 0) return false;

    char previous[kNameSize] = "";
    // The previous name is saved before releaseCurrent, because afterwards no entry is current to
    // ask.
    if (currentIndex >= 0 && driverName(currentIndex, previous, kNameSize) != 0) previous[0] = '\0';

    // Emptied before the release, so no other thread can pick up an object being destroyed.
    theDriver.store(nullptr, std::memory_order_release);
    releaseCurrent();

    ZavoDriver* driver = nullptr;
    if (createDriverObject(found, &driver) == 0) {
        currentIndex = found;
        theDriver.store(driver, std::memory_order_release);
        return true;
    }
    // The previous driver is created again by name unless it is the one that just failed. The
    // nested call finds currentIndex at -1 and saves no previous name, so at most one fallback is
    // tried.
    if (previous[0] != '\0' && std::strcmp(previous, name) != 0) selectDriver(previous);
    // Whether or not the previous driver came back, this load failed.
    return false;
}

}  // namespace zavo
