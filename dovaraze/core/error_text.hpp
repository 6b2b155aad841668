// The text of an error for the log, as one record: where it surfaced, its kind and its message.
#pragma once
#include <exception>
#include <string>

namespace dovaraze {

std::string traceback_text(const std::exception& error, const char* where);

}  // namespace dovaraze
