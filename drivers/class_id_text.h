#pragma once
// The text form of a class id, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, as the registry's
// class keys are named. Header-only and, like zavo_driver.h, free of the rest of the project,
// so that the host and the driver plug-ins spell class keys alike.

#include <cstddef>
#include <cstdio>
#include <string>

#include "drivers/zavo_driver.h"

namespace zavo {

// Characters of the text form, braces included, without a terminating zero.
inline constexpr size_t kClassIdTextLength = 38;

// The text form with upper-case hex digits.
inline std::string formatClassId(const ZavoClassId& id) {
    char text[kClassIdTextLength + 1];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.data1), static_cast<unsigned>(id.data2),
                  static_cast<unsigned>(id.data3), id.data4[0], id.data4[1], id.data4[2],
                  id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
    return text;
}

}  // namespace zavo
