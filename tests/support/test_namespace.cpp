/*
 * Gives each ScopedNamespace a name built from the process id and a process-wide counter, which
 * the ScopedEnvironment member exports as ZAVO_NAMESPACE. objectFiles finds the namespace's
 * /dev/shm entries by filename prefix, and the destructor deletes them.
 */
#include "tests/support/test_namespace.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

namespace zavo::test {
namespace {

std::atomic<unsigned> counter{0};

std::string uniqueName() {
    // Example: the third namespace made in process 4242 is named t4242n2.
    return "t" + std::to_string(getpid()) + "n" + std::to_string(counter.fetch_add(1));
}

}  // namespace

ScopedNamespace::ScopedNamespace()
    : name_(uniqueName()), variable_("ZAVO_NAMESPACE", name_.c_str()) {}

ScopedNamespace::~ScopedNamespace() {
    std::error_code error;
    for (const std::string& file : objectFiles()) {
        std::filesystem::remove(file, error);
    }
}

std::vector<std::string> ScopedNamespace::objectFiles() const {
    // Matches names such as zavo.<uid>.<name>.<rest>; the trailing dot keeps namespace t1n1 from
    // also matching t1n10.
    const std::string prefix = "zavo." + std::to_string(getuid()) + "." + name_ + ".";
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string file = entry.path().filename().string();
        if (file.compare(0, prefix.size(), prefix) == 0) {
            files.push_back(entry.path().string());
        }
    }
    return files;
}

std::string shmFilePath(std::string_view objectName) {
    while (!objectName.empty() && objectName.front() == '/') {
        objectName.remove_prefix(1);
    }
    return "/dev/shm/" + std::string(objectName);
}

}  // namespace zavo::test
