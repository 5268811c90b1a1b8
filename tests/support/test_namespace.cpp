#include "tests/support/test_namespace.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zavo::test {
namespace {
std::atomic<unsigned> counter{0};
}

ScopedNamespace::ScopedNamespace() {
    if (const char* old = std::getenv("ZAVO_NAMESPACE")) {
        previous_ = old;
    }
    name_ = "t" + std::to_string(getpid()) + "n" + std::to_string(counter.fetch_add(1));
    setenv("ZAVO_NAMESPACE", name_.c_str(), 1);
}

ScopedNamespace::~ScopedNamespace() {
    const std::string prefix = "zavo." + std::to_string(getuid()) + "." + name_ + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string file = entry.path().filename().string();
        if (file.compare(0, prefix.size(), prefix) == 0) {
            std::filesystem::remove(entry.path(), error);
        }
    }
    if (previous_) {
        setenv("ZAVO_NAMESPACE", previous_->c_str(), 1);
    } else {
        unsetenv("ZAVO_NAMESPACE");
    }
}

std::string shmFilePath(std::string_view objectName) {
    while (!objectName.empty() && objectName.front() == '/') {
        objectName.remove_prefix(1);
    }
    return "/dev/shm/" + std::string(objectName);
}

}  // namespace zavo::test
