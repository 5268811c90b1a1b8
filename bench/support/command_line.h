#pragma once
// The benchmark programs' comma-separated option values ("1,4,16", "auto,off").

#include <string>
#include <vector>

namespace zavo::bench {

std::vector<std::string> parseWords(const std::string& text);
// Each word as a number (0 where it is none).
std::vector<int> parseList(const std::string& text);

}  // namespace zavo::bench
