// Readers for request-body fields that answer Discord's 50035 form errors when a value is missing,
// mistyped or out of range; and the ISO-8601 times requests carry.
#pragma once
#include "emulator/world.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace emulator::rest {

std::string text_field(const json& body, const std::string& key, std::size_t min, std::size_t max, bool required);
long long int_field(const json& body, const std::string& key, long long min, long long max);
bool bool_field(const json& body, const std::string& key);
// Seconds since the Unix epoch; none when the text is not an ISO-8601 time.
std::optional<double> parse_iso(const std::string& text);

}  // namespace emulator::rest
