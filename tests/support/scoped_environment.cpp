/*
 * Saves the variable's earlier value, if it had one, when constructed and puts it back when
 * destroyed; a variable that had none is removed again.
 */
#include "tests/support/scoped_environment.h"

#include <cstdlib>

namespace zavo::test {

ScopedEnvironment::ScopedEnvironment(const std::string& name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value != nullptr) {
        setenv(name_.c_str(), value, 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace zavo::test
