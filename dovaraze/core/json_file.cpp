/*
 * Reads and writes whole files so that readers see either the old content or the new, and falls
 * back to a second copy when a store's JSON does not load. A save passes DamagedFiles, which may
 * refuse it, then AtomicFileWriter, which admits one writer per path, and ends in
 * write_file_atomic, which renames a finished temporary over the target. A load that fails moves
 * the file aside, tries the ".prev" copy and writes that back. The two paths meet in the set of
 * damaged files that could not be moved: a failed load adds to it, and a later save consults it.
 */
#include "dovaraze/core/json_file.hpp"

#include "dovaraze/core/bounded_json.hpp"
#include "dovaraze/core/private_files.hpp"
#include "host/time_text.hpp"
#include "host/unique_fd.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace dovaraze {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error_number, const fs::path& path) {
    return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" +
           path.string() + "'";
}

// Shared by the maker and the parser of temporary names, which must agree for leftovers to be
// recognised.
constexpr std::string_view kTempMark = ".tmp-";

// A hidden name beside the target that no other writer, in this process or another, picks: the
// file is then created exclusively, and a clash (a leftover of a crash) only means another draw.
fs::path temp_path_for(const fs::path& path) {
    std::random_device entropy;
    // Two 32-bit draws, one shifted into the upper half, fill the 64 bits.
    const unsigned long long draw = (static_cast<unsigned long long>(entropy()) << 32) ^ entropy();
    std::string name = "." + path.filename().string() + std::string(kTempMark) + std::to_string(::getpid()) + "-" +
                       std::to_string(draw);
    return path.parent_path() / name;
}

// The process id in a temporary file's name as temp_path_for makes it; none for any other name.
std::optional<pid_t> temp_file_owner(const std::string& name) {
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    // The last mark counts, as the target's own name may contain one. In ".a.json.tmp-41-9" it
    // stands at 7, the rest is "41-9" and the owner is 41. A mark at 0 means no target name, so
    // the file is not one of ours.
    const std::size_t mark = name.rfind(kTempMark);
    if (mark == std::string::npos || mark == 0) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(mark + kTempMark.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
    for (char c : rest.substr(dash + 1))
        if (c < '0' || c > '9') return std::nullopt;
    pid_t pid = 0;
    // The digits must reach exactly to the dash, so "4x-9" and a number too large for pid_t are
    // refused. Zero is refused too, because kill() would take it for the whole process group.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

// Signal 0 delivers nothing and only checks that the process exists. Any failure but ESRCH, such
// as EPERM for another user's process, still counts as running.
bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

// An empty folder stands for the current directory, since parent_path() of a bare file name is
// empty.
void sync_folder(const fs::path& folder) {
    // Makes the rename itself durable; a folder that cannot be opened only loses that guarantee.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

FileError::FileError(int error_number, const fs::path& path)
    : std::runtime_error(errno_text(error_number, path)), errno_(error_number), path_(path) {}

std::string to_json_text(const host::json& value) {
    // Invalid UTF-8 in a string is replaced rather than thrown on, so one bad name does not stop a
    // save.
    std::string text = value.dump(4, ' ', true, host::json::error_handler_t::replace);
    // With ensure_ascii every byte of the text is ASCII, and a raw DEL can only stand inside a
    // string; older serializers leave it unescaped.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\x7f')
            out += "\\u007f";
        else
            out += c;
    }
    return out;
}

std::string read_text_file(const fs::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) throw FileError(errno, path);
    host::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw FileError(errno, path);
    // Opening a directory read-only succeeds, so it has to be told apart here.
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
    std::string text;
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // grows meanwhile or reports size 0 is still read whole.
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

host::json read_json_file(const fs::path& path) { return parse_bounded_json(read_text_file(path)); }

void write_file_atomic(const fs::path& path, std::string_view text, Flush flush) {
    fs::path temp = temp_path_for(path);
    // The bot's user's alone from the moment it exists: the file it becomes is too.
    int raw = open_private(temp, O_WRONLY | O_CREAT | O_EXCL);
    // Only a name clash earns another draw, at most eight of them; any other error ends the write
    // at once.
    for (int attempt = 0; raw < 0 && errno == EEXIST && attempt < 8; ++attempt) {
        temp = temp_path_for(path);
        raw = open_private(temp, O_WRONLY | O_CREAT | O_EXCL);
    }
    if (raw < 0) throw FileError(errno, path);
    host::UniqueFd fd(raw);
    // Takes the error number by value, before closing and unlinking can change errno.
    auto fail = [&](int error_number) {
        fd.close();
        ::unlink(temp.c_str());
        throw FileError(error_number, path);
    };
    const char* data = text.data();
    std::size_t left = text.size();
    // A write may take fewer bytes than offered: with 10 left and 4 taken, the pointer moves on by
    // 4 and 6 remain.
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The flush has to come before the rename, or a crash could leave the target's name on data
    // that never reached the disk.
    if (flush == Flush::durable && ::fsync(fd.get()) != 0) fail(errno);
    // Some file systems report a failed write only at close, so the result is checked while the
    // target is still untouched.
    if (fd.close() != 0) {
        int error_number = errno;
        ::unlink(temp.c_str());
        throw FileError(error_number, path);
    }
    // The temporary lies in the target's own folder, hence on the same file system, which rename
    // needs to replace the target in one step.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error_number = errno;
        ::unlink(temp.c_str());
        throw FileError(error_number, path);
    }
    if (flush == Flush::durable) sync_folder(path.parent_path());
}

void remove_stale_temporaries(const fs::path& folder, const Logger& log) {
    using namespace std::chrono_literals;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;  // nothing there yet, or nothing this process may list: nothing to clear
    const auto now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        const std::optional<pid_t> owner = temp_file_owner(entry.filename().string());
        std::error_code stat_ec;
        if (!owner || !it->is_regular_file(stat_ec)) continue;
        const auto written = it->last_write_time(stat_ec);
        if (stat_ec) continue;
        // Both conditions are needed to keep a file. One whose owner is gone goes at once, while
        // age decides for a running id, which may have passed to an unrelated process: at 3
        // minutes the file stays, at 12 it goes.
        if (process_running(*owner) && now - written < 10min) continue;
        // A file that vanished in the meantime gives false without an error, and is not logged.
        if (fs::remove(entry, stat_ec))
            log->info("Removed stale temporary file {}", entry.string());
        else if (stat_ec)
            log->error("Could not remove stale temporary file {}: {}", entry.string(),
                       FileError(stat_ec.value(), entry).what());
    }
}

