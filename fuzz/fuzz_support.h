#pragma once
// What every fuzz target sets up once: a private object namespace, a registry root of its
// own with the fuzz drivers registered under the names below, and silence for the log.

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" void zavoFuzzDriverSetScript(const uint8_t* data, size_t size);

namespace zavo::fuzz {

inline constexpr char kDriverName[] = "Fuzz Driver";  // the scripted driver
inline constexpr char kLayoutDriverName[] = "Fuzz Layout Driver";

// The registry root made for this process.
const std::string& prepareEnvironment();

}  // namespace zavo::fuzz
