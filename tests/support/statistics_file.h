#pragma once
// The statistics files the drivers write when a test asks for them (the "stats" setting):
// one "<name> <count>" a line.

#include <cstdint>
#include <string>

namespace zavo::test {

// One count of the file; -1 when the file or the name is missing.
int64_t readStatistic(const std::string& file, const std::string& name);

}  // namespace zavo::test
