#pragma once
// The text form of a class id: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.

#include <cstddef>
#include <string>

#include "drivers/zavo_driver.h"

namespace zavo {

// Characters of the text form, braces included, without a terminating zero.
inline constexpr size_t kClassIdTextLength = 38;

// Parses the text form, hex digits in either case. Anything else (another length, missing
// braces or hyphens, a non-hex digit, surrounding blanks) is refused: false, *id untouched.
bool parseClassId(const char* text, ZavoClassId* id);

// The text form with upper-case hex digits.
std::string formatClassId(const ZavoClassId& id);

}  // namespace zavo