void AtomicFileWriter::write(const fs::path& path, std::string_view text, Flush flush) {
    std::error_code ec;
    // Different spellings of a path must share one lock, so "data/../a.json" and "a.json" get the
    // same key. Symlinks are not resolved.
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    std::map<std::string, PathLock>::iterator entry;
    {
        std::lock_guard table(table_mutex_);
        entry = locks_.try_emplace(key.lexically_normal().string()).first;
        // Counted under the table's mutex before waiting for the path's own, so the entry cannot
        // be erased while this writer waits.
        ++entry->second.writers;
    }
    // Declared before the path's guard and so destroyed after it: the path's mutex is unlocked
    // before the entry containing it may be erased.
    struct Leave {
        AtomicFileWriter& writer;
        std::map<std::string, PathLock>::iterator entry;
        ~Leave() {
            std::lock_guard table(writer.table_mutex_);
            if (--entry->second.writers == 0) writer.locks_.erase(entry);
        }
    } leave{*this, entry};
    std::lock_guard serial(entry->second.mutex);
    write_file_atomic(path, text, flush);
}

fs::path move_aside(const fs::path& path, std::chrono::system_clock::time_point when, std::string_view why) {
    const std::string base = path.filename().string() + "." + std::string(why) + "-" + host::format_compact_utc(when);
    fs::path target = path.parent_path() / base;
    for (int n = 2;; ++n) {
        std::error_code ec;
        // Looks at the link itself, so a dangling symlink also counts as a taken name. The search
        // matters because rename would silently replace what is there; a second move within the
        // same second gets "-2".
        auto status = fs::symlink_status(target, ec);
        if (ec || status.type() == fs::file_type::not_found) break;  // nothing there
        target = path.parent_path() / (base + "-" + std::to_string(n));
    }
    if (::rename(path.c_str(), target.c_str()) != 0) throw FileError(errno, path);
    sync_folder(path.parent_path());
    return target;
}

