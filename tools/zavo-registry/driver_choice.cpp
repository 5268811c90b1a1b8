/*
 * Finds the user's and the machine's settings file from the XDG base-directory variables and
 * rewrites the driver choice in one of them without touching any other line. storeDriverChoice
 * encodes the name with encodeIniValue, reads the file through readWhole, splits it into lines and
 * scans them with trim and continues. It then replaces each driverName entry of the driver
 * section, or adds one, while keeping the file's own line ends. The result goes to a temporary
 * file beside the target, which is renamed over it, so readers see either the old file or the new
 * one.
 */
#include "tools/zavo-registry/driver_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace zavo::registry_tool {

namespace {

constexpr char kOrganization[] = "Vandrell";
constexpr char kApplication[] = "ZAVO Server";
constexpr char kSection[] = "driver";
constexpr char kKey[] = "driverName";
// The window refuses a bigger settings file; so does this.
constexpr size_t kMaxFileBytes = 1024 * 1024;

std::string fileBelow(const std::string& base) {
    return base + "/" + kOrganization + "/" + kApplication + ".ini";
}

// Only spaces and tabs are stripped. Text that is empty or all blank gives an empty string. For
// example, " driver \t" has its first non-blank at 1 and its last at 6, so the result is "driver".
std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A line ending in an odd number of backslashes goes on on the next one.
bool continues(const std::string& line) {
    // The backslashes are counted from the end: "a\\" with two backslashes is an escaped backslash
    // and ends there, while one or three backslashes carry the value on. Callers pass the line
    // with its '\r' already stripped.
    size_t count = 0;
    for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++count;
    return count % 2 == 1;
}

std::string readWhole(const std::string& path, std::string* problem) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or device at that path until fstat turns it
    // away as not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file sets no problem: empty text with an empty problem means a new file is
        // started.
        if (errno != ENOENT) *problem = std::strerror(errno);
        return std::string();
    }
    struct stat status {};
    std::string text;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *problem = "not a regular file";
    } else if (static_cast<size_t>(status.st_size) > kMaxFileBytes) {
        *problem = "bigger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else {
        char chunk[4096];
        for (;;) {
            ssize_t got = read(fd, chunk, sizeof chunk);
            // A read broken by a signal is retried rather than taken for the end of the file.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                *problem = std::strerror(errno);
                break;
            }
            if (got == 0) break;
            text.append(chunk, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    // The text may be partial after a problem, so callers look at `problem` before using it.
    return text;
}

}  // namespace

// XDG_CONFIG_HOME comes first and HOME/.config second. An empty variable counts as unset, and an
// empty result tells the caller that there is no user file.
std::string userChoiceFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] != '\0') return fileBelow(config);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return fileBelow(std::string(home) + "/.config");
    return std::string();
}

std::string systemChoiceFile() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    // Only the part before the first colon is used. "/opt/xdg:/etc/xdg" gives "/opt/xdg". An unset
    // variable or a leading colon gives an empty string, which falls back to /etc/xdg.
    std::string first = dirs != nullptr ? std::string(dirs).substr(0, std::strcspn(dirs, ":")) : "";
    return fileBelow(first.empty() ? "/etc/xdg" : first);
}

bool encodeIniValue(const std::string& value, std::string* encoded) {
    // Commas, semicolons and '=' would split or end the value, and blanks at its ends would be
    // trimmed on reading, so any of them makes the value quoted. "Out, In" becomes "Out, In" in
    // quotes.
    const bool quoted = value.find_first_of(",;=") != std::string::npos ||
                        (!value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                            value.back() == ' ' || value.back() == '\t'));
    std::string out = quoted ? "\"" : "";
    // A leading '@' marks a typed value such as @ByteArray(...); doubled, it is a plain one.
    if (!value.empty() && value.front() == '@') out += '@';
    for (char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Other control characters make the function fail before `encoded` is assigned, so
                // the caller's string stays as it was.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
                out += c;
        }
    }
    if (quoted) out += '"';
    *encoded = std::move(out);
    return true;
}

