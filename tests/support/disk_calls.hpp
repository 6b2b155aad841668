// What the process asks of the disk, seen at the call whoever makes it (the bot's threads, SQLite):
// the syncs counted by what they sync, and renames into a folder held back until they are let go,
// as a slow disk holds them. Both pass every call through untouched while nothing counts or holds.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace testing_support {

// While it lives, every fsync() and fdatasync() of a file or folder under `folder` (the folder
// itself included) is counted. One at a time.
class SyncCount {
public:
    explicit SyncCount(const std::filesystem::path& folder);
    ~SyncCount();
    SyncCount(const SyncCount&) = delete;
    SyncCount& operator=(const SyncCount&) = delete;

    struct Syncs {
        std::size_t files = 0;    // of files directly in `under`
        std::size_t folders = 0;  // of `under` itself or a folder below it
        std::size_t all = 0;      // of anything under the counted folder
    };
    // The syncs counted so far; `files` and `folders` of those under `under`.
    Syncs syncs(const std::filesystem::path& under) const;

    struct State;

private:
    State* state_;
};

// While it holds, a rename whose target is in `folder` waits (on the thread that asked for it)
// until release() or the end. One at a time.
class HeldRenames {
public:
    explicit HeldRenames(const std::filesystem::path& folder);
    ~HeldRenames() { release(); }
    HeldRenames(const HeldRenames&) = delete;
    HeldRenames& operator=(const HeldRenames&) = delete;

    // How many renames wait now.
    std::size_t waiting() const;
    void release();

    struct State;

private:
    State* state_;
};

}  // namespace testing_support
