/*
 * Implements the layered registry on plain files. The root functions consult the environment on
 * every call. RegistryKey::open records, for one normalised key path, each root in which that path
 * is a directory; the readers then merge entries across those directories, or take a value from
 * the first root holding its name. The free write functions act on a single caller-given root and
 * return errno values. Key paths pass through normalisePath and value names through
 * isUsableComponent, which is what keeps reads and writes below the root.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/registry.h"

namespace zavo {

namespace {

// The file name used whenever a caller passes a null value name.
constexpr const char* kDefaultValueFile = "@";

// The slash test matters for value names, which do not pass through normalisePath; components
// split out of a key path can never contain '/'.
bool isUsableComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Joins the components of `path` with single slashes, dropping empty ones. False for a
// path that names "." or "..".
bool normalisePath(const char* path, std::string* normalised) {
    // The loop also visits the terminating zero so that the last component is flushed. For
    // example, "//a///b/" becomes "a/b", "" or "/" becomes "" (the root), and "a/../b" is refused.
    normalised->clear();
    std::string component;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\0') {
            if (!component.empty()) {
                if (!isUsableComponent(component)) return false;
                if (!normalised->empty()) normalised->push_back('/');
                normalised->append(component);
                component.clear();
            }
            if (*p == '\0') break;
        } else {
            component.push_back(*p);
        }
    }
    return true;
}

// An empty key path yields the root itself, with no trailing slash.
std::string directoryOf(const std::string& root, const std::string& keyPath) {
    std::string directory = root;
    if (!keyPath.empty()) {
        directory.push_back('/');
        directory.append(keyPath);
    }
    return directory;
}

// stat follows symbolic links, so a link to a directory counts as a key.
bool isDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Only a–z change; bytes of 128 and above compare as they are.
unsigned char upperAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Short writes and EINTR are retried; any other failure returns its errno at once.
int32_t writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace

// The value is fixed when the build defines the macro.
std::string defaultSystemRegistryRoot() {
    return ZAVO_DEFAULT_SYSTEM_REGISTRY_ROOT;
}

std::string systemRegistryRoot() {
    const char* root = std::getenv("ZAVO_SYSTEM_REGISTRY_ROOT");
    return (root != nullptr && root[0] != '\0') ? std::string(root) : defaultSystemRegistryRoot();
}

std::string replacingRegistryRoot() {
    const char* root = std::getenv("ZAVO_REGISTRY_ROOT");
    return (root != nullptr && root[0] != '\0') ? std::string(root) : std::string();
}

std::string userRegistryRoot() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME falls through to HOME. When both are missing, the result is empty
    // and registryRoots leaves the user root out.
    if (config != nullptr && config[0] == '/') return std::string(config) + "/zavo/registry";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/zavo/registry";
    return std::string();
}

// With ZAVO_REGISTRY_ROOT=/tmp/r the result is {"/tmp/r"} alone. Otherwise it is {user, system},
// or {system} when there is no user root.
std::vector<std::string> registryRoots() {
    std::string replacing = replacingRegistryRoot();
    if (!replacing.empty()) return {replacing};
    std::vector<std::string> roots;
    std::string user = userRegistryRoot();
    if (!user.empty()) roots.push_back(std::move(user));
    roots.push_back(systemRegistryRoot());
    return roots;
}

// "abc" vs "ABD" compares C with D, so it is true. "a_" vs "aZ" puts "aZ" first, since '_' (95) is
// above 'Z' (90). A prefix sorts first: "ab" before "abc". "Abc" vs "abc" ties up to here and
// falls back to bytes, so "Abc" comes first.
bool keyNameLess(const std::string& a, const std::string& b) {
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        unsigned char ca = upperAscii(static_cast<unsigned char>(a[i]));
        unsigned char cb = upperAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

void asciiLowerCase(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

// Because registryRoots is called on each open, a change to the environment takes effect at the
// next open.
bool RegistryKey::open(const char* path) {
    return open(registryRoots(), path);
}

// Closing first means that any failure leaves the key closed. The key opens when at least one root
// has the directory, and directories_ keeps the order of `roots`.
bool RegistryKey::open(const std::vector<std::string>& roots, const char* path) {
    close();
    std::string normalised;
    if (path == nullptr || !normalisePath(path, &normalised)) return false;
    std::vector<std::string> directories;
    for (const std::string& root : roots) {
        std::string directory = directoryOf(root, normalised);
        if (isDirectory(directory)) directories.push_back(std::move(directory));
    }
    if (directories.empty()) return false;
    roots_ = roots;
    keyPath_ = std::move(normalised);
    directories_ = std::move(directories);
    open_ = true;
    return true;
}

// When the parent is the root, the built path starts with "/x", and normalisation drops that
// leading slash. A subkey containing ".." is refused by normalisePath.
bool RegistryKey::open(const RegistryKey& parent, const char* subkey) {
    if (!parent.isOpen() || subkey == nullptr) {
        close();
        return false;
    }
    std::string path = parent.keyPath_;
    path.push_back('/');
    path.append(subkey);
    // Copied first: `parent` may be this very key.
    std::vector<std::string> roots = parent.roots_;
    return open(roots, path.c_str());
}

void RegistryKey::close() {
    open_ = false;
    roots_.clear();
    keyPath_.clear();
    // One empty entry is kept so that directory(), which reads front(), returns "" on a closed
    // key.
    directories_.assign(1, std::string());
}

namespace {

// The entries of all `directories` of the kind `wanted` (S_IFDIR or S_IFREG), each name once,
// in keyNameLess order.
std::vector<std::string> entryNames(const std::vector<std::string>& directories, mode_t wanted,
                                    size_t nameSize) {
    // Directories that cannot be opened are skipped silently. fstatat with flags 0 follows links.
    // With nameSize 8, names of up to 7 bytes are kept. Sorting puts equal names next to each
    // other, since keyNameLess is total, so std::unique keeps one copy of a name that several
    // roots share.
    std::vector<std::string> names;
    for (const std::string& directory : directories) {
        DIR* dir = opendir(directory.c_str());
        if (dir == nullptr) continue;
        int dirFd = dirfd(dir);
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (name.size() + 1 > nameSize) continue;
            struct stat status {};
            if (fstatat(dirFd, entry->d_name, &status, 0) != 0 ||
                (status.st_mode & S_IFMT) != wanted)
                continue;
            names.push_back(std::move(name));
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end(), keyNameLess);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

std::vector<std::string> RegistryKey::subkeyNames(size_t nameSize) const {
    if (!open_) return {};
    return entryNames(directories_, S_IFDIR, nameSize);
}

std::vector<std::string> RegistryKey::valueNames() const {
    if (!open_) return {};
    return entryNames(directories_, S_IFREG, SIZE_MAX);
}

// Names that are empty, ".", "..", or contain '/' give "". lstat is used so that a link under the
// name also counts as present.
std::string RegistryKey::valueDirectory(const char* name) const {
    if (!open_) return std::string();
    std::string fileName = name != nullptr ? name : kDefaultValueFile;
    if (!isUsableComponent(fileName)) return std::string();
    for (const std::string& directory : directories_) {
        struct stat status {};
        // Anything under the name hides the later roots' file, even what is not a value:
        // otherwise a broken value of the user's would silently bring back the machine's.
        if (lstat((directory + "/" + fileName).c_str(), &status) == 0) return directory;
    }
    return std::string();
}

bool RegistryKey::readValue(const char* name, char* buffer, size_t size) const {
    if (!open_ || buffer == nullptr || size == 0) return false;
    std::string fileName = name != nullptr ? name : kDefaultValueFile;
    std::string directory = valueDirectory(name);
    if (directory.empty()) return false;
    std::string path = directory + "/" + fileName;

    // O_NONBLOCK keeps the open from waiting when a FIFO sits under the value's name; the fstat
    // below then rejects anything that is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return false;
    }
    // size - 1 characters may be followed by one line feed; one byte more than that
    // proves the value too long.
    std::string data;
    // With size 4, the limit is 5. "abc\n" is read whole and gives "abc". "abcd" fails because 4 +
    // 1 > 4. A longer file stops after 5 bytes and fails the same way.
    const size_t limit = size + 1;
    char chunk[512];
    while (data.size() < limit) {
        ssize_t got = read(fd, chunk, std::min(sizeof chunk, limit - data.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        data.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    // Only one line feed is dropped: "ab\n\n" gives "ab\n".
    if (!data.empty() && data.back() == '\n') data.pop_back();
    if (data.size() + 1 > size) return false;
    std::memcpy(buffer, data.data(), data.size());
    buffer[data.size()] = '\0';
    return true;
}

// create_directories also makes the root. The final check returns ENOTDIR when the path still is
// not a directory after the call.
int32_t createKey(const std::string& root, const char* path) {
    std::string normalised;
    if (root.empty() || path == nullptr || !normalisePath(path, &normalised)) return EINVAL;
    std::error_code error;
    std::filesystem::create_directories(directoryOf(root, normalised), error);
    if (error) return error.value();
    return isDirectory(directoryOf(root, normalised)) ? 0 : ENOTDIR;
}

int32_t writeValue(const std::string& root, const char* path, const char* name, const char* text) {
    std::string normalised;
    if (root.empty() || path == nullptr || text == nullptr || !normalisePath(path, &normalised))
        return EINVAL;
    std::string fileName = name != nullptr ? name : kDefaultValueFile;
    if (!isUsableComponent(fileName)) return EINVAL;
    std::string directory = directoryOf(root, normalised);
    if (!isDirectory(directory)) return ENOENT;

    // The temporary file is created in the key's own directory, so rename stays on one filesystem
    // and replaces the value in a single step. mkostemp rewrites the XXXXXX in place, which is why
    // data() is passed.
    std::string temporary = directory + "/.value.XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    std::string content = std::string(text) + "\n";
    int32_t result = writeAll(fd, content.data(), content.size());
    // Values are meant to be read by every user, whatever the creator's umask.
    if (result == 0 && fchmod(fd, 0644) != 0) result = errno;
    if (::close(fd) != 0 && result == 0) result = errno;
    // If the target name is a directory, rename fails and its errno is returned.
    if (result == 0 && rename(temporary.c_str(), (directory + "/" + fileName).c_str()) != 0)
        result = errno;
    // On any failure the temporary file is removed, so no stray file is left behind.
    if (result != 0) unlink(temporary.c_str());
    return result;
}

int32_t removeValue(const std::string& root, const char* path, const char* name) {
    std::string normalised;
    if (root.empty() || path == nullptr || !normalisePath(path, &normalised)) return EINVAL;
    std::string fileName = name != nullptr ? name : kDefaultValueFile;
    if (!isUsableComponent(fileName)) return EINVAL;
    std::string file = directoryOf(root, normalised) + "/" + fileName;
    struct stat status {};
    // lstat removes a link itself rather than its target. A missing key or value shows as the
    // lstat errno, such as ENOENT. A subkey directory under the name is refused with EISDIR.
    if (lstat(file.c_str(), &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    return unlink(file.c_str()) == 0 ? 0 : errno;
}

int32_t removeKeyTree(const std::string& root, const char* path) {
    std::string normalised;
    if (root.empty() || path == nullptr || !normalisePath(path, &normalised)) return EINVAL;
    // "", "/" and similar paths all normalise to the root and are refused here.
    if (normalised.empty()) return EINVAL;
    std::string directory = directoryOf(root, normalised);
    struct stat status {};
    // lstat makes a link to a directory report ENOTDIR, so remove_all never descends through it.
    if (lstat(directory.c_str(), &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    return error ? error.value() : 0;
}

}  // namespace zavo
