// One bot a data folder: the bot holds an exclusive lock on its folder for as long as it runs,
// taken before anything in the folder is read or written, so that a second bot started on the same
// folder (an operator's mistake) refuses to start rather than act beside the first: two bans, two
// reports, two repairs making each channel, two writers of one database.
//
// The lock is the kernel's (flock) on a file in the folder: it goes with the process however the
// process ends, a kill included, so a folder is never left locked by a bot that is gone. Two
// protection objects in one process on one folder exclude each other just the same.
#pragma once
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace spdlog {
class logger;
}

namespace dovaraze {

// Another bot holds the folder. The text names the folder and, where it can be read, the process.
class FolderInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FolderLock {
public:
    // The lock file, in the data folder itself.
    static constexpr const char* kFileName = "dovaraze.lock";

    // Makes `folder` when missing (its own and its parents' mode the owner's alone), then takes its
    // lock, writing this process's id into the lock file. Throws FolderInUse when another holds
    // it. A folder where no lock file can be made (a read-only file system) is run without one,
    // said in `log`: nothing there can be written twice anyway, and protecting goes first.
    static FolderLock take(const std::filesystem::path& folder, const std::shared_ptr<spdlog::logger>& log);

    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Lets the folder go, so that the next bot (a reload in this very process) may take it.
    void release();
    bool held() const { return fd_ >= 0; }

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace dovaraze
