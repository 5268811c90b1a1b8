// A driver's description of its Settings: which row a value's name falls under, and which
// values a row takes.

#include <gtest/gtest.h>

#include <iterator>

#include "drivers/setting_description.h"

namespace zavo::test {
namespace {

// Six rows, one of each kind the tests reach. The bounds of bufferSize and the "|"-separated words
// of input come back below in the expected refusals and in settingValues.
constexpr SettingDescription kRows[] = {
    {"bufferSize", SettingKind::Whole, 16, 8192, nullptr, "256", "frames"},
    {"sampleRate", SettingKind::Number, 1, 10000000, nullptr, "48000", "Hz"},
    {"timeInfo", SettingKind::Flag, 0, 0, nullptr, "1", "time record"},
    {"input", SettingKind::Word, 0, 0, "silence|sine|ramp", "sine", "what the inputs get"},
    {"capture", SettingKind::Text, 0, 0, nullptr, "none", "a path"},
    {"outputSampleType.N", SettingKind::Whole, -5, 5, nullptr, "19", "type of output N"},
};

// Matching ignores letter case but nothing else, so a trailing space or an extra letter finds no
// row. A row ending in ".N" takes one or more digits after the dot, or its own name as written,
// but not an empty suffix, "1x" or the bare stem.
TEST(SettingDescription, NamesFindTheirRowInAnyLetterCaseAndNumberedRowsTakeAnyNumber) {
    struct Case {
        const char* name;
        const char* row;  // null: none
    };
    const Case cases[] = {
        {"bufferSize", "bufferSize"},       {"BUFFERSIZE", "bufferSize"},
        {"buffersize ", nullptr},           {"bufferSizes", nullptr},
        {"outputSampleType.0", "outputSampleType.N"},
        {"OUTPUTSAMPLETYPE.127", "outputSampleType.N"},
        {"outputSampleType.", nullptr},     {"outputSampleType.N", "outputSampleType.N"},
        {"outputSampleType.1x", nullptr},   {"outputSampleType", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingDescription* row =
            findSettingDescription(kRows, static_cast<int32_t>(std::size(kRows)), c.name);
        // "(none)" stands in for a missing row, so a wrong null result fails the string comparison
        // instead of dereferencing null.
        if (c.row == nullptr)
            EXPECT_EQ(row, nullptr);
        else
            EXPECT_STREQ(row != nullptr ? row->name : "(none)", c.row);
    }
    // A null table with a count of zero finds nothing.
    EXPECT_EQ(findSettingDescription(nullptr, 0, "bufferSize"), nullptr);
}

// Whole rows accept surrounding spaces and both bounds, and refuse fractions, empty text and
// words. Number rows take fractions but refuse "nan". Flags take only 0 or 1, Word rows match
// their choices in any letter case, and Text rows take anything.
TEST(SettingDescription, ValuesOutsideARowAreRefusedWithWhatItTakes) {
    struct Case {
        int row;
        const char* value;
        const char* problem;  // null: taken
    };
    const Case cases[] = {
        {0, "256", nullptr},
        {0, " 16 ", nullptr},
        {0, "8192", nullptr},
        {0, "8193", "a whole number from 16 to 8192"},
        {0, "100000", "a whole number from 16 to 8192"},
        {0, "15", "a whole number from 16 to 8192"},
        {0, "256.5", "a whole number from 16 to 8192"},
        {0, "", "a whole number from 16 to 8192"},
        {0, "lots", "a whole number from 16 to 8192"},
        {1, "44100.5", nullptr},
        {1, "0", "a number from 1 to 10000000"},
        {1, "nan", "a number from 1 to 10000000"},
        {2, "0", nullptr},
        {2, "1", nullptr},
        {2, "yes", "0 or 1"},
        {2, "2", "0 or 1"},
        {3, "Ramp", nullptr},
        {3, "noise", "silence, sine or ramp"},
        {4, "/anything at all", nullptr},
        {5, "-5", nullptr},
        {5, "6", "a whole number from -5 to 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kRows[c.row].name) + " = '" + c.value + "'");
        const auto problem = settingValueProblem(kRows[c.row], c.value);
        // gtest evaluates the streamed message only when the assertion fails, so *problem is read
        // only when a problem is present.
        if (c.problem == nullptr)
            EXPECT_FALSE(problem.has_value()) << *problem;
        else
            EXPECT_EQ(problem.value_or("(taken)"), c.problem);
    }
    // The expected texts show how values are listed: a range gives "16 to 8192", words are joined
    // by commas and a final "or", and a Text row gives "text".
    EXPECT_EQ(settingValues(kRows[0]), "16 to 8192");
    EXPECT_EQ(settingValues(kRows[3]), "silence, sine or ramp");
    EXPECT_EQ(settingValues(kRows[4]), "text");
}

}  // namespace
}  // namespace zavo::test
