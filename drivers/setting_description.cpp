/*
 * Checks and describes driver setting values against a plug-in's table of SettingDescription rows.
 * findSettingDescription picks the row for a value name. settingValueProblem then tests a value's
 * text against that row's kind, and settingValues renders what the row accepts; Word rows reuse
 * settingValues as their problem text. The unnamed helpers compare without letter case, strip
 * blanks, parse numbers strictly and split '|' lists, and keep no state.
 */
#include "drivers/setting_description.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace zavo {
namespace {

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Only spaces and tabs are stripped, so a trailing newline or carriage return still makes a value
// fail.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<double> numberIn(std::string_view text, bool whole) {
    // Copied so strtod and strtoll see a terminated string. The end pointer must reach it, so
    // "12abc" is refused, and so is "12.5" as a whole number, because parsing stops at the dot.
    const std::string copy(trimmed(text));
    if (copy.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = whole ? static_cast<double>(std::strtoll(copy.c_str(), &end, 10))
                               : std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != 0 || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::string number(double value) {
    std::ostringstream out;
    // Twelve significant digits print 8192 as "8192" and 0.5 as "0.5".
    out.precision(12);
    out << value;
    return out.str();
}

// "a||b" yields an empty middle word, but a trailing bar adds none because the loop ends once
// nothing is left. Null choices give an empty list.
std::vector<std::string_view> words(const char* choices) {
    std::vector<std::string_view> list;
    std::string_view rest = choices != nullptr ? choices : "";
    while (!rest.empty()) {
        const size_t bar = rest.find('|');
        list.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return list;
}

}  // namespace

const SettingDescription* findSettingDescription(const SettingDescription* table, int32_t count,
                                                 std::string_view name) {
    // Rows are tried in table order and the first match wins. A null table, or a count of zero or
    // less, finds nothing.
    for (int32_t i = 0; table != nullptr && i < count; ++i) {
        const std::string_view row = table[i].name;
        if (sameLetters(row, name)) return &table[i];
        // "prefix.N": the prefix, a dot and digits.
        if (row.size() > 2 && row.substr(row.size() - 2) == ".N") {
            // The prefix keeps the dot: for row "ch.N" it is "ch.", so "CH.12" matches while "ch."
            // and "ch.x" do not.
            const std::string_view prefix = row.substr(0, row.size() - 1);
            if (name.size() > prefix.size() && sameLetters(name.substr(0, prefix.size()), prefix)) {
                const std::string_view digits = name.substr(prefix.size());
                bool allDigits = true;
                for (const char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
                if (allDigits) return &table[i];
            }
        }
    }
    return nullptr;
}

std::string settingValues(const SettingDescription& row) {
    switch (row.kind) {
        case SettingKind::Whole:
        case SettingKind::Number:
            return number(row.minimum) + " to " + number(row.maximum);
        case SettingKind::Flag:
            return "0 or 1";
        case SettingKind::Word: {
            const std::vector<std::string_view> list = words(row.choices);
            std::string text;
            for (size_t i = 0; i < list.size(); ++i)
                text += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + std::string(list[i]);
            return text;
        }
        case SettingKind::Text:
            break;
    }
    return "text";
}

std::optional<std::string> settingValueProblem(const SettingDescription& row,
                                               std::string_view value) {
    switch (row.kind) {
        case SettingKind::Whole:
        case SettingKind::Number: {
            const bool whole = row.kind == SettingKind::Whole;
            const std::optional<double> v = numberIn(value, whole);
            // Both ends are included, and an unparsable value gets the same range text.
            if (v && *v >= row.minimum && *v <= row.maximum) return std::nullopt;
            return std::string(whole ? "a whole number" : "a number") + " from " +
                   number(row.minimum) + " to " + number(row.maximum);
        }
        case SettingKind::Flag: {
            const std::string_view v = trimmed(value);
            if (v == "0" || v == "1") return std::nullopt;
            return std::string("0 or 1");
        }
        case SettingKind::Word:
            for (const std::string_view word : words(row.choices))
                if (sameLetters(trimmed(value), word)) return std::nullopt;
            return settingValues(row);
        case SettingKind::Text:
            break;
    }
    // Text rows accept any value.
    return std::nullopt;
}

}  // namespace zavo
