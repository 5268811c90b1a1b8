#pragma once
// Instantiating an object from a driver plug-in library: stands in for in-process object
// creation. The library stays loaded for the rest of the process's life, so objects and
// code of a released driver never dangle under a thread that is still returning from it.

#include <cstdint>

namespace zavo {

// Failure results, as the platform's object-creation call gives them.
inline constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);  // no such class
inline constexpr int32_t kLibraryNotFound = static_cast<int32_t>(0x800401F8);     // cannot load
inline constexpr int32_t kEntryPointMissing = static_cast<int32_t>(0x800401F9);   // not a plug-in

// Loads the library at `path`, looks up "zavoCreateInstance" and calls it with the two
// 16-byte ids. Returns its result (0 with *object set), or one of the failures above with
// *object null. Never throws, never crashes on a missing or foreign library.
int32_t createPluginInstance(const char* path, const void* classId, const void* interfaceId,
                             void** object);

// The address of `symbol` in the plug-in library at `path` (loaded, as above, for good); null
// when the library can't be loaded or lacks the symbol.
void* pluginSymbol(const char* path, const char* symbol);

}  // namespace zavo
