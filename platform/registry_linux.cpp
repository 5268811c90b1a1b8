#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/registry.h"

namespace zavo {

namespace {

constexpr const char* kDefaultValueFile = "@";

bool isUsableComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Joins the components of `path` with single slashes, dropping empty ones. False for a
// path that names "." or "..".
bool normalisePath(const char* path, std::string* normalised) {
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

std::string directoryOf(const std::string& keyPath) {
    std::string directory = registryRoot();
    if (!keyPath.empty()) {
        directory.push_back('/');
        directory.append(keyPath);
    }
    return directory;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

unsigned char upperAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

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

bool RegistryKey::open(const char* path) {
    close();
    std::string normalised;
    if (path == nullptr || !normalisePath(path, &normalised)) return false;
    std::string directory = directoryOf(normalised);
    if (!isDirectory(directory)) return false;
    keyPath_ = std::move(normalised);
    directory_ = std::move(directory);
    open_ = true;
    return true;
}

bool RegistryKey::open(const RegistryKey& parent, const char* subkey) {
    if (!parent.isOpen() || subkey == nullptr) {
        close();
        return false;
    }
    std::string path = parent.keyPath_;
    path.push_back('/');
    path.append(subkey);
    return open(path.c_str());
}

void RegistryKey::close() {
    open_ = false;
    keyPath_.clear();
    directory_.clear();
}

std::vector<std::string> RegistryKey::subkeyNames(size_t nameSize) const {
    std::vector<std::string> names;
    if (!open_) return names;
    DIR* dir = opendir(directory_.c_str());
    if (dir == nullptr) return names;
    int dirFd = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() + 1 > nameSize) continue;
        struct stat status {};
        if (fstatat(dirFd, entry->d_name, &status, 0) != 0 || !S_ISDIR(status.st_mode)) continue;
        names.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), keyNameLess);
    return names;
}

bool RegistryKey::readValue(const char* name, char* buffer, size_t size) const {
    if (!open_ || buffer == nullptr || size == 0) return false;
    std::string fileName = name != nullptr ? name : kDefaultValueFile;
    if (!isUsableComponent(fileName)) return false;
    std::string path = directory_ + "/" + fileName;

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
    if (!data.empty() && data.back() == '\n') data.pop_back();
    if (data.size() + 1 > size) return false;
    std::memcpy(buffer, data.data(), data.size());
    buffer[data.size()] = '\0';
    return true;
}

int32_t createKey(const char* path) {
    std::string normalised;
    if (path == nullptr || !normalisePath(path, &normalised)) return EINVAL;
    std::error_code error;
    std::filesystem::create_directories(directoryOf(normalised), error);
    if (error) return error.value();
    return isDirectory(directoryOf(normalised)) ? 0 : ENOTDIR;
}

int32_t writeValue(const char* path, const char* name, const char* text) {
    std::string normalised;
    if (path == nullptr || text == nullptr || !normalisePath(path, &normalised)) return EINVAL;
    std::string fileName = name != nullptr ? name : kDefaultValueFile;
    if (!isUsableComponent(fileName)) return EINVAL;
    std::string directory = directoryOf(normalised);
    if (!isDirectory(directory)) return ENOENT;

    std::string temporary = directory + "/.value.XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    std::string content = std::string(text) + "\n";
    int32_t result = writeAll(fd, content.data(), content.size());
    // Values are meant to be read by every user, whatever the creator's umask.
    if (result == 0 && fchmod(fd, 0644) != 0) result = errno;
    if (::close(fd) != 0 && result == 0) result = errno;
    if (result == 0 && rename(temporary.c_str(), (directory + "/" + fileName).c_str()) != 0)
        result = errno;
    if (result != 0) unlink(temporary.c_str());
    return result;
}

int32_t removeKeyTree(const char* path) {
    std::string normalised;
    if (path == nullptr || !normalisePath(path, &normalised)) return EINVAL;
    if (normalised.empty()) return EINVAL;
    std::string directory = directoryOf(normalised);
    struct stat status {};
    if (lstat(directory.c_str(), &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    return error ? error.value() : 0;
}

}  // namespace zavo
