#pragma once
// A registry root of the test's own: a fresh directory that ZAVO_REGISTRY_ROOT points at
// while the object lives. Written with plain file operations, not with the code under test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// A user root and a system root of the test's own, laid over each other as a user's process
// reads them: XDG_CONFIG_HOME and HOME point into a fresh directory, ZAVO_SYSTEM_REGISTRY_ROOT
// at its "system" subdirectory, and ZAVO_REGISTRY_ROOT is unset. All four are restored at the
// end.
class TempRoots {
public:
    TempRoots() {
        char pattern[] = "/tmp/zavo-roots-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        base_ = made != nullptr ? made : "";
        for (const char* name : kVariables) {
            const char* value = getenv(name);
            saved_.emplace_back(value != nullptr, value != nullptr ? value : "");
        }
        setenv("HOME", (base_ + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
        setenv("ZAVO_SYSTEM_REGISTRY_ROOT", system().root().c_str(), 1);
        unsetenv("ZAVO_REGISTRY_ROOT");
    }
    ~TempRoots() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i].first)
                setenv(kVariables[i], saved_[i].second.c_str(), 1);
            else
                unsetenv(kVariables[i]);
        }
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    TempRoots(const TempRoots&) = delete;
    TempRoots& operator=(const TempRoots&) = delete;

    const std::string& base() const { return base_; }
    // Writers for either root; the same helpers as TempRegistry's.
    class Root {
    public:
        explicit Root(std::string root) : root_(std::move(root)) {}
        const std::string& root() const { return root_; }
        std::string path(const std::string& relative) const { return root_ + "/" + relative; }
        void makeKey(const std::string& key) const {
            std::filesystem::create_directories(path(key));
        }
        void writeFile(const std::string& key, const std::string& value,
                       const std::string& text) const {
            makeKey(key);
            std::ofstream(path(key + "/" + value), std::ios::binary) << text;
        }

    private:
        std::string root_;
    };
    Root user() const { return Root(base_ + "/config/zavo/registry"); }
    Root system() const { return Root(base_ + "/system"); }

private:
    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME",
                                                 "ZAVO_SYSTEM_REGISTRY_ROOT", "ZAVO_REGISTRY_ROOT"};
    std::string base_;
    std::vector<std::pair<bool, std::string>> saved_;
};

}  // namespace zavo::test
