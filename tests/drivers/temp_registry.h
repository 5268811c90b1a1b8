#pragma once
// A registry root of the test's own: a fresh directory that ZAVO_REGISTRY_ROOT points at
// while the object lives. Written with plain file operations, not with the code under test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zavo::test {

class TempRegistry {
public:
    TempRegistry() {
        char pattern[] = "/tmp/zavo-registry-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        root_ = made != nullptr ? made : "";
        setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
    }
    ~TempRegistry() {
        unsetenv("ZAVO_REGISTRY_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    void makeKey(const std::string& key) const { std::filesystem::create_directories(path(key)); }
    // Writes the value file as it stands (add the line feed yourself if wanted).
    void writeFile(const std::string& key, const std::string& value,
                   const std::string& text) const {
        makeKey(key);
        std::ofstream(path(key + "/" + value), std::ios::binary) << text;
    }

    // A driver key below software/zavo; an empty clsid or description leaves the value out.
    void addDriverKey(const std::string& key, const std::string& clsid,
                      const std::string& description = "") const {
        makeKey("software/zavo/" + key);
        if (!clsid.empty()) writeFile("software/zavo/" + key, "clsid", clsid + "\n");
        if (!description.empty())
            writeFile("software/zavo/" + key, "description", description + "\n");
    }
    // A class key with its library path (an empty path leaves InprocServer32 out).
    void addClass(const std::string& clsid, const std::string& library) const {
        makeKey("clsid/" + clsid);
        if (!library.empty()) writeFile("clsid/" + clsid + "/InprocServer32", "@", library + "\n");
    }
    void addSetting(const std::string& clsid, const std::string& name,
                    const std::string& value) const {
        writeFile("clsid/" + clsid + "/Settings", name, value + "\n");
    }
    // Driver key, class and settings in one go.
    void addDriver(const std::string& key, const std::string& clsid, const std::string& library,
                   const std::string& description = "") const {
        addDriverKey(key, clsid, description);
        addClass(clsid, library);
    }

private:
    std::string root_;
};

}  // namespace zavo::test
