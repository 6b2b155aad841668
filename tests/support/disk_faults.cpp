/*
 * Produces disk failures on demand, each undone when its object ends. FullDisk places a SQLite VFS
 * before the default one: shim_open wraps every file, and the wrapped file's methods forward to
 * the real file behind it, except that shim_write can refuse. The other classes work on the
 * kernel's side, by dropping a capability of the thread, stripping write bits from a folder tree,
 * or lowering the process's file size limit. Each keeps what it needs to restore the earlier
 * state.
 */
#include "tests/support/disk_faults.hpp"

#include <sqlite3.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

// The VFS in front of the default one: its files carry the real file behind them.
struct FullDisk::Shim {
    // SQLite keeps a pointer to this struct while it is registered, so the Shim lives on the heap
    // at a fixed address.
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    // Written by fill() before `full` is raised and read by shim_write only after it sees `full`
    // set, so that order is what publishes it to other threads.
    std::string folder;
    std::atomic<bool> full{false};
};

namespace {

struct ShimFile {
    // Must stay the first member: SQLite knows the file only as a sqlite3_file pointer, and of()
    // casts that pointer back to the whole ShimFile.
    sqlite3_file base;
    FullDisk::Shim* shim;
    // Valid until the file is closed, as SQLite keeps it.
    const char* name;
    // The real file begins right after this struct, in the extra room that szOsFile asks SQLite to
    // allocate.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* of(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return of(file)->real(); }
const sqlite3_io_methods* io(sqlite3_file* file) { return real(file)->pMethods; }

int shim_close(sqlite3_file* f) {
    const int rc = io(f)->xClose(real(f));
    // Null methods tell SQLite that the file is no longer open.
    f->pMethods = nullptr;
    return rc;
}
int shim_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return io(f)->xRead(real(f), out, amount, offset);
}
int shim_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    const FullDisk::Shim& shim = *of(f)->shim;
    // SQLite passes a null name for temporary files, so those writes go through even while the
    // disk is full. A refused write leaves the real file untouched.
    if (shim.full.load(std::memory_order_acquire) && of(f)->name && std::string_view(of(f)->name).starts_with(shim.folder))
        return SQLITE_FULL;
    return io(f)->xWrite(real(f), data, amount, offset);
}
// Truncating, syncing and locking are passed on even while the disk is full, so SQLite can still
// roll back and let go of its locks.
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) { return io(f)->xTruncate(real(f), size); }
int shim_sync(sqlite3_file* f, int flags) { return io(f)->xSync(real(f), flags); }
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) { return io(f)->xFileSize(real(f), size); }
int shim_lock(sqlite3_file* f, int level) { return io(f)->xLock(real(f), level); }
int shim_unlock(sqlite3_file* f, int level) { return io(f)->xUnlock(real(f), level); }
int shim_check_reserved(sqlite3_file* f, int* out) { return io(f)->xCheckReservedLock(real(f), out); }
int shim_control(sqlite3_file* f, int op, void* arg) { return io(f)->xFileControl(real(f), op, arg); }
int shim_sector(sqlite3_file* f) { return io(f)->xSectorSize(real(f)); }
int shim_characteristics(sqlite3_file* f) { return io(f)->xDeviceCharacteristics(real(f)); }
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return io(f)->xShmMap(real(f), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return io(f)->xShmLock(real(f), offset, n, flags); }
void shim_shm_barrier(sqlite3_file* f) { io(f)->xShmBarrier(real(f)); }
int shim_shm_unmap(sqlite3_file* f, int remove) { return io(f)->xShmUnmap(real(f), remove); }
int shim_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return io(f)->xFetch(real(f), offset, amount, out);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) { return io(f)->xUnfetch(real(f), offset, page); }

