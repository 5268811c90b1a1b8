#include <dlfcn.h>

#include <cstring>
#include <string>

#include "drivers/zavo_driver.h"
#include "platform/plugin_loader.h"

namespace zavo {

namespace {

// Exactly the entry point's type: a call through any other function type is undefined.
using CreateInstanceFunction = decltype(&zavoCreateInstance);

// The library at `path`, loaded for good (null when it can't be).
void* loadPlugin(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    // A name without a slash would send dlopen searching the library path; the catalogue
    // tested the file relative to the working directory, so load that one.
    std::string file = path;
    if (file.find('/') == std::string::npos) file = "./" + file;
    // Never closed: a released driver's threads may still be returning into its code.
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

void* pluginSymbol(const char* path, const char* symbol) {
    void* library = loadPlugin(path);
    return library != nullptr ? dlsym(library, symbol) : nullptr;
}

int32_t createPluginInstance(const char* path, const void* classId, const void* interfaceId,
                             void** object) {
    if (object == nullptr) return kClassNotRegistered;
    *object = nullptr;
    void* library = loadPlugin(path);
    if (library == nullptr) return kLibraryNotFound;
    auto create = reinterpret_cast<CreateInstanceFunction>(dlsym(library, "zavoCreateInstance"));
    if (create == nullptr) return kEntryPointMissing;

    void* created = nullptr;
    int32_t result = create(static_cast<const ZavoClassId*>(classId),
                            static_cast<const ZavoClassId*>(interfaceId), &created);
    if (result != 0) return result;
    if (created == nullptr) return kClassNotRegistered;
    *object = created;
    return 0;
}

}  // namespace zavo
