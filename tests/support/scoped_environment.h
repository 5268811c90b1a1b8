#pragma once
// One environment variable set (or removed) for as long as the object lives.

#include <optional>
#include <string>

namespace zavo::test {

class ScopedEnvironment {
public:
    // nullptr removes the variable.
    ScopedEnvironment(const std::string& name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace zavo::test
