/*
 * Reads the server's settings from the per-user INI file, which it reads whole under a size bound,
 * and pulls one key's string out of the text the way QSettings would parse it. storedStringIn
 * walks the lines and tracks the current section, and unescapedName and unescapedValue undo
 * QSettings' escaping. The choosers prefer a command-line value, then the stored string, and
 * otherwise keep the default. Any file that cannot be read and any value that cannot be used is
 * reported in a problem string.
 */
#include "server/driver_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/user_directories.h"

namespace zavo {
namespace {

// Only spaces and tabs count as blanks; other whitespace, such as a trailing CR, is kept, which is
// why storedStringIn strips the CR first.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The escapes never produce more than 0xFFFF (four hex digits at most, three octal), so three
// bytes suffice; for example 0xE9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t code) {
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone half of a UTF-16 pair
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Returns the digit's value, or -1 for anything that is not a hex digit, which the callers use as
// their stop test.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One value as QSettings reads a string: quoted parts keep their blanks and may hold ',' and
// ';', escapes are undone, an unquoted ';' begins a comment, an unquoted ',' makes a list
// (nothing: not one string).
std::optional<std::string> unescapedValue(std::string_view raw) {
    std::string out;
    bool quoted = false;
    // Unquoted blanks are dropped at both ends; inner ones stay.
    size_t keptLength = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A quote toggles quoting and is itself dropped; keptLength moves up, so blanks just
        // inside the quote, or before it, survive the final trim.
        if (c == '"') {
            quoted = !quoted;
            keptLength = out.size();
            continue;
        }
        // Outside quotes, a ';' ends the value as a comment, while a ',' means QSettings would
        // read a list, so no single string results.
        if (!quoted && c == ';') break;
        if (!quoted && c == ',') return std::nullopt;
        // A backslash as the very last character has nothing to escape, and the code below keeps
        // it as an ordinary character.
        if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            switch (e) {
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case 'x': {
                    uint32_t code = 0;
                    int digits = 0;
                    while (i + 1 < raw.size() && hexValue(raw[i + 1]) >= 0 && digits < 4) {
                        code = code * 16 + static_cast<uint32_t>(hexValue(raw[++i]));
                        ++digits;
                    }
                    appendUtf8(out, code);
                    break;
                }
                // Reads up to three octal digits, so \101 gives 65, the character A.
                case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                    uint32_t code = static_cast<uint32_t>(e - '0');
                    int digits = 1;
                    while (i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7' &&
                           digits < 3) {
                        code = code * 8 + static_cast<uint32_t>(raw[++i] - '0');
                        ++digits;
                    }
                    appendUtf8(out, code);
                    break;
                }
                default: out += e; break;  // \" \\ \' \? and anything unknown: the character
            }
            keptLength = out.size();
            continue;
        }
        // Blanks before any kept character are skipped. Later unquoted blanks are appended but
        // only counted once something follows them, so "  a b  " trims to "a b" at the resize.
        if (!quoted && (c == ' ' || c == '\t') && out.size() == 0) continue;
        out += c;
        if (quoted || (c != ' ' && c != '\t')) keptLength = out.size();
    }
    out.resize(keptLength);
    // QSettings marks values of other types with a leading '@' and doubles a string's own.
    if (!out.empty() && out[0] == '@') {
        // "@@x" becomes "@x"; any other leading '@' marks a non-string value and yields nothing.
        if (out.size() < 2 || out[1] != '@') return std::nullopt;
        out.erase(0, 1);
    }
    return out;
}

