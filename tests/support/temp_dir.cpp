/*
 * Creates a fresh directory under the system temporary directory and makes it the working
 * directory. On destruction it returns to the previous working directory and then deletes the
 * scratch directory recursively. readFile and exists resolve names against it.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zavo::test {

ScopedWorkingDirectory::ScopedWorkingDirectory() {
    std::error_code error;
    previous_ = std::filesystem::current_path(error).string();
    std::string pattern = (std::filesystem::temp_directory_path(error) / "zavo-test-XXXXXX");
    // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty and the working directory
    // is unchanged, so the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        std::filesystem::current_path(path_, error);
    }
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    std::error_code error;
    if (!previous_.empty()) {
        std::filesystem::current_path(previous_, error);
    }
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, error);
    }
}

std::string ScopedWorkingDirectory::readFile(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool ScopedWorkingDirectory::exists(const std::string& name) const {
    std::error_code error;
    return std::filesystem::exists(path_ + "/" + name, error);
}

}  // namespace zavo::test