std::string storeDriverChoice(const std::string& link, const std::string& name) {
    // A settings file kept elsewhere behind a link stays there; the link stays a link.
    std::error_code resolved;
    // Links in the existing part of the path are resolved, so the rename below replaces the file
    // the link points to. If resolving fails, the path is used as given.
    std::string file = std::filesystem::weakly_canonical(link, resolved).string();
    if (resolved) file = link;
    std::string encoded;
    // The name is checked before the file is read, so a name with a control character leaves the
    // file untouched.
    if (!encodeIniValue(name, &encoded)) return "the name holds a control character";
    std::string problem;
    const std::string text = readWhole(file, &problem);
    if (!problem.empty()) return file + ": " + problem;

    std::vector<std::string> lines;
    // A final '\n' adds no empty last line, because the loop stops when begin reaches the size.
    // "a\nb" gives two lines and "a\n" gives one.
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    // A file written on another system keeps its line ends.
    const bool crlf = !lines.empty() && !lines.front().empty() && lines.front().back() == '\r';
    const std::string newLine = crlf ? "\r\n" : "\n";
    auto bare = [](const std::string& line) {
        return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    };

    const std::string entry = std::string(kKey) + "=" + encoded;
    bool inSection = false;
    bool stored = false;
    size_t sectionLine = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = trim(bare(lines[i]));
        if (!line.empty() && line.front() == '[') {
            // Any header closes the section before it. Only a header whose trimmed text between
            // the brackets is exactly the section name opens it, and sectionLine keeps the first
            // such header for an insertion.
            inSection = line.back() == ']' && trim(line.substr(1, line.size() - 2)) == kSection;
            if (inSection && sectionLine == std::string::npos) sectionLine = i;
            continue;
        }
        // Blank lines and lines starting with ';' or '#' are skipped, so a commented-out key is
        // left as it is.
        if (!inSection || line.empty() || line.front() == ';' || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || trim(line.substr(0, equals)) != kKey) continue;
        // Every copy of the key gets the name, so no later one wins over it; lines that the
        // old value went on to are part of it.
        size_t last = i;
        while (last + 1 < lines.size() && continues(bare(lines[last]))) ++last;
        // Continuation lines of the old value are erased, so `lines.size()` shrinks and the loop
        // goes on at the line after the new entry.
        lines.erase(lines.begin() + static_cast<long>(i) + 1,
                    lines.begin() + static_cast<long>(last) + 1);
        lines[i] = entry + (crlf ? "\r" : "");
        stored = true;
    }
    // With no entry anywhere but a section present, the entry goes right after the first section
    // header.
    if (!stored && sectionLine != std::string::npos) {
        lines.insert(lines.begin() + static_cast<long>(sectionLine) + 1,
                     entry + (crlf ? "\r" : ""));
    } else if (!stored) {
        // A new section is added at the end, after a blank line unless the file already ends with
        // one. An empty file gets no leading blank line.
        if (!lines.empty() && !trim(bare(lines.back())).empty()) lines.push_back(crlf ? "\r" : "");
        lines.push_back(std::string("[") + kSection + "]" + (crlf ? "\r" : ""));
        lines.push_back(entry + (crlf ? "\r" : ""));
    }
    std::string output;
    // Every line, the last included, ends with newLine, so a file without a final line end gains
    // one.
    for (const std::string& line : lines) output += bare(line) + newLine;

    const std::filesystem::path path(file);
    std::error_code error;
    // create_directories succeeds when the directories already exist, so only a real failure stops
    // here.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return path.parent_path().string() + ": " + error.message();
    std::string temporary = file + ".XXXXXX";
    // The temporary file lies in the same directory, so the rename stays on one filesystem.
    // mkostemp creates it with mode 0600, so the mode is set on it below.
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return path.parent_path().string() + ": " + std::strerror(errno);
    struct stat status {};
    mode_t mode = 0644;
    // An existing file keeps its permission bits, and a new file gets 0644.
    if (stat(file.c_str(), &status) == 0) mode = status.st_mode & 07777;
    int result = 0;
    // write may take only part of the buffer, so the loop goes on from `done` until all bytes are
    // written or an error other than EINTR occurs.
    for (size_t done = 0; done < output.size() && result == 0;) {
        ssize_t written = write(fd, output.data() + done, output.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0)
            result = errno;
        else
            done += static_cast<size_t>(written);
    }
    if (result == 0 && fchmod(fd, mode) != 0) result = errno;
    if (::close(fd) != 0 && result == 0) result = errno;
    // The rename replaces the file in one step. It runs only after the data, the mode and the
    // close have succeeded.
    if (result == 0 && rename(temporary.c_str(), file.c_str()) != 0) result = errno;
    if (result != 0) {
        // On any failure the temporary file is removed, and the old file remains as it was.
        unlink(temporary.c_str());
        return file + ": " + std::strerror(result);
    }
    return std::string();
}

}  // namespace zavo::registry_tool
