#pragma once
// The text form of a class id: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}. Writing it is
// class_id_text.h's, which the driver plug-ins share.

#include "drivers/class_id_text.h"
#include "drivers/zavo_driver.h"

namespace zavo {

// Parses the text form, hex digits in either case. Anything else (another length, missing
// braces or hyphens, a non-hex digit, surrounding blanks) is refused: false, *id untouched.
bool parseClassId(const char* text, ZavoClassId* id);

}  // namespace zavo
