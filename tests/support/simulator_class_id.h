#pragma once
// The class id under which the tests and benchmarks register and create the bundled
// simulator, in text for the registry and as the driver interface takes it.

#include "drivers/zavo_driver.h"

namespace zavo::test {

inline constexpr char kSimulatorClassText[] = "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}";
inline constexpr ZavoClassId kSimulatorClassId = {
    0x2A5F0C1E, 0x7A10, 0x4C3B, {0x9E, 0x55, 0x5A, 0x41, 0x56, 0x4F, 0x53, 0x49}};

}  // namespace zavo::test
