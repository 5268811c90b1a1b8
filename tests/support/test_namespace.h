#pragma once
// A private object namespace (ZAVO_NAMESPACE) for one test.

#include <optional>
#include <string>
#include <string_view>

namespace zavo::test {

// Sets ZAVO_NAMESPACE to a word unique to this process and this object, so objects created
// afterwards (in this process and in children started afterwards) meet no other test's.
// Destruction removes every /dev/shm object of the namespace and restores the old value.
class ScopedNamespace {
public:
    ScopedNamespace();
    ~ScopedNamespace();
    ScopedNamespace(const ScopedNamespace&) = delete;
    ScopedNamespace& operator=(const ScopedNamespace&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The file under /dev/shm behind a shm_open name such as "/zavo.1000.ns.X".
std::string shmFilePath(std::string_view objectName);

}  // namespace zavo::test
