#pragma once
// The catalogue of installed drivers, read from the registry, and the creation of their
// driver objects.
//
// Where the catalogue lives:
//   software/zavo/<key>/clsid           class id text of the driver (required)
//   software/zavo/<key>/description     display name (optional; else the key's name)
//   clsid/<class id>/InprocServer32/@   path of the driver's library, which must exist
// Class ids match whatever the case of their letters in either place.

#include <cstddef>
#include <cstdint>

#include "drivers/zavo_driver.h"

namespace zavo {

class RegistryKey;

inline constexpr int32_t kDriverListInvalidArgument = -5001;  // no output buffer or pointer
inline constexpr int32_t kDriverListAlreadyOpen = -5002;      // the entry's object exists
inline constexpr int32_t kDriverListNotFound = -5003;         // no entry has this index

struct DriverEntry {
    int32_t index = 0;             // position in the list, from 0
    ZavoClassId classId{};         // all zero when the registry text does not parse
    char name[128]{};              // description, or the key's name; at most 127 characters
    ZavoDriver* driver = nullptr;  // owns the one reference that creation returned
    DriverEntry* next = nullptr;
};

// A list is used by one thread at a time.
class DriverList {
public:
    // Reads the whole catalogue. Later installations show only in lists built later.
    DriverList();
    // Releases every driver object that entries still hold.
    ~DriverList();
    DriverList(const DriverList&) = delete;
    DriverList& operator=(const DriverList&) = delete;

    int32_t count() const { return count_; }
    // The entry with this index, or nullptr.
    const DriverEntry* entry(int32_t index) const;

    // Copies the name of entry `index` into `buffer` of `size` bytes (at least 4). A name of
    // `size` characters or more comes back as its first `size` - 4 characters and "...".
    // 0; kDriverListInvalidArgument without a buffer (tested first) or with a size below 4;
    // kDriverListNotFound for an index that no entry has.
    int32_t driverName(int32_t index, char* buffer, int32_t size) const;

    // Creates the driver object of entry `index` into `*out` and the entry. 0;
    // kDriverListInvalidArgument without `out`; kDriverListNotFound; kDriverListAlreadyOpen
    // (nothing created, *out untouched); or the creation's failure result with *out null.
    int32_t createDriverObject(int32_t index, ZavoDriver** out);
    // Releases the object that entry `index` holds, if any. Always 0.
    int32_t releaseDriverObject(int32_t index);

    // Makes the entry listed as `name` (compared with the names cut to 32 bytes, exactly)
    // the current one and its new object the current driver (`theDriver`). On failure
    // `theDriver` is empty and the previously current driver, when it had another name, is
    // created again; false either way. An unlisted name changes nothing.
    bool selectDriver(const char* name);
    // Releases the current entry's object; no entry is current afterwards.
    void releaseCurrent();

    // The entry whose driver is the current one, or -1.
    int32_t currentIndex = -1;

private:
    DriverEntry* find(int32_t index) const;
    void appendEntry(const RegistryKey& drivers, const char* keyName);

    DriverEntry* first_ = nullptr;
    int32_t count_ = 0;
};

// Finds the class key whose name equals `classIdText` (any case; the first match in
// enumeration order decides) and reads the path of its library into `path` of `size`
// bytes. False when the class is not registered, has no library value, or the value does
// not fit.
bool findClassServerPath(const char* classIdText, char* path, size_t size);

// Whether `path` names an existing regular file.
bool serverFileExists(const char* path);

// Creates an object of the registered class `classId` through its library. 0 with *object
// set, or a failure result (kClassNotRegistered, kLibraryNotFound, kEntryPointMissing, or
// what the library's entry point answers) with *object null.
int32_t createClassInstance(const ZavoClassId& classId, const ZavoClassId& interfaceId,
                            void** object);

// The calling thread's use of driver objects: begun by each non-empty list, ended by its
// destruction. There is nothing to set up; the depth only records that the rule was kept.
void beginObjectUse();
void endObjectUse();
int32_t objectUseDepth();

}  // namespace zavo
