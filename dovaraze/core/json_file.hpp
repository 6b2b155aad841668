// The JSON files of the protection core: their exact text, and writes that never leave a file
// cut short or mixed from two saves.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/json.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovaraze {

// A failed file operation. The text reads like "[Errno 13] Permission denied: 'path'", which is
// what ends up after the ": " of the error log lines.
class FileError : public std::runtime_error {
public:
    FileError(int error_number, const std::filesystem::path& path);
    int error_number() const noexcept { return errno_; }

private:
    int errno_;
};

// The files' text: indent 4, keys in map order, pure ASCII (every other character, and DEL, as a
// lowercase \uXXXX escape, with surrogate pairs above the BMP), "[]" and "{}" for empty containers
// on the key's line, integers with all their digits, no line break after the last brace.
std::string to_json_text(const host::json& value);

// Reads a whole file. A directory in the way is an error (EISDIR), as for any reader.
std::string read_text_file(const std::filesystem::path& path);

// Replaces `path` with `text` atomically: the text goes to a hidden temporary file in the same
// folder, is flushed to disk and is then renamed over the target, so readers and a crash see
// either the old complete file or the new one. The temporary file is removed when anything fails.
// Throws FileError.
void write_file_atomic(const std::filesystem::path& path, std::string_view text);

// The files one store owns, written atomically and one write per path at a time.
class AtomicFileWriter {
public:
    void write(const std::filesystem::path& path, std::string_view text);

private:
    std::mutex& path_mutex(const std::filesystem::path& path);
    std::mutex table_mutex_;
    std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// Renames `path` to its name plus ".corrupt-" and a UTC stamp ("YYYYMMDDTHHMMSSZ"; with "-2",
// "-3", ... when that name is taken) in the same folder, and returns the new path. Throws FileError.
std::filesystem::path move_aside(const std::filesystem::path& path,
                                 std::chrono::system_clock::time_point when);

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

}  // namespace dovaraze
