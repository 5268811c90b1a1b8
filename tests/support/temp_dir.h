#pragma once
// A scratch directory that is the working directory for as long as the object lives.

#include <string>

namespace zavo::test {

class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory();
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

    const std::string& path() const { return path_; }
    // Whole content of a file in the directory; empty when it doesn't exist.
    std::string readFile(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string path_;
    std::string previous_;
};

}  // namespace zavo::test
