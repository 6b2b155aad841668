#include "apps/demo_folder.hpp"

#include "dovaraze/core/folder_lock.hpp"
#include "host/unique_fd.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace runner {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The names in the open folder `dir`, "." and ".." left out.
std::vector<std::string> names_in(int dir, const fs::path& where) {
    int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) fail("cannot list", where, errno);
    DIR* d = ::fdopendir(listed);
    if (!d) {
        const int error = errno;
        ::close(listed);
        fail("cannot list", where, error);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// Removes every entry of the open folder `dir` but those named in `keep`. Entries are reached from
// `dir` alone and never through a link: a link is removed as itself, whatever it points at.
void clear_folder(int dir, const fs::path& where, const std::vector<std::string_view>& keep) {
    for (const std::string& name : names_in(dir, where)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            fail("cannot clear", where / name, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                {
                    host::UniqueFd held(sub);
                    clear_folder(sub, where / name, {});
                }
                if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    fail("cannot clear", where / name, errno);
                continue;
            }
            if (errno == ENOENT) continue;
            // No longer a folder (a link put in its place): removed below as what it is now.
            if (errno != ELOOP && errno != ENOTDIR) fail("cannot clear", where / name, errno);
        }
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) fail("cannot clear", where / name, errno);
    }
}

std::string not_the_demos(const fs::path& folder) {
    return fmt::format("{} was not made by the demo (it holds no {} marker): it is left as it is; name another "
                       "folder with --data",
                       folder.string(), kDemoMarker);
}

std::string in_use(const fs::path& folder) {
    return fmt::format("another demo is playing in {} (it holds {}): it is left as it is; wait for it to end, or "
                       "name another folder with --data",
                       folder.string(), (folder / dovaraze::FolderLock::kFileName).string());
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Makes the folder (its parents as needed) and marks it as the demo's, through its handle. Like
// every folder and file a bot keeps its data in, both are the user's alone.
std::optional<std::string> make_demo_folder(const fs::path& folder) {
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0) {
        // Made by someone else since it was looked for.
        if (errno == EEXIST) return not_the_demos(folder);
        fail("cannot make", folder, errno);
    }
    const int fd = ::open(folder.c_str(), kFolderFlags);
    if (fd < 0) fail("cannot open", folder, errno);
    host::UniqueFd dir(fd);
    const std::string marker_path = (folder / kDemoMarker).string();
    const int raw = ::openat(dir.get(), kDemoMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return fmt::format("cannot write {}", marker_path);
    host::UniqueFd marker(raw);
    constexpr std::string_view text =
        "Made by the dovaraze demo, which clears this folder and plays in it again at each run.\n";
    if (::write(marker.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return fmt::format("cannot write {}", marker_path);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> prepare_demo_folder(const fs::path& named, const std::function<void()>& checked) {
    // "dir/" would have the kernel follow a link named dir.
    const fs::path folder = named.has_filename() ? named : named.parent_path();
    try {
        const int fd = ::open(folder.c_str(), kFolderFlags);
        if (fd < 0) {
            if (errno == ENOENT) return make_demo_folder(folder);
            // A link or a file in the folder's place.
            if (errno == ELOOP || errno == ENOTDIR) return not_the_demos(folder);
            fail("cannot open", folder, errno);
        }
        host::UniqueFd dir(fd);
        struct stat st {};
        if (::fstatat(dir.get(), kDemoMarker, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return not_the_demos(folder);
        // A demo playing in the folder holds its lock: its data is not cleared under it. The lock
        // is held through the clearing, and its file kept; a folder no demo played in yet has none.
        const int lock = ::openat(dir.get(), dovaraze::FolderLock::kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (lock < 0 && errno != ENOENT) fail("cannot lock", folder / dovaraze::FolderLock::kFileName, errno);
        host::UniqueFd held(lock);
        if (lock >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return in_use(folder);
            fail("cannot lock", folder / dovaraze::FolderLock::kFileName, errno);
        }
        if (checked) checked();
        clear_folder(dir.get(), folder, {kDemoMarker, dovaraze::FolderLock::kFileName});
    } catch (const fs::filesystem_error& e) {
        return fmt::format("cannot prepare the demo folder {}: {}", folder.string(), e.code().message());
    }
    return std::nullopt;
}

}  // namespace runner
