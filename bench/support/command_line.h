#pragma once
// The benchmark programs' comma-separated option values ("1,4,16", "auto,off").

#include <string>
#include <vector>

namespace zavo::bench {

std::vector<std::string> parseWords(const std::string& text);
// Each word as a number (0 where it is none).
std::vector<int> parseList(const std::string& text);
// Strict forms for programs that must not run hours on a mistyped value: false unless the
// whole text is one number (each word one whole number) within [low, high].
bool parseNumber(const std::string& text, double low, double high, double& value);
bool parseCounts(const std::string& text, int low, int high, std::vector<int>& values);

}  // namespace zavo::bench
