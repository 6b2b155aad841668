/*
 * Turns an exception into text, in full for the log or with server paths shortened for a channel.
 * For the channel, the paths are taken from the error object itself, and other kinds of error keep
 * their message unchanged.
 */
#include "dovaraze/core/error_text.hpp"

#include "dovaraze/core/json_file.hpp"

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <typeinfo>

namespace dovaraze {

std::string traceback_text(const std::exception& error, const char* where) {
    // typeid on the reference gives the thrown type, not std::exception.
    return fmt::format("Traceback (most recent call last):\n  in {}\n{}: {}", where,
                       boost::core::demangle(typeid(error).name()), error.what());
}

namespace {

void name_by_file_name(std::string& text, const std::filesystem::path& path) {
    const std::string where = path.string();
    // A folder's path may end in its separator.
    const std::string name =
        (path.has_filename() ? path.filename() : path.parent_path().filename()).string();
    // An empty path would match at every position.
    if (where.empty() || where == name) return;
    // Searching resumes after the inserted name, so replaced text is never scanned again.
    for (std::size_t at = text.find(where); at != std::string::npos; at = text.find(where, at + name.size()))
        text.replace(at, where.size(), name);
}

}  // namespace

std::string shown_error_text(const std::exception& error) {
    std::string text = error.what();
    if (const auto* file = dynamic_cast<const FileError*>(&error)) {
        name_by_file_name(text, file->path());
    } else if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        // The longer first, so a path inside the other's folder is not cut by it.
        std::filesystem::path first = fs_error->path1(), second = fs_error->path2();
        if (first.string().size() < second.string().size()) std::swap(first, second);
        // With /srv/a and /srv/a/b.json, shortening /srv/a first would leave a/b.json, which the
        // longer path no longer matches.
        name_by_file_name(text, first);
        name_by_file_name(text, second);
    }
    return text;
}

}  // namespace dovaraze
