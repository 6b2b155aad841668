#include "dovaraze/core/error_text.hpp"

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include <typeinfo>

namespace dovaraze {

std::string traceback_text(const std::exception& error, const char* where) {
    return fmt::format("Traceback (most recent call last):\n  in {}\n{}: {}", where,
                       boost::core::demangle(typeid(error).name()), error.what());
}

}  // namespace dovaraze
