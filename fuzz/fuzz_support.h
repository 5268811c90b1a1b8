#pragma once
// What every fuzz target sets up once: a private object namespace, a registry root of its
// own with the scripted driver registered as "Fuzz Driver", and silence for the log.

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" void zavoFuzzDriverSetScript(const uint8_t* data, size_t size);

namespace zavo::fuzz {

inline constexpr char kDriverName[] = "Fuzz Driver";

// The registry root made for this process.
const std::string& prepareEnvironment();

}  // namespace zavo::fuzz
