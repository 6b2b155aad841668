/*
 * Reads the executable's link once and derives both folders from the cached result.
 */
#include "apps/build_tree.hpp"

#include <stdexcept>
#include <system_error>

namespace runner {

namespace fs = std::filesystem;

fs::path build_tree() {
    // If the lambda throws, the static stays uninitialised and the next call tries again.
    static const fs::path tree = [] {
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) throw std::runtime_error("cannot find the running program's build tree (/proc/self/exe): " + ec.message());
        // /t/bin/runner gives /t/bin, then /t.
        return self.parent_path().parent_path();
    }();
    return tree;
}

fs::path executable_dir() { return build_tree() / "bin"; }

fs::path library_dir() { return build_tree() / "lib"; }

}  // namespace runner
