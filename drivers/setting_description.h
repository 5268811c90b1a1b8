#pragma once
// What a driver plug-in tells of its Settings (the values under its class key in the
// registry), so that tools can list them and refuse a value the driver would not take. A
// plug-in that describes them exports, beside zavoCreateInstance,
//
//   extern "C" const zavo::SettingDescription* zavoDescribeSettings(int32_t* count);
//
// returning its table, valid for as long as the library stays loaded, and the number of rows
// in *count. The server never calls it; a plug-in without it simply describes nothing.
//
// Like zavo_driver.h this header depends on nothing else of the project.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

inline constexpr char kDescribeSettingsSymbol[] = "zavoDescribeSettings";

enum class SettingKind : int32_t {
    Whole = 0,   // a whole number from `minimum` to `maximum` (blanks around it allowed)
    Number = 1,  // any number from `minimum` to `maximum`
    Flag = 2,    // 0 or 1
    Word = 3,    // one of the words in `choices`, in any letter case
    Text = 4,    // one line of anything: a name, a path, a list
};

struct SettingDescription {
    const char* name;          // the value's name; a trailing ".N" stands for .0, .1, ...
    SettingKind kind;
    double minimum;            // Whole and Number: the range, both ends included
    double maximum;
    const char* choices;       // Word: the words, separated by '|'; else null
    const char* defaultValue;  // what applies without the value, for people
    const char* meaning;       // one line for people
};

using DescribeSettingsFunction = const SettingDescription* (*)(int32_t* count);

// The row that describes the value `name` (letter case aside, ".N" rows for any number N);
// null when none does.
const SettingDescription* findSettingDescription(const SettingDescription* table, int32_t count,
                                                 std::string_view name);

// Why `value` is not one the row describes ("a whole number from 16 to 8192"); nothing when
// it is.
std::optional<std::string> settingValueProblem(const SettingDescription& row,
                                               std::string_view value);

// The values a row takes, for people: "16 to 8192", "0 or 1", "silence, sine, ramp or
// loopback", "text".
std::string settingValues(const SettingDescription& row);

}  // namespace zavo
