// The JSON files of the protection core: their exact text, and writes that never leave a file
// cut short or mixed from two saves.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/worker_thread.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dovaraze {

// A failed file operation. The text reads like "[Errno 13] Permission denied: 'path'", which is
// what ends up after the ": " of the error log lines.
class FileError : public std::runtime_error {
public:
    FileError(int error_number, const std::filesystem::path& path);
    int error_number() const noexcept { return errno_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    int errno_;
    std::filesystem::path path_;
};

// The files' text: indent 4, keys in map order, pure ASCII (every other character, and DEL, as a
// lowercase \uXXXX escape, with surrogate pairs above the BMP), "[]" and "{}" for empty containers
// on the key's line, integers with all their digits, no line break after the last brace.
std::string to_json_text(const host::json& value);

// Reads a whole file. A directory in the way is an error (EISDIR), as for any reader.
std::string read_text_file(const std::filesystem::path& path);
// Reads a whole file as one JSON value, refusing one nested deeper than kMaxFileNestingDepth as
// damaged. Throws FileError, or std::runtime_error for text that is not such a value.
host::json read_json_file(const std::filesystem::path& path);

// How far a write goes before it returns. A `durable` file is on the disk, its name included, so
// a crash of the machine leaves it whole. A `lazy` one is left for the system to flush: readers
// still see it whole, but a crash may leave it empty or lose it. Only a copy of what is kept
// durably elsewhere is written so: the copy kept beside a durable file, against damage done to
// that file from outside, and a guild's newest backup file, which the history's database holds
// and the start writes again from it.
enum class Flush { durable, lazy };

// Replaces `path` with `text` atomically: the text goes to a hidden temporary file in the same
// folder (".<name>.tmp-<process id>-<random>", created exclusively), is flushed to disk (when
// `durable`) and is then renamed over the target, so readers and a crash see either the old
// complete file or the new one. The temporary file is removed when anything fails. The file is
// readable and writable by the bot's user alone (private_files.hpp), whatever mode the one it
// replaces had. Throws FileError naming `path`.
void write_file_atomic(const std::filesystem::path& path, std::string_view text, Flush flush = Flush::durable);

// Removes the temporary files of atomic writes that a crash left in `folder` (not below it): those
// of a process that is no longer running, and any older than ten minutes, which no write takes.
// A young one of a running process may be a write in progress and stays. Each removal is logged.
void remove_stale_temporaries(const std::filesystem::path& folder, const Logger& log);

// The files one store owns, written atomically and one write per path at a time.
class AtomicFileWriter {
public:
    void write(const std::filesystem::path& path, std::string_view text, Flush flush = Flush::durable);

private:
    struct PathLock {
        std::mutex mutex;
        std::size_t writers = 0;  // the one writing and those waiting
    };
    std::mutex table_mutex_;
    // Only the paths being written: a store owns a file or two per guild, each written now and
    // then, so a path's entry goes with its last writer. Node-based, so an entry stays put while
    // others come and go.
    std::map<std::string, PathLock> locks_;
};

// Makes a rename in `folder` durable (a folder that cannot be opened only loses that guarantee).
void sync_folder(const std::filesystem::path& folder);

// Renames `path` to its name plus "." and `why` (".corrupt" unless told), "-" and a UTC stamp
// ("YYYYMMDDTHHMMSSZ"; with "-2", "-3", ... when that name is taken) in the same folder, and returns
// the new path. Throws FileError.
std::filesystem::path move_aside(const std::filesystem::path& path, std::chrono::system_clock::time_point when,
                                 std::string_view why = "corrupt");

// Keeps a file that failed to load from being overwritten by the defaults a store falls back
// to: the file is moved aside when its load fails, and a save refuses to write over one that
// could not be moved until a retry of the move succeeds. Loads run on the loop and saves on the
// store's file thread, so both may use it at once.
class DamagedFiles {
public:
    explicit DamagedFiles(Logger log) : log_(std::move(log)) {}

