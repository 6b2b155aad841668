// Where a program of the build finds what it loads at run time, from its own path: the build puts
// every executable in bin/ of its build tree and every library in lib/ beside it (CMakeLists.txt).
// No program holds the folder it was built in, so a checkout in any folder compiles to the same
// objects, and a build tree works wherever it is.
#pragma once
#include <filesystem>

namespace runner {

// The build tree of the running program: the folder above the one its executable is in (as the
// link /proc/self/exe names it, so a link to the executable leads to its own build tree). Throws
// std::runtime_error when that path cannot be read.
std::filesystem::path build_tree();

// bin/ of the build tree: the runner, the tests and the benchmarks.
std::filesystem::path executable_dir();

// lib/ of the build tree: the extension's library and tarnlink's.
std::filesystem::path library_dir();

}  // namespace runner
