#pragma once
// The registry: a directory tree below each registry root (registry_root.h). Keys are
// directories, values are regular files holding text; the default value of a key is the file
// "@".
//
// Reads see the roots laid over each other, the first root before the later ones: a key
// exists when any root has its directory, its subkeys are those of all roots, and each value
// comes from the first root that has a file of that name (whatever the file turns out to be).
// Writes go to one root, named by the caller.
//
// Key paths are relative to the root, with components separated by '/'. Components "." and
// ".." are refused, so no path leaves the root.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry_root.h"

namespace zavo {

// Orders key names as the catalogue enumerates them: ASCII letters compared as upper case,
// everything else by byte value; names equal in that sense fall back to their bytes, so the
// order is total.
bool keyNameLess(const std::string& a, const std::string& b);

// Lower-cases the ASCII letters of `text` in place; other bytes stay as they are.
void asciiLowerCase(char* text);

// An open key. Opening checks that the directory exists; reads go to the path afterwards,
// so a key removed while open simply has no values and no subkeys any more.
class RegistryKey {
public:
    RegistryKey() = default;

    // Opens `path` below the roots of registryRoots(); an empty path opens the root itself.
    bool open(const char* path);
    // The same below the given roots only, the first read first.
    bool open(const std::vector<std::string>& roots, const char* path);
    // Opens `subkey` (one or more components) below the open key `parent`, in its roots.
    bool open(const RegistryKey& parent, const char* subkey);
    void close();
    bool isOpen() const { return open_; }
    // The key's path relative to the root ("" for the root).
    const std::string& keyPath() const { return keyPath_; }
    // The key's directory in the first root that has it.
    const std::string& directory() const { return directories_.front(); }
    // The key's directories, one for each root that has it, in the order they are read.
    const std::vector<std::string>& directories() const { return directories_; }

    // The names of the subkeys in keyNameLess order. A name that does not fit a buffer of
    // `nameSize` bytes with its terminating zero is left out.
    std::vector<std::string> subkeyNames(size_t nameSize) const;
    // The names of the values that are regular files, in keyNameLess order ("@" included).
    std::vector<std::string> valueNames() const;
    // The directory whose file decides the value `name` (nullptr: the default value), or ""
    // when no root has one.
    std::string valueDirectory(const char* name) const;

    // Copies the value `name` (nullptr: the default value) with a terminating zero into
    // `buffer` of `size` bytes. One trailing line feed of the file is not part of the value.
    // False, with the buffer's content unspecified, when the key is not open, the value does
    // not exist or is not a regular file, or does not fit the buffer with its terminator.
    bool readValue(const char* name, char* buffer, size_t size) const;

private:
    bool open_ = false;
    std::vector<std::string> roots_;
    std::string keyPath_;
    std::vector<std::string> directories_{std::string()};
};

// Write helpers for installation tools, each on the one root `root`. Each returns 0 or the
// errno value of the failure.

// Creates the key `path` and any missing keys above it, the root included.
int32_t createKey(const std::string& root, const char* path);
// Writes the value `name` (nullptr: the default value) of the existing key `path` as `text`
// followed by a line feed. The file is replaced in one step, so readers never see half of it.
int32_t writeValue(const std::string& root, const char* path, const char* name, const char* text);
// Removes the value `name` (nullptr: the default value) of the key `path`. ENOENT when there is
// no such value.
int32_t removeValue(const std::string& root, const char* path, const char* name);
// Removes the key `path` with all its values and subkeys. ENOENT when there is no such key;
// the root itself is never removed (EINVAL).
int32_t removeKeyTree(const std::string& root, const char* path);

}  // namespace zavo