// The entries follow the member order of sqlite3_io_methods. Version 3 is what makes SQLite look
// at the shared memory and fetch methods at the end.
const sqlite3_io_methods kMethods = {3,
                                     shim_close,
                                     shim_read,
                                     shim_write,
                                     shim_truncate,
                                     shim_sync,
                                     shim_file_size,
                                     shim_lock,
                                     shim_unlock,
                                     shim_check_reserved,
                                     shim_control,
                                     shim_sector,
                                     shim_characteristics,
                                     shim_shm_map,
                                     shim_shm_lock,
                                     shim_shm_barrier,
                                     shim_shm_unmap,
                                     shim_fetch,
                                     shim_unfetch};

FullDisk::Shim* shim_of(sqlite3_vfs* vfs) { return static_cast<FullDisk::Shim*>(vfs->pAppData); }

int shim_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    FullDisk::Shim* shim = shim_of(vfs);
    ShimFile* wrapped = of(file);
    wrapped->shim = shim;
    wrapped->name = name;
    // The name is handed on as the same pointer, not a copy, because SQLite's URI parameter
    // lookups work only on the pointer it gave to xOpen.
    const int rc = shim->real->xOpen(shim->real, name, wrapped->real(), flags, out_flags);
    // The real file's methods are set once it is open: closing goes through them.
    file->pMethods = wrapped->real()->pMethods ? &kMethods : nullptr;
    // SQLite calls xClose even after a failed open if the methods are set, so they mirror the real
    // file's state whatever rc says.
    return rc;
}
int shim_delete(sqlite3_vfs* vfs, const char* name, int sync) {
    // The real VFS gets itself as the first argument, here and in the calls below, since its
    // functions may read their own data from that struct.
    return shim_of(vfs)->real->xDelete(shim_of(vfs)->real, name, sync);
}
int shim_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return shim_of(vfs)->real->xAccess(shim_of(vfs)->real, name, flags, out);
}
int shim_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return shim_of(vfs)->real->xFullPathname(shim_of(vfs)->real, name, size, out);
}
void* shim_dl_open(sqlite3_vfs* vfs, const char* name) { return shim_of(vfs)->real->xDlOpen(shim_of(vfs)->real, name); }
void shim_dl_error(sqlite3_vfs* vfs, int size, char* out) { shim_of(vfs)->real->xDlError(shim_of(vfs)->real, size, out); }
void (*shim_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return shim_of(vfs)->real->xDlSym(shim_of(vfs)->real, handle, symbol);
}
void shim_dl_close(sqlite3_vfs* vfs, void* handle) { shim_of(vfs)->real->xDlClose(shim_of(vfs)->real, handle); }
int shim_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return shim_of(vfs)->real->xRandomness(shim_of(vfs)->real, size, out);
}
int shim_sleep(sqlite3_vfs* vfs, int micros) { return shim_of(vfs)->real->xSleep(shim_of(vfs)->real, micros); }
int shim_current_time(sqlite3_vfs* vfs, double* out) {
    return shim_of(vfs)->real->xCurrentTime(shim_of(vfs)->real, out);
}
int shim_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return shim_of(vfs)->real->xGetLastError(shim_of(vfs)->real, size, out);
}
int shim_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return shim_of(vfs)->real->xCurrentTimeInt64(shim_of(vfs)->real, out);
}

}  // namespace

FullDisk::FullDisk() : shim_(std::make_unique<Shim>()) {
    shim_->real = sqlite3_vfs_find(nullptr);
    // xCurrentTimeInt64 exists only from version 2 on, and shim_current_time64 forwards to it.
    if (!shim_->real || shim_->real->iVersion < 2) throw std::runtime_error("no default SQLite VFS to put a disk before");
    sqlite3_vfs& vfs = shim_->vfs;
    // Version 3 would also promise the system call methods, which are not provided here.
    vfs.iVersion = 2;
    // Room for both files in one allocation: on a 64-bit build ShimFile takes 24 bytes, so a real
    // size of 120 gives 144, with the real file starting at byte 24.
    vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + shim_->real->szOsFile;
    vfs.mxPathname = shim_->real->mxPathname;
    vfs.zName = "full-disk";
    vfs.pAppData = shim_.get();
    vfs.xOpen = shim_open;
    vfs.xDelete = shim_delete;
    vfs.xAccess = shim_access;
    vfs.xFullPathname = shim_full_pathname;
    vfs.xDlOpen = shim_dl_open;
    vfs.xDlError = shim_dl_error;
    vfs.xDlSym = shim_dl_sym;
    vfs.xDlClose = shim_dl_close;
    vfs.xRandomness = shim_randomness;
    vfs.xSleep = shim_sleep;
    vfs.xCurrentTime = shim_current_time;
    vfs.xGetLastError = shim_last_error;
    vfs.xCurrentTimeInt64 = shim_current_time64;
    // The 1 makes this VFS the default, so connections that name no VFS go through it.
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("the full disk's VFS was refused");
}

