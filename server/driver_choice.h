#pragma once
// The user's stored settings, as both server programs start with them: the driver choice and
// the processor keeper. The window program
// keeps it through QSettings (ui/app_settings.h); the headless program reads the same INI file
// without Qt, so the reader below understands what QSettings writes for a string: sections,
// quoting, backslash and percent escapes, and the '@' that marks other types. tests/ui holds
// it to what QSettings itself reads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processor_keeper.h"

namespace zavo {

// The file is <config dir>/<organization>/<application>.ini, the key names group and entry.
inline constexpr char kSettingsOrganization[] = "Vandrell";
inline constexpr char kSettingsApplication[] = "ZAVO Server";
inline constexpr char kDriverNameKey[] = "driver/driverName";
// "off", "on" or "auto" (platform/processor_keeper.h); auto when missing.
inline constexpr char kProcessorKeeperKey[] = "server/processorKeeper";

// Seconds the headless program goes on serving after its last client has left; missing: the
// default. A program that opens and closes the device several times in a row (a device probe,
// a playlist played by one player run per song) finds the same server instead of starting
// one per open. The driver is closed meanwhile, so the device is free for others.
inline constexpr char kLingerKey[] = "server/linger";
inline constexpr int kDefaultLingerSeconds = 5;
inline constexpr int kMaxLingerSeconds = 3600;

// A file bigger than this is not a settings file of ours and is not read.
inline constexpr std::size_t kMaxSettingsFileSize = 1024 * 1024;

// $XDG_CONFIG_HOME/Vandrell/ZAVO Server.ini (~/.config when unset); empty when no
// configuration directory can be named.
std::string settingsFilePath();

// The driver name stored in INI text, as QSettings would read the key as a string; nothing
// when the key is missing, empty, or holds something else than one string. Lines that are not
// a section, a comment or a key=value are passed over; the last value of the key counts.
std::optional<std::string> storedDriverNameIn(std::string_view iniText);

// The same read from the file at `path`. A missing file has no choice and no problem; one that
// is not a regular file, is bigger than kMaxSettingsFileSize or can't be read has no choice and
// `problem` says why. Never blocks on what lies under the name.
std::optional<std::string> readStoredDriverName(const std::string& path, std::string& problem);

// Any string value stored in INI text under `key` ("group/entry"), read as the driver name is.
std::optional<std::string> storedStringIn(std::string_view iniText, std::string_view key);

// The processor keeper setting both programs start with, and where it came from.
struct KeeperChoice {
    KeeperMode mode = KeeperMode::Auto;
    std::string source;   // "the command line", the settings file's path, or "the default"
    std::string problem;  // why the stored setting was passed over; empty when it wasn't
};
// `given` (the command line) wins; else the value under kProcessorKeeperKey in the file at
// `path`; else auto. A stored value that is no setting, or a file that can't be read, leaves
// auto and says so in `problem`.
KeeperChoice chooseProcessorKeeper(const std::string& path, std::optional<KeeperMode> given);

// The linger both the command line and the settings may set, as the keeper's above: `given`
// wins, else the stored value (whole seconds, 0 to kMaxLingerSeconds), else the default.
struct LingerChoice {
    int seconds = kDefaultLingerSeconds;
    std::string problem;  // why the stored setting was passed over; empty when it wasn't
};
LingerChoice chooseLinger(const std::string& path, std::optional<int> given);
// A linger as written on the command line or stored: whole seconds, 0 to kMaxLingerSeconds.
std::optional<int> lingerSecondsIn(std::string_view text);

// The driver the window takes when none is stored: the first whose name contains "Quorvex",
// else the last containing "directx" (both in any case of letters), else the first; empty when
// `names` is.
std::string defaultDriverName(const std::vector<std::string>& names);

}  // namespace zavo
