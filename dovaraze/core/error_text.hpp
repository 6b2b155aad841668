// The texts of an error: for the log, and as a channel may show it.
#pragma once
#include <exception>
#include <string>

namespace dovaraze {

// The error for the log, as one record: where it surfaced, its kind and its message.
std::string traceback_text(const std::exception& error, const char* where);

// The error's message as a channel may show it: a file it names (a FileError's, a filesystem
// error's) is named by its file name alone, never by where on the server it is kept.
std::string shown_error_text(const std::exception& error);

}  // namespace dovaraze
