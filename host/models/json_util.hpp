// Reading Discord payload fields leniently: a missing or null field gives the default.
#pragma once
#include "host/json.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <optional>
#include <string>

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

inline long long int_of(const json& d, const char* key, long long def = 0) {
    const json* f = field(d, key);
    if (!f) return def;
    if (f->is_number_integer()) return f->get<long long>();
    if (f->is_number()) return static_cast<long long>(f->get<double>());
    if (f->is_string()) {
        try {
            return std::stoll(f->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return def;
}

inline std::optional<int> opt_int(const json& d, const char* key) {
    const json* f = field(d, key);
    if (!f || !f->is_number()) return std::nullopt;
    return static_cast<int>(f->get<long long>());
}

inline bool bool_of(const json& d, const char* key, bool def = false) {
    const json* f = field(d, key);
    return f && f->is_boolean() ? f->get<bool>() : def;
}

inline std::uint64_t bits_of(const json& d, const char* key) {
    const json* f = field(d, key);
    if (!f) return 0;
    if (f->is_string()) return std::stoull(f->get<std::string>());
    if (f->is_number()) return f->get<std::uint64_t>();
    return 0;
}

inline std::optional<TimePoint> opt_time(const json& d, const char* key) {
    auto s = opt_str(d, key);
    if (!s) return std::nullopt;
    return parse_iso8601(*s);
}

inline std::string id_text(Snowflake id) { return std::to_string(id); }

}  // namespace host::detail
