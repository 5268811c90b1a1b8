/*
 * Tests parseClassId and formatClassId. Parsing accepts only the braced 8-4-4-4-12 hex form, in
 * any letter case, and leaves the output untouched when it refuses. Formatting writes uppercase
 * digits with leading zeros, so a formatted id parses back to an equal value.
 */
#include "drivers/class_id.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zavo {
namespace {

TEST(ClassId, ParsesEitherCaseIntoTheFields) {
    for (const char* text :
         {"{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}", "{2a5f0c1e-7a10-4c3b-9e55-5a41564f5349}",
          "{2a5F0c1E-7A10-4c3B-9e55-5A41564f5349}"}) {
        ZavoClassId id{};
        ASSERT_TRUE(parseClassId(text, &id)) << text;
        // The first 8 digits fill data1, the next two groups of 4 fill data2 and data3, and the
        // last 16 digits fill the eight data4 bytes in text order.
        EXPECT_EQ(id.data1, 0x2A5F0C1Eu);
        EXPECT_EQ(id.data2, 0x7A10u);
        EXPECT_EQ(id.data3, 0x4C3Bu);
        const uint8_t data4[8] = {0x9E, 0x55, 0x5A, 0x41, 0x56, 0x4F, 0x53, 0x49};
        EXPECT_EQ(std::memcmp(id.data4, data4, 8), 0);
        // The output is uppercase whatever case the input used.
        EXPECT_EQ(formatClassId(id), "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}");
    }
}

TEST(ClassId, RefusesEveryOtherForm) {
    const char* const malformed[] = {
        "",
        "2A5F0C1E-7A10-4C3B-9E55-5A41564F5349",      // no braces
        "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349",     // no closing brace
        "(2A5F0C1E-7A10-4C3B-9E55-5A41564F5349)",    // other brackets
        "{2A5F0C1E-7A10-4C3B-9E55-5A41564F53490}",   // one digit too many
        "{2A5F0C1E-7A10-4C3B-9E55-5A41564F534}",     // one digit short
        "{2A5F0C1E7A10-4C3B-9E55-5A41564F53490}",    // hyphen missing
        "{2A5F0C1E-7A104-C3B-9E55-5A41564F5349}",    // hyphen moved
        "{2A5F0C1G-7A10-4C3B-9E55-5A41564F5349}",    // not hex
        "{2A5F0C1E-7A10-4C3B-9E55-5A41564F534 }",    // blank inside
        " {2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}",   // leading blank
        "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}\n",  // trailing line feed
        "{+A5F0C1E-7A10-4C3B-9E55-5A41564F5349}",    // sign
    };
    for (const char* text : malformed) {
        // A nonzero preset lets the next check see that a refused parse writes nothing.
        ZavoClassId id{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
        const ZavoClassId before = id;
        EXPECT_FALSE(parseClassId(text, &id)) << '"' << text << '"';
        EXPECT_TRUE(id == before) << '"' << text << '"';
    }
    ZavoClassId id{};
    // A null text or a null output pointer is refused as well.
    EXPECT_FALSE(parseClassId(nullptr, &id));
    EXPECT_FALSE(parseClassId("{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}", nullptr));
}

TEST(ClassId, FormatsWithLeadingZeros) {
    ZavoClassId id{0x1, 0x2, 0x3, {0, 0xA, 0, 0, 0, 0, 0, 0xFF}};
    // Each field is zero-padded to its width, so 0x1 becomes 00000001 and data4 byte 0xA becomes
    // 0A.
    EXPECT_EQ(formatClassId(id), "{00000001-0002-0003-000A-0000000000FF}");
    ZavoClassId parsed{};
    ASSERT_TRUE(parseClassId(formatClassId(id).c_str(), &parsed));
    EXPECT_TRUE(parsed == id);
}

}  // namespace
}  // namespace zavo
