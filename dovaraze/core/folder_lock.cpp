#include "dovaraze/core/folder_lock.hpp"

#include "dovaraze/core/private_files.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

// The holder's process id as it wrote it, when it reads as one.
std::string holder_of(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    std::string id(text, static_cast<std::size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return {};
    return id;
}

std::string folder_name(const fs::path& folder) { return folder.empty() ? std::string(".") : folder.string(); }

}  // namespace

FolderLock FolderLock::take(const fs::path& folder, const std::shared_ptr<spdlog::logger>& log) {
    if (!folder.empty()) make_private_folders(folder);
    const fs::path file = folder / kFileName;
    int raw = open_private(file, O_RDWR | O_CREAT | O_NOFOLLOW);
    // A read-only folder may still hold the file: a lock on it reads as well as it writes.
    if (raw < 0 && (errno == EROFS || errno == EACCES)) raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        log->warn("Could not take the lock on the data folder {} ({}: {}); a second bot started on this folder "
                  "would not be noticed",
                  folder_name(folder), file.string(), std::strerror(errno));
        return FolderLock{};
    }
    FolderLock lock(raw);
    int taken = 0;
    do taken = ::flock(raw, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        if (errno != EWOULDBLOCK) {
            log->warn("Could not take the lock on the data folder {} ({}: {}); a second bot started on this folder "
                      "would not be noticed",
                      folder_name(folder), file.string(), std::strerror(errno));
            return FolderLock{};
        }
        const std::string holder = holder_of(raw);
        throw FolderInUse(fmt::format(
            "another bot is running on the data folder {} ({}holds {}): one folder serves one bot at a time; stop "
            "that one first, or give this one a folder of its own (VK_DOVARAZE_DIR)",
            folder_name(folder), holder.empty() ? std::string() : "process " + holder + " ", file.string()));
    }
    // Who holds it, for the message a second bot gives; a file opened read-only says nothing.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(raw, 0) == 0) {
        const ssize_t written = ::pwrite(raw, pid.data(), pid.size(), 0);
        (void)written;
    }
    return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
    // Closing the last descriptor of the open file lets the lock go.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace dovaraze
