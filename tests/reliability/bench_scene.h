#pragma once
// What a recovery benchmark program stands on: an object namespace and a temporary registry
// root of its own with the bundled simulator registered, both removed again at the end.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/simulator_class_id.h"

namespace zavo::test {

class BenchScene {
public:
    // `word` names the namespace and the root ("killbench" gives killbench<pid>).
    explicit BenchScene(const std::string& word) : ns_(word + std::to_string(::getpid())) {
        ::setenv("ZAVO_NAMESPACE", ns_.c_str(), 1);
        std::string pattern = "/tmp/zavo-" + word + "-XXXXXX";
        root_ = ::mkdtemp(pattern.data());
        ::setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
        const auto key = root_ / "software" / "zavo" / "ZAVO Simulator";
        std::filesystem::create_directories(key);
        std::ofstream(key / "clsid") << kSimulatorClassText << "\n";
        const auto classKey = root_ / "clsid" / kSimulatorClassText;
        std::filesystem::create_directories(classKey / "InprocServer32");
        std::filesystem::create_directories(classKey / "Settings");
        std::ofstream(classKey / "InprocServer32" / "@") << ZAVO_SIMULATOR_LIBRARY << "\n";
    }
    ~BenchScene() {
        const std::string prefix = "zavo." + std::to_string(::getuid()) + "." + ns_ + ".";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                std::filesystem::remove(entry.path());
        std::filesystem::remove_all(root_);
    }
    BenchScene(const BenchScene&) = delete;
    BenchScene& operator=(const BenchScene&) = delete;

    // One of the simulator's settings, read when the driver is next opened.
    template <class Value>
    void set(const std::string& name, const Value& value) const {
        std::ofstream(root_ / "clsid" / kSimulatorClassText / "Settings" / name) << value << "\n";
    }

private:
    std::string ns_;
    std::filesystem::path root_;
};

}  // namespace zavo::test
