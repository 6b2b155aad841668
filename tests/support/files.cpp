/*
 * Gives tests a scratch folder that cleans up after itself, along with small helpers for whole
 * files. source_tree() uses read_file() to find the checkout from a record in the build tree.
 */
#include "tests/support/files.hpp"

#include "apps/build_tree.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("dovaraze-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // Errors go into this code because a destructor must not throw.
    std::error_code ec;
    // A test may have taken write permission away from a folder inside.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened adds nothing to the output stream, which is how the result ends
    // up empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    // A bare file name has no parent to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fs::path source_tree() {
    const fs::path record = runner::build_tree() / "source-tree.txt";
    // A missing record reads as empty, so it ends in the same exception as a blank one.
    std::string folder = read_file(record);
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    if (folder.empty()) throw std::runtime_error("the build tree does not say where its sources are (" + record.string() + ")");
    return folder;
}

}  // namespace testing_support
