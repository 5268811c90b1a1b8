/*
 * Splits option text at commas and reads the pieces as numbers, either leniently or strictly
 * within bounds.
 */
#include "bench/support/command_line.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace zavo::bench {

std::vector<std::string> parseWords(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) out.push_back(item);
    return out;
}

std::vector<int> parseList(const std::string& text) {
    std::vector<int> out;
    for (const std::string& word : parseWords(text)) out.push_back(std::atoi(word.c_str()));
    return out;
}

bool parseNumber(const std::string& text, double low, double high, double& value) {
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The negated range test also rejects NaN, because every comparison with NaN is false.
    if (text.empty() || end == nullptr || *end != 0 || !(parsed >= low && parsed <= high))
        return false;
    value = parsed;
    return true;
}

bool parseCounts(const std::string& text, int low, int high, std::vector<int>& values) {
    std::vector<int> out;
    for (const std::string& word : parseWords(text)) {
        char* end = nullptr;
        const long parsed = std::strtol(word.c_str(), &end, 10);
        if (word.empty() || *end != 0 || parsed < low || parsed > high) return false;
        out.push_back(static_cast<int>(parsed));
    }
    // Empty text gives no words, so the loop above would accept it; it is refused here instead.
    if (out.empty()) return false;
    values = std::move(out);
    return true;
}

}  // namespace zavo::bench
