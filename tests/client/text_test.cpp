// The client's name as its slot shows it: what hosts hand in is often not valid UTF-8, and
// every malformed sequence must come out as one replacement character, never as a lone
// surrogate or a different character.

#include "client/text.h"

#include <gtest/gtest.h>

namespace zavo::client {
namespace {

TEST(ClientText, ValidTextConvertsAndMalformedSequencesBecomeOneReplacementEach) {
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
    for (const Case& c : cases) EXPECT_EQ(toUtf16(c.utf8, 128), c.utf16) << c.utf8;
}

TEST(ClientText, TheRoomIsKeptAndAPairThatWouldNotFitEndsTheText) {
    EXPECT_EQ(toUtf16("abcdef", 4), u"abcd");
    EXPECT_EQ(toUtf16("abc\xF0\x9F\x8E\xB9", 4), u"abc");
    EXPECT_EQ(toUtf16("ab\xF0\x9F\x8E\xB9", 4), u"ab\U0001F3B9");
    EXPECT_EQ(toUtf16("", 4), u"");
}

}  // namespace
}  // namespace zavo::client
