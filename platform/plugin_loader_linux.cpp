#include <dlfcn.h>

#include <cstring>
#include <string>

#include "platform/plugin_loader.h"

namespace zavo {

namespace {

using CreateInstanceFunction = int32_t (*)(const void* classId, const void* interfaceId,
                                           void** object);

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
    int32_t result = create(classId, interfaceId, &created);
    if (result != 0) return result;
    if (created == nullptr) return kClassNotRegistered;
    *object = created;
    return 0;
}

}  // namespace zavo
