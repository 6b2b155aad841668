/*
 * Defines fsync, fdatasync and rename for the whole process, so that each call is looked at here
 * before it goes to the kernel. SyncCount and HeldRenames objects only steer two process-wide
 * states: they set a folder under the mutex and raise an atomic flag. The hooks test that flag
 * first without locking, so a call costs one atomic load while nothing is counted or held.
 */
#include "tests/support/disk_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

struct SyncCount::State {
    std::atomic<bool> counting{false};
    mutable std::mutex mutex;
    fs::path folder;
    // Each sync counted: what it synced, and whether that is a folder.
    std::vector<std::pair<fs::path, bool>> synced;
};

struct HeldRenames::State {
    std::atomic<bool> held{false};
    mutable std::mutex mutex;
    std::condition_variable released;
    fs::path folder;
    std::size_t waiting = 0;
};

namespace {

// The calls' states live as long as the process: a call under way never meets one gone.
SyncCount::State& sync_state() {
    static SyncCount::State state;
    return state;
}

HeldRenames::State& rename_state() {
    static HeldRenames::State state;
    return state;
}

// Whether `path` is `folder` or lies below it (both as written, made plain).
bool within(const fs::path& path, const fs::path& folder) {
    // Paths are compared component by component, not as text: with folder /tmp/a, /tmp/a/x uses up
    // the whole base and is inside, while /tmp/ab differs at the second name and is not.
    const fs::path plain = path.lexically_normal();
    const fs::path base = folder.lexically_normal();
    auto mismatch = std::mismatch(base.begin(), base.end(), plain.begin(), plain.end());
    return mismatch.first == base.end();
}

void count_sync(int fd) {
    SyncCount::State& state = sync_state();
    if (!state.counting.load(std::memory_order_acquire)) return;
    char link[64];
    // A sync call gives only a descriptor, so its path is read from the link the kernel keeps for
    // it under /proc.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink writes no terminator, so the returned length is what bounds the string.
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return;
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const fs::path path(std::string(target, static_cast<std::size_t>(length)));
    std::lock_guard lock(state.mutex);
    if (within(path, state.folder)) state.synced.emplace_back(path, folder);
}

void hold_rename(const char* to) {
    HeldRenames::State& state = rename_state();
    if (!state.held.load(std::memory_order_acquire)) return;
    std::unique_lock lock(state.mutex);
    // The flag is checked again under the lock because release() may have run since the first
    // look. Only a target directly in the folder is held, not one in a subfolder.
    if (!state.held || fs::path(to).parent_path().lexically_normal() != state.folder.lexically_normal()) return;
    ++state.waiting;
    // The wait gives up the mutex, so waiting() and release() can still get in while renames are
    // held.
    state.released.wait(lock, [&state] { return !state.held; });
    --state.waiting;
}

}  // namespace

SyncCount::SyncCount(const fs::path& folder) : state_(&sync_state()) {
    std::lock_guard lock(state_->mutex);
    // The links under /proc show resolved paths, so the folder is resolved too; one reached
    // through a symlink would otherwise match nothing.
    state_->folder = fs::weakly_canonical(folder);
    state_->synced.clear();
    state_->counting.store(true, std::memory_order_release);
}

SyncCount::~SyncCount() { state_->counting.store(false, std::memory_order_release); }

SyncCount::Syncs SyncCount::syncs(const fs::path& under) const {
    const fs::path base = fs::weakly_canonical(under);
    std::lock_guard lock(state_->mutex);
    Syncs out;
    out.all = state_->synced.size();
    for (const auto& [path, folder] : state_->synced) {
        // Syncs of base/db, base/sub/x and base itself give files 1, folders 1 and all 3.
        if (folder && within(path, base)) ++out.folders;
        if (!folder && path.parent_path() == base) ++out.files;
    }
    return out;
}

HeldRenames::HeldRenames(const fs::path& folder) : state_(&rename_state()) {
    std::lock_guard lock(state_->mutex);
    state_->folder = folder;
    state_->held.store(true, std::memory_order_release);
}

std::size_t HeldRenames::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
}

void HeldRenames::release() {
    {
        std::lock_guard lock(state_->mutex);
        // Changed under the mutex so that a rename between testing the flag and falling asleep
        // cannot miss the notification.
        state_->held.store(false, std::memory_order_release);
    }
    state_->released.notify_all();
}

}  // namespace testing_support

// The calls themselves, in front of the C library's for the whole process (the bot's shared
// library, SQLite's): each counts or holds as above, then makes the system call.
extern "C" int fsync(int fd) {
    testing_support::count_sync(fd);
    // The raw system call avoids calling this very function again, and it reports failure the
    // usual way, with -1 and errno.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    testing_support::count_sync(fd);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int rename(const char* from, const char* to) {
    testing_support::hold_rename(to);
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}
