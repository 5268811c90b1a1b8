#include "bench/support/command_line.h"

#include <cstdlib>
#include <sstream>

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

}  // namespace zavo::bench
