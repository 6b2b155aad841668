// Reading Discord payload fields leniently: a missing or null field gives the default. Numbers
// are the exception: a number where an integer belongs that is fractional or beyond the field's
// type cannot be read as anything, so the payload is malformed (std::out_of_range) and the event
// carrying it is dropped.
#pragma once
#include "host/json.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace host::detail {

inline const json* field(const json& d, const char* key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::string str_of(const json& d, const char* key, std::string def = {}) {
    const json* f = field(d, key);
    return f && f->is_string() ? f->get<std::string>() : def;
}

inline std::optional<std::string> opt_str(const json& d, const char* key) {
    const json* f = field(d, key);
    if (!f || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
}

[[noreturn]] inline void out_of_range(const char* key, const json& value, const char* wanted) {
    throw std::out_of_range(std::string("malformed payload: \"") + key + "\" holds " + value.dump() + ", not " + wanted);
}

// The value of a JSON number that must be a whole number within T; throws std::out_of_range.
template <class T>
T integer_in_range(const json& f, const char* key) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    constexpr const char* wanted = std::is_signed_v<T> ? "a whole number in range" : "a non-negative whole number in range";
    if (f.is_number_unsigned()) {
        auto v = f.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out_of_range(key, f, wanted);
        return static_cast<T>(v);
    }
    if (f.is_number_integer()) {
        auto v = f.get<std::int64_t>();
        if (v < 0 && !std::is_signed_v<T>) out_of_range(key, f, wanted);
        if constexpr (std::is_signed_v<T>)
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                out_of_range(key, f, wanted);
        if constexpr (!std::is_signed_v<T>)
            if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                out_of_range(key, f, wanted);
        return static_cast<T>(v);
    }
    // A float: whole and strictly inside T's range (the bounds of 64-bit types are powers of two,
    // exact as doubles), so the conversion below is defined.
    double v = f.get<double>();
    const double low = std::is_signed_v<T> ? -std::ldexp(1.0, std::numeric_limits<T>::digits) : 0.0;
    const double high = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (!(v >= low && v < high) || v != std::trunc(v)) out_of_range(key, f, wanted);
    return static_cast<T>(v);
}

// A whole number written as text ("123", as Discord writes 64-bit values); none when the text is
// no number, std::out_of_range when it is one beyond T.
template <class T>
std::optional<T> integer_text(const json& f, const char* key) {
    const auto& s = f.get_ref<const std::string&>();
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) out_of_range(key, f, "a whole number in range");
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// An integer field as T: a number (see integer_in_range) or a decimal text; the default when it is
// missing, null, or neither.
template <class T>
T int_as(const json& d, const char* key, T def = 0) {
    const json* f = field(d, key);
    if (!f) return def;
    if (f->is_number()) return integer_in_range<T>(*f, key);
    if (f->is_string()) return integer_text<T>(*f, key).value_or(def);
    return def;
}

inline long long int_of(const json& d, const char* key, long long def = 0) { return int_as<long long>(d, key, def); }

inline std::optional<int> opt_int(const json& d, const char* key) {
    const json* f = field(d, key);
    if (!f || !f->is_number()) return std::nullopt;
    return integer_in_range<int>(*f, key);
}

inline bool bool_of(const json& d, const char* key, bool def = false) {
    const json* f = field(d, key);
    return f && f->is_boolean() ? f->get<bool>() : def;
}

// A permission bit set: a decimal text (as Discord sends them) or a number, of 64 bits.
inline std::uint64_t bits_of(const json& d, const char* key) {
    const json* f = field(d, key);
    if (!f) return 0;
    if (f->is_string()) {
        auto v = integer_text<std::uint64_t>(*f, key);
        if (!v) out_of_range(key, *f, "a bit set");
        return *v;
    }
    if (f->is_number()) return integer_in_range<std::uint64_t>(*f, key);
    return 0;
}

inline std::optional<TimePoint> opt_time(const json& d, const char* key) {
    auto s = opt_str(d, key);
    if (!s) return std::nullopt;
    return parse_iso8601(*s);
}

inline std::string id_text(Snowflake id) { return std::to_string(id); }

}  // namespace host::detail
