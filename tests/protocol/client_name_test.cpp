// The client's name between UTF-8 (hosts, logs, tools) and UTF-16 (its slot): what hosts
// hand in is often not valid UTF-8 and what a slot holds is whatever a client wrote, so every
// malformed sequence must come out as one replacement character, and the result must always
// be valid in its own encoding.

#include "protocol/client_name.h"

#include <gtest/gtest.h>

#include <memory>

namespace zavo {
namespace {

TEST(ClientName, ValidUtf8ConvertsAndMalformedSequencesBecomeOneReplacementEach) {
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"Mixer", u"Mixer"},
        {"Cr\xC3\xA8me \xE4\xB8\xAD", u"Cr\u00E8me \u4E2D"},
        {"\xF0\x9F\x8E\xB9", u"\U0001F3B9"},                    // outside the BMP: a pair
        {"a\x80z", u"a\uFFFDz"},                               // stray continuation byte
        {"a\xC3z", u"a\uFFFDz"},                               // missing continuation
        {"a\xC3", u"a\uFFFD"},                                 // cut at the end
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                         // overlong '/': no lead
        {"\xE0\x80\xAF", u"\uFFFD"},                           // overlong in three bytes
        {"\xED\xA0\x80", u"\uFFFD"},                           // a surrogate's code point
        {"\xF4\x90\x80\x80", u"\uFFFD"},                       // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // no such lead
        {"\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.utf8, 128), c.utf16) << c.utf8;
}

TEST(ClientName, TheRoomIsKeptAndAPairThatWouldNotFitEndsTheText) {
    EXPECT_EQ(utf8ToUtf16("abcdef", 4), u"abcd");
    EXPECT_EQ(utf8ToUtf16("abc\xF0\x9F\x8E\xB9", 4), u"abc");
    EXPECT_EQ(utf8ToUtf16("ab\xF0\x9F\x8E\xB9", 4), u"ab\U0001F3B9");
    EXPECT_EQ(utf8ToUtf16("", 4), u"");
    // Text cut inside a sequence: the view's end counts, not a terminator beyond it.
    EXPECT_EQ(utf8ToUtf16(std::string_view("\xE4\xB8\xAD", 2), 8), u"\uFFFD");
}

TEST(ClientName, Utf16BecomesValidUtf8AndUnpairedSurrogatesAReplacementEach) {
    struct Case {
        std::u16string utf16;
        const char* utf8;
    };
    const Case cases[] = {
        {u"Mixer", "Mixer"},
        {u"Cr\u00E8me \u4E2D", "Cr\xC3\xA8me \xE4\xB8\xAD"},
        {u"\U0001F3B9 keys", "\xF0\x9F\x8E\xB9 keys"},
        {std::u16string(u"a") + char16_t(0xD83C) + u"z", "a\xEF\xBF\xBDz"},  // lone high
        {std::u16string(u"a") + char16_t(0xDFB9), "a\xEF\xBF\xBD"},          // lone low
        {std::u16string(1, char16_t(0xDFB9)) + char16_t(0xD83C),              // reversed pair
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
}

TEST(ClientName, ASlotWithoutATerminatorIsReadToTheFieldsEndOnly) {
    auto slot = std::make_unique<ClientSlot>();
    for (char16_t& unit : slot->clientName) unit = u'x';
    EXPECT_EQ(slotClientName(*slot), std::u16string(128, u'x'));
    slot->clientName[3] = 0;
    EXPECT_EQ(slotClientNameUtf8(*slot), "xxx");
}

}  // namespace
}  // namespace zavo
