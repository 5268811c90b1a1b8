#include "client/text.h"

namespace zavo::client {

namespace {

// One code point from `s`, advancing it; malformed input (a stray continuation byte, a lead
// byte that no code point begins with, a missing continuation, an overlong form, a surrogate,
// anything above U+10FFFF) gives U+FFFD and consumes what was read of it.
char32_t nextCodePoint(const unsigned char*& s) {
    constexpr char32_t kReplacement = 0xFFFD;
    const unsigned char lead = *s++;
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        c = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        c = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return kReplacement;
    }
    for (int i = 0; i < extra; ++i) {
        if ((*s & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (*s++ & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    return c;
}

}  // namespace

std::u16string toUtf16(const char* text, std::size_t maxUnits) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0 && out.size() < maxUnits) {
        char32_t c = nextCodePoint(s);
        if (c >= 0x10000) {
            if (out.size() + 2 > maxUnits) break;
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace zavo::client