// True means that nothing damaged is left at the path, whether it was moved or was not there to
// move. Callers hold mutex_, which guards stuck_.
bool DamagedFiles::try_move(const fs::path& path, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) {
        stuck_.erase(path.string());
        return true;
    }
    try {
        fs::path moved = move_aside(path, now);
        stuck_.erase(path.string());
        log_->error("Moved damaged file {} aside to {}", path.string(), moved.string());
        return true;
    } catch (const FileError& e) {
        stuck_.insert(path.string());
        log_->error("Could not move damaged file {} aside: {}", path.string(), e.what());
        return false;
    }
}

void DamagedFiles::set_aside(const fs::path& path, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The result can be dropped: a failed move stays in stuck_, where the next save finds it.
    try_move(path, now);
}

void DamagedFiles::clear_for_save(const fs::path& path, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Only a path whose move failed earlier is retried; for the others a save costs one lookup.
    if (!stuck_.count(path.string())) return;
    if (!try_move(path, now))
        throw std::runtime_error("the damaged file at '" + path.string() +
                                 "' could not be moved aside, so it is not overwritten");
}

fs::path previous_copy_path(const fs::path& path) { return fs::path(path.string() + ".prev"); }

bool KeptJsonFiles::load_value(const fs::path& path, const std::function<void(const host::json&)>& accept,
                               const Report& report, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const bool there = fs::exists(path, ec);
    // A file that cannot be looked at is not taken for a missing one.
    if (ec || (!there && missing_ == MissingFile::absent)) return false;
    if (there) {
        try {
            // A value that `accept` refuses by throwing is treated just like text that does not
            // parse.
            accept(read_json_file(path));
            return true;
        } catch (const std::exception& e) {
            report(e.what());
        }
        damaged_.set_aside(path, now);
    }

    const fs::path copy = previous_copy_path(path);
    if (!fs::exists(copy, ec)) return false;
    const char* state = there ? "damaged" : "missing";
    std::string text;
    try {
        text = read_text_file(copy);
        accept(parse_bounded_json(text));
    } catch (const std::exception& e) {
        log_->error("The previous copy {} of the {} file {} could not be loaded{}: {}", copy.string(), state,
                    path.string(), there ? " either" : "", e.what());
        // A copy that fails is moved aside as well, so the next save does not overwrite it.
        damaged_.set_aside(copy, now);
        return false;
    }
    log_->error("Loaded the previous copy {} in place of the {} file {}", copy.string(), state, path.string());
    // Put back at once, so that a restart before the next save still finds the file.
    try {
        // Throws when the damaged file could not be moved, which leaves it in place. The load
        // still succeeds, as the value has already been accepted.
        damaged_.clear_for_save(path, now);
        writer_.write(path, text);
    } catch (const std::exception& e) {
        log_->error("Could not restore {} from its previous copy: {}", path.string(), e.what());
    }
    return true;
}

// Path and text are taken by value because the job runs after the caller has moved on. The job
// holds a bare `this`, so this object must outlive it.
host::Async<std::optional<std::string>> KeptJsonFiles::save_on(host::WorkerThread& thread, fs::path path,
                                                                std::string text,
                                                                std::chrono::system_clock::time_point now) {
    // Named, not a temporary inside the co_await: GCC 12 destroys such a lambda twice.
    auto save_there = [this, path = std::move(path), text = std::move(text), now] { save(path, text, now); };
    try {
        co_await thread.run(std::move(save_there));
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

void KeptJsonFiles::save(const fs::path& path, std::string_view text, std::chrono::system_clock::time_point now) {
    // The file goes first and a failure here throws, so the copy still holds the last successful
    // save.
    damaged_.clear_for_save(path, now);
    writer_.write(path, text);
    const fs::path copy = previous_copy_path(path);
    try {
        // The copy can itself be a damaged file that would not move; that is logged and does not
        // fail the save.
        damaged_.clear_for_save(copy, now);
        writer_.write(copy, text, Flush::lazy);
    } catch (const std::exception& e) {
        log_->error("Could not write the previous copy {}: {}", copy.string(), e.what());
    }
}

}  // namespace dovaraze
