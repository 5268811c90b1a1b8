#pragma once
// A private object namespace (ZAVO_NAMESPACE) for one test.

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_environment.h"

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
    // The paths of the namespace's objects in /dev/shm, in directory order.
    std::vector<std::string> objectFiles() const;

private:
    std::string name_;
    ScopedEnvironment variable_;
};

// The file under /dev/shm behind a shm_open name such as "/zavo.1000.ns.X".
std::string shmFilePath(std::string_view objectName);

}  // namespace zavo::test
