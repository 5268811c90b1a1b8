#pragma once
// Settings of a device plug-in: the values of the key clsid/{id}/Settings in the registry
// (platform/registry.h), one file per value holding text, each taken from the first registry
// root that has it, so the user's root overrides the machine's value by value. Names match
// without regard to case; one trailing newline is ignored; a number that doesn't parse counts
// as absent. Shared by the project's device plug-ins and their helper programs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "drivers/class_id_text.h"
#include "drivers/zavo_driver.h"

namespace zavo::plugin {

// A whole text (blanks around it allowed) as an integer or a number, or nothing.
std::optional<int64_t> parseInteger(const std::string& text);
std::optional<double> parseNumber(const std::string& text);
// Lower case, for comparing names and words without regard to case.
std::string lowerCase(std::string text);
// Without the blanks around it.
std::string trimmed(const std::string& text);

// Reads a file of the registry directory: at most `maxBytes` bytes of it (`cut` tells whether
// there was more). Nothing when it is not a regular file or cannot be read. Never blocks: a
// FIFO put under a value's name would otherwise hold the reading thread for good.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes,
                                           bool* cut = nullptr);

// The name of the class key clsid/<id> in the registry, matched without regard to case (the
// first match in enumeration order decides, as for the catalogue).
std::optional<std::string> findClassKey(const ZavoClassId& id);

class DriverSettings {
public:
    DriverSettings() = default;
    // Reads every value of the registry key `keyPath` (a missing key gives no values);
    // `directory` is where the values are looked for first.
    DriverSettings(const std::string& keyPath, const std::string& directory);

    // The key's directory in the first registry root, where a plug-in may keep files of its
    // own beside the values.
    const std::string& directory() const { return directory_; }
    // The value as written, or null.
    const std::string* text(const std::string& name) const;
    // The value without surrounding blanks, or `fallback`.
    std::string string(const std::string& name, const std::string& fallback) const;
    // An integer within low..high, or nothing (absent, malformed or out of range).
    std::optional<int64_t> integer(const std::string& name, int64_t low, int64_t high) const;
    // An integer; values beyond the bounds are taken as the nearest bound.
    std::optional<int64_t> clamped(const std::string& name, int64_t low, int64_t high) const;
    std::optional<double> number(const std::string& name) const;
    std::optional<bool> flag(const std::string& name) const;

    void set(const std::string& name, const std::string& value);
    // Every value, by lower-case name.
    const std::map<std::string, std::string>& all() const { return values_; }

private:
    std::string directory_;
    std::map<std::string, std::string> values_;  // by lower-case name
};

// The settings of the object being created: the class key's values when the class has a key,
// else those of `defaultId`'s key (which need not exist). Nothing when `id` is neither
// registered nor `defaultId`.
std::optional<DriverSettings> settingsForClass(const ZavoClassId& id, const ZavoClassId& defaultId);

}  // namespace zavo::plugin
