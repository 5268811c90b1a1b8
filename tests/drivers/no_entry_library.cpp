// A shared library that is not a driver: it lacks the entry point.
#include <cstdint>

extern "C" int32_t zavoSomethingElse() {
    return 42;
}
