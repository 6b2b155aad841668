// What a machine's disk does to the bot's database beside what the tests do to its files: a disk
// that is full, and file modes that hold for a bot that is not root.
#pragma once
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace testing_support {

// SQLite's files written as on a full disk: while the disk is full, every write SQLite makes to a
// file under the folder filled is answered SQLITE_FULL, as SQLite's own unix layer answers a write
// the kernel refused with ENOSPC (reads, and every other file, go on as before). Installed as the
// process's default VFS for its life, so that the bot's connections go through it: it must outlive
// them (made before the harness). One at a time.
class FullDisk {
public:
    FullDisk();
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    void fill(const std::filesystem::path& folder);
    void empty();

    struct Shim;

private:
    std::unique_ptr<Shim> shim_;
};

// While it lives, the calling thread, and every thread it starts (the history's thread of an
// extension loaded meanwhile), is held to file modes as a process that is not root is: root's
// override of them (CAP_DAC_OVERRIDE) is left out of the thread's effective capabilities, and
// given back to the calling thread at the end. Nothing is changed for a test that does not run
// as root: modes hold for it already.
class ModesHold {
public:
    ModesHold();
    ~ModesHold();
    ModesHold(const ModesHold&) = delete;
    ModesHold& operator=(const ModesHold&) = delete;

private:
    bool dropped_ = false;
};

// A folder as a file system the kernel remounted read-only leaves it: the folder and everything
// under it lose their write bits (they bind a bot that is not root, or one under ModesHold), until
// lift() or the end, which give each back the mode it had.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& folder);
    ~ReadOnlyFolder() { lift(); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    void lift();

private:
    std::vector<std::pair<std::filesystem::path, std::filesystem::perms>> modes_;
};

// While it holds, no file of the process grows beyond a few bytes, as on a disk with no room
// left: every write past them fails (EFBIG; the signal the kernel sends with it is ignored
// meanwhile), whoever writes it. Lifted at lift() or at its end, whichever comes first.
class FileSizeLimit {
public:
    FileSizeLimit();
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    void lift();

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
    bool held_ = true;
};

}  // namespace testing_support
