// The registry directory as anyone who can write it may leave it: driver keys of any name,
// class-id texts, descriptions and library paths of any bytes and length, class keys that
// match in any letter case or not at all. The catalogue is read and every name asked for;
// class ids parse and format back alike; no key opened leaves the registry root.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "drivers/class_id.h"
#include "drivers/driver_list.h"
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

// A usable file name from any bytes: no '/', no NUL, not "." or "..", not empty.
std::string fileName(std::string text) {
    for (char& c : text)
        if (c == '/' || c == '\0') c = '_';
    if (text.empty() || text == "." || text == "..") text += "k";
    return text.substr(0, 200);
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zavo::fuzz::prepareEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path root = zavo::fuzz::prepareEnvironment();
    std::error_code error;
    fs::remove_all(root / "software", error);
    fs::remove_all(root / "clsid", error);
    FuzzedDataProvider input(data, size);

    const int drivers = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < drivers; ++i) {
        const fs::path key =
            root / "software" / "zavo" / fileName(input.ConsumeRandomLengthString(64));
        fs::create_directories(key, error);
        const std::string classText = input.ConsumeRandomLengthString(80);
        writeFile(key / "clsid", classText);
        if (input.ConsumeBool())
            writeFile(key / "description", input.ConsumeRandomLengthString(300));
        // The class key: the same text, the text in another case, or anything.
        std::string classKey = classText;
        const int form = input.ConsumeIntegralInRange(0, 2);
        if (form == 1)
            for (char& c : classKey)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (form == 2) classKey = input.ConsumeRandomLengthString(64);
        const fs::path server = root / "clsid" / fileName(classKey) / "InprocServer32";
        fs::create_directories(server, error);
        // The library must exist to be listed; the catalogue never loads it.
        writeFile(server / "@",
                  input.ConsumeBool() ? "/etc/hostname\n" : input.ConsumeRandomLengthString(600));

        zavo::ZavoClassId id{};
        if (zavo::parseClassId(classText.c_str(), &id)) {
            zavo::ZavoClassId again{};
            if (!zavo::parseClassId(zavo::formatClassId(id).c_str(), &again) || !(again == id))
                std::abort();
        }
    }

    zavo::DriverList list;
    for (int32_t i = -1; i <= list.count(); ++i) {
        char name[300];
        const auto room =
            input.ConsumeIntegralInRange<int32_t>(-1, static_cast<int32_t>(sizeof name));
        if (list.driverName(i, name, room) == 0 && std::strlen(name) >= static_cast<size_t>(room))
            std::abort();
        if (const zavo::DriverEntry* entry = list.entry(i))
            if (std::strlen(entry->name) >= sizeof entry->name) std::abort();
    }
    char path[512];
    zavo::findClassServerPath(input.ConsumeRandomLengthString(80).c_str(), path,
                              input.ConsumeIntegralInRange<size_t>(1, sizeof path));

    // Any key path and value name: opened only below the root.
    zavo::RegistryKey key;
    if (key.open(input.ConsumeRandomLengthString(100).c_str())) {
        if (key.directory().rfind(root, 0) != 0) std::abort();
        char value[256];
        key.readValue(input.ConsumeRandomLengthString(40).c_str(), value,
                      input.ConsumeIntegralInRange<size_t>(1, sizeof value));
        key.subkeyNames(input.ConsumeIntegralInRange<size_t>(0, 300));
    }
    return 0;
}
