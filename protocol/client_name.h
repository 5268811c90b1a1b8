#pragma once
// A client's name in its slot is UTF-16; everything else in the system speaks UTF-8. These
// are the only conversions between the two. Both take untrusted text: what a host hands in is
// often not valid UTF-8, and what a slot holds is whatever a client wrote. Each malformed
// sequence becomes one U+FFFD, so that the result is always valid in its own encoding.

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/shared_region.h"

namespace zavo {

// Units of a slot's name, leaving room for its terminator.
inline constexpr std::size_t kClientNameUnits = sizeof ClientSlot::clientName / sizeof(char16_t) - 1;

namespace text_detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// One code point from `s` (not past `end`), advancing it; a stray continuation byte, a lead
// byte that no code point begins with, a missing continuation, an overlong form, a surrogate
// or anything above U+10FFFF gives U+FFFD and consumes what was read of it.
inline char32_t nextFromUtf8(const unsigned char*& s, const unsigned char* end) {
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
        if (s == end || (*s & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (*s++ & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    return c;
}

inline void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace text_detail

// UTF-8 to at most `maxUnits` UTF-16 units; a character whose surrogate pair would not fit
// whole ends the text.
inline std::u16string utf8ToUtf16(std::string_view text, std::size_t maxUnits) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    while (s != end && *s != 0 && out.size() < maxUnits) {
        char32_t c = text_detail::nextFromUtf8(s, end);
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

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = text_detail::kReplacement;
        }
        text_detail::appendUtf8(out, c);
    }
    return out;
}

// The name a slot shows, read unit by unit (the client may be writing it) up to its
// terminator or the field's end, whichever comes first.
inline std::u16string slotClientName(const ClientSlot& slot) {
    std::u16string name;
    for (std::size_t i = 0; i < sizeof slot.clientName / sizeof(char16_t); ++i) {
        const char16_t unit = sharedLoad(slot.clientName[i], std::memory_order_relaxed);
        if (unit == 0) break;
        name.push_back(unit);
    }
    return name;
}

inline std::string slotClientNameUtf8(const ClientSlot& slot) {
    return utf16ToUtf8(slotClientName(slot));
}

}  // namespace zavo
