#pragma once
// The driver choice of the window and the headless program: the key driver/driverName of their
// INI settings file, written here without Qt in the form its reader expects.

#include <string>

namespace zavo::registry_tool {

// The user's settings file: $XDG_CONFIG_HOME/Vandrell/ZAVO Server.ini ($HOME/.config when
// XDG_CONFIG_HOME is unset or empty). Empty when neither variable is set.
std::string userChoiceFile();
// The machine's, which the programs fall back on for keys the user's file lacks: below the
// first directory of $XDG_CONFIG_DIRS, else below /etc/xdg.
std::string systemChoiceFile();

// The value as the settings reader takes it back unchanged: quoted when it holds a separator
// or blanks at its ends, with quotes, backslashes and blank controls escaped and a leading '@'
// doubled. False for other control characters, which no driver name should hold.
bool encodeIniValue(const std::string& value, std::string* encoded);

// Sets driver/driverName in `file` to `name`: every other line stays as it was, a missing file
// (and its directory) is created, and the file is replaced in one step. An empty string, or
// why not.
std::string storeDriverChoice(const std::string& file, const std::string& name);

}  // namespace zavo::registry_tool
