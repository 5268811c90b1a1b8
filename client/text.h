#pragma once
// The client's name as its slot shows it: UTF-16, cut to the room there.

#include <cstddef>
#include <string>

namespace zavo::client {

// Converts UTF-8 to at most `maxUnits` UTF-16 units. Invalid bytes become U+FFFD; a character
// whose surrogate pair would not fit whole ends the text.
std::u16string toUtf16(const char* text, std::size_t maxUnits);

}  // namespace zavo::client