// Section and key names as QSettings writes them: "%XX" for a character it escapes.
std::string unescapedName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        // For example "a%20b" decodes to "a b"; a '%' without two hex digits after it stays
        // literal.
        if (name[i] == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 && hexValue(name[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

}  // namespace

// The path is empty when the user's config directory is unknown, and readSettingsText treats that
// as no file and no problem.
std::string settingsFilePath() {
    const std::string base = userConfigDirectory();
    if (base.empty()) return {};
    return base + "/" + kSettingsOrganization + "/" + kSettingsApplication + ".ini";
}

std::optional<std::string> storedDriverNameIn(std::string_view text) {
    return storedStringIn(text, kDriverNameKey);
}

std::optional<std::string> storedStringIn(std::string_view text, std::string_view key) {
    // A key without '/' makes both group and entry the whole key, since find gives npos and npos +
    // 1 wraps to 0.
    const std::string_view group = key.substr(0, key.find('/'));
    const std::string_view entry = key.substr(key.find('/') + 1);
    std::string section;
    std::optional<std::string> found;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A broken header leaves the section as it was, as if the line were not there.
            if (close != std::string_view::npos) section = unescapedName(trimmed(line.substr(1, close - 1)));
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // QSettings keeps a group as a section.
        if (section != group || unescapedName(trimmed(line.substr(0, equals))) != entry) continue;
        // Every matching line overwrites found, so the last one wins, even when it is a list that
        // yields nothing.
        found = unescapedValue(line.substr(equals + 1));
    }
    // An empty stored string counts the same as an absent key.
    if (found && found->empty()) return std::nullopt;
    return found;
}

namespace {

// The whole file at `path`, or nothing (see readStoredDriverName).
std::optional<std::string> readSettingsText(const std::string& path, std::string& problem) {
    problem.clear();
    if (path.empty()) return std::nullopt;
    // Non-blocking: a FIFO under the name must not hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A missing file is not a problem: nothing is returned and problem stays empty. Any other open
    // failure gives the errno text.
    if (fd < 0) {
        if (errno != ENOENT) problem = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "it is not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFileSize) {
        problem = "it has " + std::to_string(st.st_size) + " bytes, more than " +
                  std::to_string(kMaxSettingsFileSize);
    } else {
        // Bounded again while reading: the file may grow after the test.
        text.resize(kMaxSettingsFileSize + 1);
        size_t done = 0;
        // The buffer is one byte larger than the limit, so reading past the limit reveals that the
        // file grew; EOF or a read error ends the loop.
        while (done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) problem = std::strerror(errno);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        if (done > kMaxSettingsFileSize) problem = "it grew past " + std::to_string(kMaxSettingsFileSize) + " bytes";
        text.resize(done);
    }
    ::close(fd);
    // Any problem discards the text read so far, so a partly read file is never parsed.
    if (!problem.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> readStoredDriverName(const std::string& path, std::string& problem) {
    const std::optional<std::string> text = readSettingsText(path, problem);
    // Nothing is returned both when the key is absent and when the file failed; only problem tells
    // the two apart.
    return text ? storedDriverNameIn(*text) : std::nullopt;
}

KeeperChoice chooseProcessorKeeper(const std::string& path, std::optional<KeeperMode> given) {
    KeeperChoice choice;
    if (given) {
        choice.mode = *given;
        choice.source = "the command line";
        return choice;
    }
    // choice.mode keeps its default unless a valid stored name replaces it; a read problem or a
    // bad name is reported without changing it.
    choice.source = "the default";
    const std::optional<std::string> text = readSettingsText(path, choice.problem);
    const std::optional<std::string> stored =
        text ? storedStringIn(*text, kProcessorKeeperKey) : std::nullopt;
    if (!stored || stored->empty()) return choice;
    if (const std::optional<KeeperMode> mode = keeperModeNamed(*stored)) {
        choice.mode = *mode;
        choice.source = path;
    } else {
        choice.problem = std::string(kProcessorKeeperKey) + " is '" + *stored +
                         "', not off, on or auto";
    }
    return choice;
}

LingerChoice chooseLinger(const std::string& path, std::optional<int> given) {
    LingerChoice choice;
    if (given) {
        choice.seconds = *given;
        return choice;
    }
    const std::optional<std::string> text = readSettingsText(path, choice.problem);
    const std::optional<std::string> stored =
        text ? storedStringIn(*text, kLingerKey) : std::nullopt;
    // storedStringIn already turns an empty value into nothing, so an empty key keeps the default
    // without a problem.
    if (!stored) return choice;
    const std::optional<int> seconds = lingerSecondsIn(*stored);
    if (seconds) {
        choice.seconds = *seconds;
    } else {
        choice.problem = std::string(kLingerKey) + " is '" + *stored +
                         "', not a number of seconds from 0 to " +
                         std::to_string(kMaxLingerSeconds);
    }
    return choice;
}

std::optional<int> lingerSecondsIn(std::string_view text) {
    // At most four digits, so the value never exceeds 9999 and cannot overflow. Signs, blanks and
    // empty text are refused, while leading zeros pass: "0030" gives 30.
    if (text.empty() || text.size() > 4) return std::nullopt;
    int seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds > kMaxLingerSeconds) return std::nullopt;
    return seconds;
}

std::string defaultDriverName(const std::vector<std::string>& names) {
    const auto contains = [](const std::string& name, std::string_view part) {
        const auto lower = [](unsigned char c) { return std::tolower(c); };
        return std::search(name.begin(), name.end(), part.begin(), part.end(),
                           [&](char a, char b) { return lower(a) == lower(b); }) != name.end();
    };
    std::string chosen;
    // Matching ignores case. The first name containing the first part wins at once; otherwise the
    // last name containing "directx" wins, otherwise the first name. An empty list gives an empty
    // string.
    for (const std::string& name : names) {
        if (contains(name, "Quorvex")) return name;
        if (contains(name, "directx")) chosen = name;
    }
    if (chosen.empty() && !names.empty()) chosen = names.front();
    return chosen;
}

}  // namespace zavo
