#include "emulator/rest/fields.hpp"

#include <cstdio>
#include <ctime>

namespace emulator::rest {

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
    int y, mo, d, h, mi;
    double s;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = 0;
    double base = static_cast<double>(timegm(&tm)) + s;
    // An explicit offset other than UTC shifts the instant.
    auto tpos = text.find('T');
    auto sign = text.find_first_of("+-", tpos);
    if (sign != std::string::npos) {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + sign + 1, "%d:%d", &oh, &om) >= 1) {
            double off = oh * 3600.0 + om * 60.0;
            base += text[sign] == '+' ? -off : off;
        }
    }
    return base;
}

}  // namespace emulator::rest
