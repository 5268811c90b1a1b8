/*
 * Splits a user's ALSA configuration text into the managed block and everything else, and rebuilds
 * the text with a fresh block appended at its end. Passing the result of withoutBlock to withBlock
 * therefore moves an existing block to the end of the file. moduleNamedIn pulls the quoted module
 * name out of a snippet.
 */
#include "tools/zavo-alsa-setup/user_alsa_config.h"

#include <sstream>

namespace zavo::tools {

// Lines before and after the block both go into before, each ended by a newline; a begin marker
// with no matching end drops the rest of the file.
UserAlsaConfig withoutBlock(const std::string& text) {
    UserAlsaConfig config;
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!inside && line == kBlockBegin) {
            inside = true;
            config.hadBlock = true;
            continue;
        }
        if (inside) {
            if (line == kDefaultLine) config.hadDefault = true;
            if (line == kBlockEnd) inside = false;
            continue;
        }
        config.before += line + "\n";
    }
    return config;
}

std::string withBlock(const UserAlsaConfig& config, const std::string& snippet, bool makeDefault) {
    std::string text = config.before;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(kBlockBegin) + "\n" + snippet;
    if (!snippet.empty() && snippet.back() != '\n') text += '\n';
    if (makeDefault) text += std::string(kDefaultLine) + "\n";
    text += std::string(kBlockEnd) + "\n";
    return text;
}

std::optional<std::string> moduleNamedIn(const std::string& snippet) {
    std::istringstream lines(snippet);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t key = line.find("lib \"");
        // A '#' ahead of the key means the line is commented out; with no '#' at all, find returns
        // npos, which is never below key.
        if (key == std::string::npos || line.find('#') < key) continue;
        // Skips the five characters of lib and the quote: for `  lib "zavo"` key is 2, begin 7 and
        // end 11, giving zavo.
        const size_t begin = key + 5;
        const size_t end = line.find('"', begin);
        if (end != std::string::npos && end > begin) return line.substr(begin, end - begin);
    }
    return std::nullopt;
}

}  // namespace zavo::tools
