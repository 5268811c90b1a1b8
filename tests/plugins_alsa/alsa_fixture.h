#pragma once
// What the ALSA plug-in tests share: a test-local ALSA configuration whose PCMs need no sound
// card (ALSA's own `null` plug-in, and `file` plug-ins over it that write what is played to a
// file and read what is captured from one), a private registry root, and the plug-in created
// through the project's loader.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/zavo_driver.h"
#include "platform/plugin_loader.h"

namespace zavo::test {

// The plug-in's default class, served with or without a registry key.
inline constexpr ZavoClassId kAlsaClassId = {
    0x41B7E6C2, 0x5D0A, 0x4F3E, {0x8C, 0x21, 0x9A, 0x4C, 0x5A, 0x41, 0x53, 0x4C}};
inline constexpr char kAlsaClassText[] = "{41B7E6C2-5D0A-4F3E-8C21-9A4C5A41534C}";

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A scratch directory holding the ALSA configuration, the registry root and the data files.
// PCMs: "zavo_out" plays into out.raw, "zavo_in" captures from in.raw, "zavo_null" is both.
class AlsaScene {
public:
    AlsaScene() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zavo-alsa-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/asound.conf")
            << "pcm.zavo_null { type null }\n"
            << "pcm.zavo_out { type file slave.pcm \"zavo_null\" file \"" << outPath()
            << "\" format \"raw\" }\n"
            << "pcm.zavo_in { type file slave.pcm \"zavo_null\" file \"/dev/null\" infile \""
            << inPath() << "\" format \"raw\" }\n";
        ::setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
        std::filesystem::create_directories(dir_ + "/registry");
        ::setenv("ZAVO_REGISTRY_ROOT", (dir_ + "/registry").c_str(), 1);
    }
    ~AlsaScene() {
        ::unsetenv("ALSA_CONFIG_PATH");
        ::unsetenv("ZAVO_REGISTRY_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    AlsaScene(const AlsaScene&) = delete;
    AlsaScene& operator=(const AlsaScene&) = delete;

    const std::string& dir() const { return dir_; }
    std::string outPath() const { return dir_ + "/out.raw"; }
    std::string inPath() const { return dir_ + "/in.raw"; }
    std::string registryRoot() const { return dir_ + "/registry"; }
    std::string settingsDir(const std::string& classKey = kAlsaClassText) const {
        return registryRoot() + "/clsid/" + classKey + "/Settings";
    }
    void set(const std::string& name, const std::string& value,
             const std::string& classKey = kAlsaClassText) {
        std::filesystem::create_directories(settingsDir(classKey));
        std::ofstream(settingsDir(classKey) + "/" + name) << value << "\n";
    }
    void writeInput(const std::vector<uint8_t>& bytes) {
        std::ofstream(inPath(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::string dir_;
};

// One reference of an ALSA driver object from the built plug-in.
class AlsaDriverRef {
public:
    AlsaDriverRef() {
        void* object = nullptr;
        result_ = createPluginInstance(ZAVO_ALSA_LIBRARY, &kAlsaClassId, &kAlsaClassId, &object);
        driver_ = static_cast<ZavoDriver*>(object);
    }
    ~AlsaDriverRef() { reset(); }
    AlsaDriverRef(const AlsaDriverRef&) = delete;
    AlsaDriverRef& operator=(const AlsaDriverRef&) = delete;
    int32_t result() const { return result_; }
    ZavoDriver* operator->() const { return driver_; }
    ZavoDriver* get() const { return driver_; }
    void reset() {
        if (driver_ != nullptr) driver_->release();
        driver_ = nullptr;
    }
    std::string error() const {
        char text[124] = {};
        driver_->getErrorMessage(text);
        return text;
    }

private:
    int32_t result_ = 0;
    ZavoDriver* driver_ = nullptr;
};

}  // namespace zavo::test
