#include "dovaraze/core/private_files.hpp"

#include "host/unique_fd.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

// The owner's own bits as they are, nobody else's.
constexpr unsigned kOthersBits = 077;

// Takes the group's and others' bits from what `fd` is, when it is a regular file of this user's.
bool tighten(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || (st.st_mode & kOthersBits) == 0) return true;
    return ::fchmod(fd, st.st_mode & 07700) == 0;
}

}  // namespace

int open_private(const fs::path& path, int flags) {
    // Made here: exactly the owner's, whatever bits the umask took from it.
    int fd = ::open(path.c_str(), flags | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
        ::fchmod(fd, kPrivateFileMode);
        return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL)) return -1;
    // There already: nobody else's, the owner's own bits left as they were (a file its owner made
    // read-only stays so).
    fd = ::open(path.c_str(), (flags & ~O_CREAT) | O_CLOEXEC);
    if (fd >= 0) tighten(fd);
    return fd;
}

void make_private_folders(const fs::path& folder) {
    // The missing ones, from the deepest up, made from the top down.
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code ec;
        const fs::file_status status = fs::status(at, ec);
        if (status.type() != fs::file_type::not_found) break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
            // Made by someone else meanwhile: theirs, left as it is.
            if (errno == EEXIST) continue;
            throw fs::filesystem_error("cannot make the folder", *it, std::error_code(errno, std::generic_category()));
        }
        // Exactly the owner's, whatever the umask took.
        ::chmod(it->c_str(), kPrivateFolderMode);
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw fs::filesystem_error("not a directory", folder, std::make_error_code(std::errc::not_a_directory));
}

bool keep_private(const fs::path& file) {
    // Opened without following a link, so that what is tightened is the file itself.
    const int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT || errno == ELOOP) return true;
        // Unreadable even to its owner (a mode of 0200, say): changed by its name.
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISREG(st.st_mode) || (st.st_mode & kOthersBits) == 0) return true;
        return ::chmod(file.c_str(), st.st_mode & 07700) == 0;
    }
    host::UniqueFd fd(raw);
    return tighten(fd.get());
}

void keep_folder_private(const fs::path& folder, const Logger& log) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A folder nobody else may enter keeps what it holds from them whatever the files' own bits: a
    // start over the folder as the bot left it opens none of them.
    if ((st.st_mode & kOthersBits) == 0) return;
    if (::chmod(folder.c_str(), st.st_mode & 07700) != 0)
        log->warn("Could not make the folder {} readable by the bot's user alone: {}", folder.string(),
                  std::strerror(errno));
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (!keep_private(it->path()))
            log->warn("Could not make {} readable by the bot's user alone: {}", it->path().string(),
                      std::strerror(errno));
    }
}

void keep_database_private(const fs::path& file, const Logger& log) {
    const fs::path wal(file.string() + "-wal");
    const fs::path shm(file.string() + "-shm");
    std::error_code ec;
    // A log without its database is the history's to judge, not a new database's to begin.
    if (!fs::exists(file, ec) && !ec && !fs::exists(wal, ec) && !ec) {
        const int fd = open_private(file, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0)
            ::close(fd);
        else if (errno != EEXIST)
            return;  // nothing can be made here: SQLite says so itself as it opens
    }
    for (const fs::path& each : {file, wal, shm})
        if (!keep_private(each))
            log->warn("Could not make {} readable by the bot's user alone: {}", each.string(), std::strerror(errno));
}

}  // namespace dovaraze
