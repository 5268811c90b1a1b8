#include <dlfcn.h>

#include <cstring>
#include <string>

#include "drivers/zavo_driver.h"
#include "platform/plugin_loader.h"

namespace zavo {

namespace {

// Exactly the entry point's type: a call through any other function type is undefined.
using CreateInstanceFunction = decltype(&zavoCreateInstance);

}  // namespace

int32_t createPluginInstance(const char* path, const void* classId, const void* interfaceId,
                             void** object) {
    if (object == nullptr) return kClassNotRegistered;
    *object = nullptr;
    if (path == nullptr || path[0] == '\0') return kLibraryNotFound;

    // A name without a slash would send dlopen searching the library path; the catalogue
    // tested the file relative to the working directory, so load that one.
    std::string file = path;
    if (file.find('/') == std::string::npos) file = "./" + file;

    // Never closed: a released driver's threads may still be returning into its code.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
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
