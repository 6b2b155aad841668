/*
 * Turns single JSON body values into plain C++ values, checking the type before the range. Code
 * after each invalid_form call relies on that call not returning.
 */
#include "emulator/rest/fields.hpp"

#include "host/time_text.hpp"

#include <chrono>

namespace emulator::rest {

// An optional field that is absent or null comes back as an empty string, so a caller that must
// tell it from a sent "" has to test the key itself.
std::string text_field(const json& body, const std::string& key, std::size_t min, std::size_t max, bool required) {
    if (!body.contains(key) || body[key].is_null()) {
        if (required) invalid_form(key, "This field is required", "BASE_TYPE_REQUIRED");
        return {};
    }
    if (!body[key].is_string()) invalid_form(key, "Could not interpret value as string.", "BASE_TYPE_STRING");
    const auto& s = body[key].get_ref<const std::string&>();
    auto n = code_points(s);
    if (n < min || n > max)
        invalid_form(key, fmt::format("Must be between {} and {} in length.", min, max), "BASE_TYPE_BAD_LENGTH");
    return s;
}

// at() throws the JSON library's own exception for an absent key, not a form error, so optional
// keys need a contains test first. A null or 5.0 fails the integer test.
long long int_field(const json& body, const std::string& key, long long min, long long max) {
    const json& v = body.at(key);
    if (!v.is_number_integer()) invalid_form(key, "Value is not int.", "NUMBER_TYPE_COERCE");
    long long n = v.get<long long>();
    if (n < min || n > max)
        invalid_form(key, fmt::format("int value should be between {} and {}.", min, max), "NUMBER_TYPE_MAX");
    return n;
}

bool bool_field(const json& body, const std::string& key) {
    const json& v = body.at(key);
    if (!v.is_boolean()) invalid_form(key, "Must be either true or false.", "BOOLEAN_TYPE_COERCE");
    return v.get<bool>();
}

std::optional<double> parse_iso(const std::string& text) {
    auto when = host::try_parse_iso8601(text);
    if (!when) return std::nullopt;
    // Fractions of a second survive, because the duration is counted in doubles.
    return std::chrono::duration<double>(when->time_since_epoch()).count();
}

}  // namespace emulator::rest
