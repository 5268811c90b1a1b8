/*
 * copyText writes at most capacity minus one bytes of text, then a terminator.
 */
#include "plugins/common/driver_object.h"

#include <algorithm>
#include <cstring>

namespace zavo::plugin {

void copyText(char* target, std::size_t capacity, const std::string& text) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

}  // namespace zavo::plugin
