// Reading Discord's payloads into the models, from simdjson's parse: lenient where Discord may
// leave a field out or null, strict where a value cannot be what it claims to be. An integer
// that is fractional or past its type's range, or a time stamp no clock can hold, makes the
// payload malformed: the reader throws MalformedPayload and the payload is refused whole.
#pragma once
#include "host/json.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace host {

class State;

class MalformedPayload : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

namespace dom = simdjson::dom;
using JsonValue = dom::element;
using JsonObject = dom::object;
using JsonArray = dom::array;
using Type = dom::element_type;

[[noreturn]] void malformed(std::string_view key, std::string_view why);
// The same for a value that cannot be what the field holds; the message shows the value.
[[noreturn]] void malformed_value(std::string_view key, JsonValue value, std::string_view wanted);

inline bool is_null(JsonValue v) { return v.type() == Type::NULL_VALUE; }

// Whether a payload key is `name`; compiled to a compare of a few bytes, for the readers that
// test every key of a payload.
template <std::size_t N>
inline bool key_is(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// The field's value when present and not null.
inline std::optional<JsonValue> value_at(JsonObject o, std::string_view key) {
    JsonValue v;
    if (o.at_key(key).get(v) != simdjson::SUCCESS || is_null(v)) return std::nullopt;
    return v;
}
inline std::optional<JsonObject> object_field(JsonObject o, std::string_view key) {
    JsonObject out;
    if (o.at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
    return out;
}
inline std::optional<JsonArray> array_field(JsonObject o, std::string_view key) {
    JsonArray out;
    if (o.at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
    return out;
}
inline std::optional<JsonObject> as_object(JsonValue v) {
    JsonObject out;
    if (v.get(out) != simdjson::SUCCESS) return std::nullopt;
    return out;
}
inline std::optional<JsonArray> as_array(JsonValue v) {
    JsonArray out;
    if (v.get(out) != simdjson::SUCCESS) return std::nullopt;
    return out;
}

// Text: none (or the default) for null and for anything that is not a string.
inline std::optional<std::string_view> opt_view(JsonValue v) {
    std::string_view s;
    if (v.get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}
inline std::optional<std::string> opt_text(JsonValue v) {
    auto s = opt_view(v);
    if (!s) return std::nullopt;
    return std::string(*s);
}
inline std::string text_or(JsonValue v, std::string_view def = {}) { return std::string(opt_view(v).value_or(def)); }
// Assigns without reallocating when the text fits (the usual case for an update).
inline void assign_text(std::string& out, JsonValue v, std::string_view def = {}) { out.assign(opt_view(v).value_or(def)); }
inline void assign_opt_text(std::optional<std::string>& out, JsonValue v) {
    if (auto s = opt_view(v)) {
        if (out)
            out->assign(*s);
        else
            out.emplace(*s);
    } else {
        out.reset();
    }
}

inline bool bool_or(JsonValue v, bool def = false) {
    bool b;
    return v.get(b) == simdjson::SUCCESS ? b : def;
}

// An integer of type Int: none for null and for what is not a number (text of digits is read
// unless `text_too` is false; other text is none too). A fractional number, or one past Int's
// range (as a number or as text), is malformed.
template <class Int>
std::optional<Int> opt_integer(JsonValue v, std::string_view key, bool text_too = true) {
    constexpr std::string_view wanted =
        std::is_signed_v<Int> ? "a whole number in range" : "a non-negative whole number in range";
    switch (v.type()) {
        case Type::INT64: {
            std::int64_t x = 0;
            x = v.get<decltype(x)>().value_unsafe();
            if (!std::in_range<Int>(x)) malformed_value(key, v, wanted);
            return static_cast<Int>(x);
        }
        case Type::UINT64: {
            std::uint64_t x = 0;
            x = v.get<decltype(x)>().value_unsafe();
            if (!std::in_range<Int>(x)) malformed_value(key, v, wanted);
            return static_cast<Int>(x);
        }
        case Type::DOUBLE: {
            double d = 0;
            d = v.get_double().value_unsafe();
            // The bounds are powers of two, exact as doubles; the upper one lies just past max.
            constexpr double low = static_cast<double>(std::numeric_limits<Int>::min());
            constexpr double past = (static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1)) * 2.0;
            if (!(d >= low && d < past) || std::trunc(d) != d) malformed_value(key, v, wanted);
            return static_cast<Int>(d);
        }
        case Type::STRING: {
            if (!text_too) return std::nullopt;
            std::string_view s;
            s = v.get_string().value_unsafe();
            Int out{};
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            if (ec == std::errc::result_out_of_range) malformed_value(key, v, "a whole number in range");
            if (ec == std::errc() && end == s.data() + s.size()) return out;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}
template <class Int>
Int integer_or(JsonValue v, std::string_view key, Int def = 0) {
    return opt_integer<Int>(v, key).value_or(def);
}

// Snowflakes arrive as decimal text (and sometimes as numbers); anything else is malformed.
Snowflake snowflake_of(JsonValue v, std::string_view key);
inline std::optional<Snowflake> opt_snowflake(JsonValue v, std::string_view key) {
    if (is_null(v)) return std::nullopt;
    return snowflake_of(v, key);
}
inline std::optional<Snowflake> opt_snowflake(JsonObject o, std::string_view key) {
    auto v = value_at(o, key);
    if (!v) return std::nullopt;
    return snowflake_of(*v, key);
}
inline Snowflake id_of(JsonObject o, std::string_view key = "id") {
    JsonValue v;
    if (o.at_key(key).get(v) != simdjson::SUCCESS) malformed(key, "missing");
    return snowflake_of(v, key);
}

// Permission and flag bits: decimal text or a non-negative number.
std::uint64_t bits_value(JsonValue v, std::string_view key);

// How a time stamp Discord sends is read when no clock can hold it (past the year 2262) or it
// is not a time at all: the payload is malformed, or the field reads as absent where it is
// informational and Discord may leave it null.
enum class BadTime { malformed, absent };
std::optional<TimePoint> time_value(JsonValue v, std::string_view key, BadTime bad);

// The value as an owned JSON value, for the few places that keep raw JSON (audit changes,
// message components, interaction data).
json to_json(JsonValue v);
json to_json(JsonObject o);

// A parse that owns its result: REST answers, which outlive the next parse of the shared parser.
class ParsedJson {
public:
    ParsedJson() = default;
    // Empty text (an answer without a body) reads as null. `parser` lends its working buffers.
    static ParsedJson parse(dom::parser& parser, std::string_view text);
    JsonValue root() const { return root_; }
    bool is_null() const { return !doc_ || detail::is_null(root_); }
    std::optional<JsonObject> object() const { return doc_ ? as_object(root_) : std::nullopt; }
    std::optional<JsonArray> array() const { return doc_ ? as_array(root_) : std::nullopt; }

private:
    std::shared_ptr<dom::document> doc_;
    JsonValue root_;
};

// Parses JSON text. The parser is reused between calls (its buffers kept); what it returns
// stays valid until its next parse. Throws MalformedPayload for text that is not JSON.
class PayloadParser {
public:
    JsonValue parse(std::string_view text);
    // The same parse into a document of its own.
    ParsedJson parse_owned(std::string_view text);
    // Gives back the buffers a large document made the parser take (a big guild's
    // GUILD_CREATE, a page of members): events are small, and buffers sized for the largest
    // guild would otherwise stay for the bot's lifetime. Invalidates what `parse` returned.
    void trim();
    // Gives back every buffer, whatever its size (for measuring what the cache alone keeps).
    // Invalidates what `parse` returned.
    void release();

private:
    dom::parser parser_;
    std::string padded_;  // the text with the padding simdjson reads past its end
};

// A REST answer's text, parsed with the bot's parser into a document of its own.
ParsedJson read_answer(State& state, std::string_view text);
// The same as an owned JSON value, for the models that keep raw JSON.
json json_answer(State& state, std::string_view text);

}  // namespace detail
}  // namespace host
