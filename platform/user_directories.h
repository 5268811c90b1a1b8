#pragma once
// The per-user directories of the XDG base directory rules that the programs use.

#include <string>

namespace zavo {

// $XDG_STATE_HOME/zavo, else $HOME/.local/state/zavo: the server's own log files. Empty when
// neither variable holds an absolute path (XDG asks that a relative value be ignored).
std::string userStateDirectory();

// $XDG_CONFIG_HOME, else $HOME/.config: where the settings of the user's programs live. Empty
// when neither variable holds an absolute path.
std::string userConfigDirectory();

// Creates every missing directory of `path` owner-only; true when it is a directory at the end.
bool makeDirectories(const std::string& path);

}  // namespace zavo
