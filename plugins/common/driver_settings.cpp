/*
 * Reads a driver's settings from the registry's value files into a map keyed by lower-case name
 * and parses them on request. Reads are bounded and never block. A number must fill the whole
 * trimmed text. settingsForClass finds the class key in any letter case, or falls back to the
 * default class.
 */
#include "plugins/common/driver_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_root.h"

namespace zavo::plugin {

namespace {

// Values are short texts; anything longer is cut, which makes a number value invalid.
constexpr size_t kMaxValueBytes = 4096;

std::optional<std::string> readValueFile(const std::string& path) {
    auto text = readRegularFile(path, kMaxValueBytes);
    // Only one trailing newline is dropped; parse trims any further whitespace, so a file holding
    // "256\n" reads as 256.
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

template <typename T>
std::optional<T> parse(const std::string& text) {
    const std::string t = trimmed(text);
    T value{};
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    // The whole trimmed text must be the number: "12ab" stops at 'a', so ptr differs from end and
    // the result is nothing; an empty text is refused too.
    if (t.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes, bool* cut) {
    if (cut != nullptr) *cut = false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check below then
    // refuses.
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
        // A read interrupted by a signal is retried; a short read just loops again, and 0 marks
        // the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // With maxBytes 4096, a 5000-byte file reads 4097 bytes, so cut is set and the text is cut
    // back to 4096.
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

std::optional<std::string> findClassKey(const ZavoClassId& id) {
    // Subkey names may differ in case from the formatted id, so both sides are lowered and the
    // key's own spelling is returned for the paths built later.
    const std::string wanted = lowerCase(formatClassId(id));
    RegistryKey classes;
    if (!classes.open("clsid")) return std::nullopt;
    for (const std::string& name : classes.subkeyNames(SIZE_MAX))
        if (lowerCase(name) == wanted) return name;
    return std::nullopt;
}

DriverSettings::DriverSettings(const std::string& keyPath, const std::string& directory)
    : directory_(directory) {
    RegistryKey key;
    if (!key.open(keyPath.c_str())) return;
    // Names match in any case, so "BufferSize" of the user's root must win over "buffersize"
    // of the system's: each lower-case name goes to the file of the earliest root, and within
    // one root to the first name in enumeration order.
    struct Chosen {
        size_t root;
        std::string file;
    };
    std::map<std::string, Chosen> chosen;
    const std::vector<std::string>& directories = key.directories();
    for (const std::string& name : key.valueNames()) {
        const std::string holder = key.valueDirectory(name.c_str());
        const size_t root = static_cast<size_t>(
            std::find(directories.begin(), directories.end(), holder) - directories.begin());
        auto [it, added] = chosen.try_emplace(lowerCase(name), Chosen{root, holder + "/" + name});
        // If "buffersize" at root 1 comes first, a later "BufferSize" at root 0 replaces it. A
        // second name at root 0 would not, because only a strictly earlier root replaces an entry.
        if (!added && root < it->second.root) it->second = Chosen{root, holder + "/" + name};
    }
    // The registry decides which root's file holds a value; the plug-ins' own reading keeps
    // its bound and never blocks.
    for (const auto& [name, file] : chosen)
        if (auto value = readValueFile(file.file)) values_[name] = *value;
}

// The name is lowered as the constructor lowered it, so any spelling finds the value; the result
// is null when the name is absent or its file could not be read.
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
    // Out of range gives nothing, not the nearest bound: with low 32 and high 8192, "16" yields
    // nothing, while clamped() yields 32.
    if (!parsed || *parsed < low || *parsed > high) return std::nullopt;
    return parsed;
}

std::optional<int64_t> DriverSettings::clamped(const std::string& name, int64_t low,
                                               int64_t high) const {
    const std::string* value = text(name);
    if (value == nullptr) return std::nullopt;
    auto parsed = parse<int64_t>(*value);
    if (!parsed) return std::nullopt;
    // A bad text still gives nothing; only a valid number is pulled into range, so "99999" with
    // high 8192 gives 8192.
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
    // The value is stored under the lower-case name so text() finds it. It replaces any value read
    // from the files but writes no file.
    values_[lowerCase(name)] = value;
}

std::optional<DriverSettings> settingsForClass(const ZavoClassId& id,
                                               const ZavoClassId& defaultId) {
    std::optional<std::string> name = findClassKey(id);
    if (!name) {
        // An unregistered class is refused unless it is the default class, which is then looked up
        // under its formatted id.
        if (!(id == defaultId)) return std::nullopt;
        name = formatClassId(defaultId);
    }
    const std::string keyPath = "clsid/" + *name + "/Settings";
    // The first root that has the class key: where its Settings are found, or would be
    // written by an installer that set none.
    RegistryKey classKey;
    const std::string directory = classKey.open(("clsid/" + *name).c_str())
                                      ? classKey.directory() + "/Settings"
                                      : registryRoots().front() + "/" + keyPath;
    return DriverSettings(keyPath, directory);
}

}  // namespace zavo::plugin
