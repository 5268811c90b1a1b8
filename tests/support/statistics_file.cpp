/*
 * Reads whitespace-separated name and count pairs and returns the first count whose name matches,
 * else -1.
 */
#include "tests/support/statistics_file.h"

#include <fstream>

namespace zavo::test {

int64_t readStatistic(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string key;
    int64_t value = 0;
    while (in >> key >> value)
        if (key == name) return value;
    return -1;
}

}  // namespace zavo::test