    // After a failed load of `path`: moves a regular file (or a symlink) aside and logs it at
    // error level. Anything else at the path (a folder, nothing) is left alone.
    void set_aside(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
    // Before a save to `path`: retries a move that failed before. Throws std::runtime_error when
    // the damaged file is still in the way.
    void clear_for_save(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

private:
    bool try_move(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
    Logger log_;
    std::mutex mutex_;
    std::set<std::string> stuck_;
};

// "<name>.prev" beside `path`: the copy of its last successful save. No loader's pattern takes it
// for a file of its own.
std::filesystem::path previous_copy_path(const std::filesystem::path& path);

// What a load makes of a file that is not there while the copy of its last save is.
enum class MissingFile {
    // Nothing, as when neither is there: a file someone removed to start again from the store's
    // defaults (a configuration) stays removed.
    absent,
    // The copy, as for a damaged file: for a file that no one removes on purpose and whose loss
    // costs more than its defaults (the record of what was made again).
    load_copy,
};

// The entries of a file of keyed entries (one record per key: what was made again for each item,
// what each loss of a guild is), each judged on its own: the sound ones by key, and why each other
// one was refused. A store refuses an entry no run of its own could have written, and keeps the rest.
template <class Key, class Entry>
struct JudgedEntries {
    std::map<Key, Entry> sound;
    std::map<Key, std::string> refused;  // why, by key, where the entry's key could be told
    std::vector<std::string> unkeyed;    // why, for each entry whose key could not be told

    std::size_t refused_count() const { return refused.size() + unkeyed.size(); }
    std::vector<std::string> reasons() const {
        std::vector<std::string> out;
        for (const auto& [key, why] : refused) out.push_back(why);
        out.insert(out.end(), unkeyed.begin(), unkeyed.end());
        return out;
    }
};

// The JSON files of one store, each kept together with the copy of its last successful save, so
// that a file damaged on disk (or, when the store asks, one gone) brings back what was last saved
// rather than nothing: a damaged file is moved aside and its copy loaded (and written back in its
// place); the store falls back to its empty state only when neither loads.
class KeptJsonFiles {
public:
    // `report` writes the store's own error line for a file that failed to load.
    using Report = std::function<void(const std::string& error)>;

    explicit KeptJsonFiles(Logger log, MissingFile missing = MissingFile::absent)
        : log_(log), missing_(missing), damaged_(std::move(log)) {}

    // What `convert` makes of the file's value (it throws for a value it refuses, which then counts
    // as damaged). None, without a log line, when nothing is at `path` (and, with
    // MissingFile::load_copy, at its copy); none too when the file and its copy both fail to load.
    template <class Convert>
    auto load(const std::filesystem::path& path, Convert convert, const Report& report,
              std::chrono::system_clock::time_point now)
        -> std::optional<std::invoke_result_t<Convert, const host::json&>> {
        std::optional<std::invoke_result_t<Convert, const host::json&>> out;
        load_value(path, [&](const host::json& value) { out.emplace(convert(value)); }, report, now);
        return out;
    }

    // A file of keyed entries: `judge` makes the JudgedEntries of its value, throwing for a value
    // that is no such file at all, which then counts as damaged and falls back to the copy as in
    // load(). An entry refused alone is taken from the copy when the copy's entry of that key is
    // sound and `fits(key, entry, judged)` says it goes with what the file holds; `refused(count,
    // reasons)` is told once of every refused entry, `taken(key)` of each one taken from the copy.
    template <class Judge, class Fits, class Refused, class Taken>
    auto load_entries(const std::filesystem::path& path, Judge judge, Fits fits, const Report& report,
                      Refused refused, Taken taken, std::chrono::system_clock::time_point now)
        -> std::optional<std::invoke_result_t<Judge&, const host::json&>> {
        auto judged = load(path, judge, report, now);
        if (!judged || judged->refused_count() == 0) return judged;
        refused(judged->refused_count(), judged->reasons());
        try {
            const auto copy = judge(read_json_file(previous_copy_path(path)));
            for (const auto& [key, why] : judged->refused) {
                auto sound = copy.sound.find(key);
                if (sound == copy.sound.end() || judged->sound.count(key) || !fits(key, sound->second, *judged))
                    continue;
                judged->sound.insert(*sound);
                taken(key);
            }
        } catch (const std::exception&) {
            // No copy, or none that reads: the refused entries are gone.
        }
        return judged;
    }

    // Replaces the file with `text`, durably, then its copy, lazily: the file's own atomic write
    // survives a crash, and the copy is there for damage done from outside, so it costs no wait
    // for the disk of its own. Throws when the file itself is not written (it is then unchanged);
    // a copy that cannot be written is only logged.
    void save(const std::filesystem::path& path, std::string_view text, std::chrono::system_clock::time_point now);
    // The same on `thread`, after every job given to it before (the loop goes on meanwhile): the
    // error's text when the file could not be written, none when it was.
    host::Async<std::optional<std::string>> save_on(host::WorkerThread& thread, std::filesystem::path path,
                                                    std::string text, std::chrono::system_clock::time_point now);

private:
    // Feeds the file's value, or its copy's, to `accept`; false when neither was taken.
    bool load_value(const std::filesystem::path& path, const std::function<void(const host::json&)>& accept,
                    const Report& report, std::chrono::system_clock::time_point now);

    Logger log_;
    MissingFile missing_;
    DamagedFiles damaged_;
    AtomicFileWriter writer_;
};

}  // namespace dovaraze