FullDisk::~FullDisk() {
    sqlite3_vfs_unregister(&shim_->vfs);
    // The one in front of it is the default again.
    sqlite3_vfs_register(shim_->real, 1);
}

void FullDisk::fill(const std::filesystem::path& folder) {
    // Made absolute because SQLite opens its database files by the full path xFullPathname gave,
    // and shim_write compares the two as text.
    shim_->folder = std::filesystem::absolute(folder).string();
    shim_->full.store(true, std::memory_order_release);
}

void FullDisk::empty() { shim_->full.store(false, std::memory_order_release); }

namespace {

// Version 3 of the interface spreads the capability bits over two structs, hence the array of two.
// The 0 in the header means the calling thread.
bool capabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_capabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ModesHold::ModesHold() {
    if (::geteuid() != 0) return;
    __user_cap_data_struct data[2]{};
    if (!capabilities(data)) throw std::runtime_error("the thread's capabilities cannot be read");
    // Only the effective set loses the bit. It stays in the permitted set, without which the
    // destructor could not raise it again.
    data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    if (!set_capabilities(data)) throw std::runtime_error("root's override of file modes cannot be left out");
    dropped_ = true;
}

ModesHold::~ModesHold() {
    if (!dropped_) return;
    // The sets are read afresh rather than saved from the constructor, so other changes made to
    // them meanwhile are kept.
    __user_cap_data_struct data[2]{};
    if (capabilities(data)) {
        data[0].effective |= 1u << CAP_DAC_OVERRIDE;
        set_capabilities(data);
    }
}

ReadOnlyFolder::ReadOnlyFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    // This mask is 0222 in octal, so a folder of mode 0755 becomes 0555 and a file of mode 0644
    // becomes 0444.
    const fs::perms writes = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    modes_.emplace_back(folder, fs::status(folder).permissions());
    // The modes are all recorded before one is changed, and a folder comes before its contents,
    // which gives both loops their order. Symlinks are left out because setting permissions
    // follows them and would change the target instead.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_symlink()) modes_.emplace_back(entry.path(), entry.status().permissions());
    // The files first, then their folders, deepest first: each is still reachable as it changes.
    for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) fs::permissions(it->first, it->second & ~writes);
}

// The list is emptied as it is taken, so the destructor finds nothing to do after an explicit
// lift.
void ReadOnlyFolder::lift() {
    // The folders first, the top one first, so that each file is reached again.
    for (const auto& [path, mode] : std::exchange(modes_, {})) {
        // Errors are dropped for each path, so an entry deleted meanwhile neither stops the rest
        // nor throws out of the destructor.
        std::error_code ec;
        std::filesystem::permissions(path, mode, ec);
    }
}

FileSizeLimit::FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Ignored before the limit drops, because the default action of SIGXFSZ ends the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    // Only the soft limit is lowered, so lift() can raise it again without privileges. A write of
    // 100 bytes to an empty file stores 64, and the next one fails.
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
}

void FileSizeLimit::lift() {
    if (!std::exchange(held_, false)) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The handler comes back after the limit, so no write meets the small limit with the old
    // handler in force.
    std::signal(SIGXFSZ, old_handler_);
}

}  // namespace testing_support
