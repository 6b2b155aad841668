// Files for tests: a fresh folder per test, and whole-file reads and writes.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temp folder, removed (permissions restored) at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file with `text`, making its folder when missing.
void write_file(const std::filesystem::path& path, const std::string& text);
// The names in a folder, sorted.
std::vector<std::string> listing(const std::filesystem::path& folder);

// The checkout the running test was built from, as its build tree records it (source-tree.txt,
// written when the build is configured). Throws std::runtime_error when the record is missing.
std::filesystem::path source_tree();

}  // namespace testing_support
