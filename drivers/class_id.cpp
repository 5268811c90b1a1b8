/*
 * Parses the braced text form of a class id. The length, braces and four hyphen positions are
 * checked first. Each field is then read as hex into a local record, which is copied to *id only
 * when every digit parses.
 */
#include "drivers/class_id.h"

#include <cstring>

namespace zavo {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at `text`; false on any other character.
bool readHex(const char* text, int digits, uint32_t* value) {
    uint32_t result = 0;
    for (int i = 0; i < digits; ++i) {
        int digit = hexValue(text[i]);
        if (digit < 0) return false;
        // Each digit shifts in four bits, most significant first: "1A" gives 0x1, then 0x1A = 26.
        result = (result << 4) | static_cast<uint32_t>(digit);
    }
    *value = result;
    return true;
}

}  // namespace

bool parseClassId(const char* text, ZavoClassId* id) {
    if (text == nullptr || id == nullptr) return false;
    if (std::strlen(text) != kClassIdTextLength) return false;
    if (text[0] != '{' || text[37] != '}') return false;
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;

    ZavoClassId parsed{};
    uint32_t value = 0;
    if (!readHex(text + 1, 8, &value)) return false;
    parsed.data1 = value;
    if (!readHex(text + 10, 4, &value)) return false;
    parsed.data2 = static_cast<uint16_t>(value);
    if (!readHex(text + 15, 4, &value)) return false;
    parsed.data3 = static_cast<uint16_t>(value);
    // data4: two bytes before the last hyphen, six after it.
    static constexpr int kByteOffsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text + kByteOffsets[i], 2, &value)) return false;
        parsed.data4[i] = static_cast<uint8_t>(value);
    }
    *id = parsed;
    return true;
}

}  // namespace zavo
