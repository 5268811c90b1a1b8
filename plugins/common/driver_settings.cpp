#include "plugins/common/driver_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace zavo::plugin {

namespace {

// Values are short texts; anything longer is cut, which makes a number value invalid.
constexpr size_t kMaxValueBytes = 4096;

std::optional<std::string> readValueFile(const std::string& path) {
    auto text = readRegularFile(path, kMaxValueBytes);
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

template <typename T>
std::optional<T> parse(const std::string& text) {
    const std::string t = trimmed(text);
    T value{};
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    if (t.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes, bool* cut) {
    if (cut != nullptr) *cut = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte beyond the bound tells a cut text from one that just fits.
    std::string text(maxBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (cut != nullptr) *cut = got > maxBytes;
    text.resize(std::min(got, maxBytes));
    return text;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::optional<int64_t> parseInteger(const std::string& text) {
    return parse<int64_t>(text);
}

std::optional<double> parseNumber(const std::string& text) {
    return parse<double>(text);
}

std::optional<std::string> findClassKey(const std::string& root, const ZavoClassId& id) {
    const std::string wanted = formatClassId(id);
    const std::string clsid = root + "/clsid";
    DIR* listing = opendir(clsid.c_str());
    if (listing == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* entry = readdir(listing)) {
        if (strcasecmp(entry->d_name, wanted.c_str()) == 0) {
            found = clsid + "/" + entry->d_name;
            break;
        }
    }
    closedir(listing);
    return found;
}

DriverSettings::DriverSettings(const std::string& settingsDir) : directory_(settingsDir) {
    DIR* listing = opendir(settingsDir.c_str());
    if (listing == nullptr) return;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto value = readValueFile(settingsDir + "/" + name)) values_[lowerCase(name)] = *value;
    }
    closedir(listing);
}

const std::string* DriverSettings::text(const std::string& name) const {
    auto it = values_.find(lowerCase(name));
    return it == values_.end() ? nullptr : &it->second;
}

std::string DriverSettings::string(const std::string& name, const std::string& fallback) const {
    const std::string* value = text(name);
    return value != nullptr ? trimmed(*value) : fallback;
}

std::optional<int64_t> DriverSettings::integer(const std::string& name, int64_t low,
                                               int64_t high) const {
    const std::string* value = text(name);
    if (value == nullptr) return std::nullopt;
    auto parsed = parse<int64_t>(*value);
    if (!parsed || *parsed < low || *parsed > high) return std::nullopt;
    return parsed;
}

std::optional<int64_t> DriverSettings::clamped(const std::string& name, int64_t low,
                                               int64_t high) const {
    const std::string* value = text(name);
    if (value == nullptr) return std::nullopt;
    auto parsed = parse<int64_t>(*value);
    if (!parsed) return std::nullopt;
    return std::clamp(*parsed, low, high);
}

std::optional<double> DriverSettings::number(const std::string& name) const {
    const std::string* value = text(name);
    return value != nullptr ? parse<double>(*value) : std::nullopt;
}

std::optional<bool> DriverSettings::flag(const std::string& name) const {
    auto value = integer(name, 0, 1);
    if (!value) return std::nullopt;
    return *value == 1;
}

void DriverSettings::set(const std::string& name, const std::string& value) {
    values_[lowerCase(name)] = value;
}

std::optional<DriverSettings> settingsForClass(const ZavoClassId& id,
                                               const ZavoClassId& defaultId) {
    const std::string root = registryRoot();
    std::optional<std::string> key = findClassKey(root, id);
    if (!key) {
        if (!(id == defaultId)) return std::nullopt;
        key = root + "/clsid/" + formatClassId(defaultId);
    }
    return DriverSettings(*key + "/Settings");
}

}  // namespace zavo::plugin
