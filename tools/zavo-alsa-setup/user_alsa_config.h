#pragma once
// The block that zavo-alsa-setup keeps in a user's ALSA configuration (~/.asoundrc): the
// installed conf.d snippet that defines the device `zavo`, and, when the user wants it, the
// line that makes `zavo` the default device. Everything else in the file stays as it is.

#include <optional>
#include <string>

namespace zavo::tools {

inline constexpr char kBlockBegin[] =
    "# >>> ZAVO Server: the ALSA device zavo, written by zavo-alsa-setup "
    "(zavo-alsa-setup --remove takes it out)";
inline constexpr char kBlockEnd[] = "# <<< ZAVO Server";
inline constexpr char kDefaultLine[] = "pcm.!default zavo";

struct UserAlsaConfig {
    std::string before;  // the file without the block
    bool hadBlock = false;
    bool hadDefault = false;  // the block made zavo the default
};

// Splits the file's text into the block and the rest.
UserAlsaConfig withoutBlock(const std::string& text);

// The file's text with the block (holding `snippet`, and the default line when `makeDefault`)
// at its end, after whatever else the file holds.
std::string withBlock(const UserAlsaConfig& config, const std::string& snippet, bool makeDefault);

// The module that a snippet's `lib "..."` line names; nothing when there is none.
std::optional<std::string> moduleNamedIn(const std::string& snippet);

}  // namespace zavo::tools
