// Reading payload values: numbers in range, snowflakes, permission bits, time stamps, and the
// parses themselves.
#include "host/models/payload.hpp"

#include "host/state.hpp"

#include <fmt/format.h>

namespace host::detail {

// Does not return, so a caller may end a function or a switch case on it without a value.
void malformed(std::string_view key, std::string_view why) {
    throw MalformedPayload(fmt::format("malformed payload: field '{}': {}", key, why));
}

void malformed_value(std::string_view key, JsonValue value, std::string_view wanted) {
    throw MalformedPayload(fmt::format("malformed payload: \"{}\" holds {}, not {}", key, to_json(value).dump(), wanted));
}

// Null lands in the default case and throws, so a field that may be null goes through
// `opt_snowflake`, which sifts null out first.
Snowflake snowflake_of(JsonValue v, std::string_view key) {
    switch (v.type()) {
        case Type::STRING: {
            std::string_view s;
            s = v.get_string().value_unsafe();
            Snowflake out = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            // `from_chars` stops at the first character that is no digit and still reports
            // success: "12x" gives 12 with `end` on the x. Only an `end` at the end of the text
            // proves that all of it was read.
            if (ec != std::errc() || end != s.data() + s.size() || s.empty()) malformed(key, "not a snowflake");
            return out;
        }
        case Type::UINT64:
        case Type::INT64:
            // For these two types `opt_integer` returns a number or throws, so the 0 never stands
            // in for a bad id.
            return opt_integer<Snowflake>(v, key).value_or(0);
        default:
            malformed(key, "not a snowflake");
    }
}

std::uint64_t bits_value(JsonValue v, std::string_view key) {
    switch (v.type()) {
        case Type::STRING: {
            std::string_view s;
            s = v.get_string().value_unsafe();
            std::uint64_t out = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            // Tested first so that digits too large for 64 bits, such as 18446744073709551616, are
            // reported as out of range and not as something other than a bit set.
            if (ec == std::errc::result_out_of_range) malformed_value(key, v, "a whole number in range");
            if (ec != std::errc() || end != s.data() + s.size() || s.empty()) malformed_value(key, v, "a bit set");
            return out;
        }
        case Type::NULL_VALUE:
            return 0;
        default:
            // A bool, object or array reads as 0 here, while -1 or 8.5 throws and 8.0 gives 8.
            return opt_integer<std::uint64_t>(v, key).value_or(0);
    }
}

// `bad` matters only for text that fails to parse; null and values that are not strings give
// nullopt under either setting.
std::optional<TimePoint> time_value(JsonValue v, std::string_view key, BadTime bad) {
    auto text = opt_view(v);
    if (!text) return std::nullopt;
    if (auto when = try_parse_iso8601(*text)) return when;
    if (bad == BadTime::absent) return std::nullopt;
    malformed(key, "not a time stamp any clock holds");
}

json to_json(JsonObject o) {
    json out = json::object();
    // `emplace` leaves an existing key alone, so {"a":1,"a":2} becomes {"a":1}, the same first
    // match that simdjson's `at_key` finds.
    for (auto [key, value] : o) out.emplace(std::string(key), to_json(value));
    return out;
}

// Copies recursively, so the result holds nothing of the simdjson document and may outlive it.
// Each conversion below relies on the type its case has just established.
json to_json(JsonValue v) {
    switch (v.type()) {
        case Type::OBJECT:
            return to_json(JsonObject(v));
        case Type::ARRAY: {
            json out = json::array();
            for (JsonValue item : JsonArray(v)) out.push_back(to_json(item));
            return out;
        }
        case Type::STRING:
            return json(std::string(std::string_view(v)));
        case Type::INT64: {
            // As nlohmann reads them: non-negative integers are unsigned.
            std::int64_t x = int64_t(v);
            return x >= 0 ? json(static_cast<std::uint64_t>(x)) : json(x);
        }
        case Type::UINT64:
            return json(uint64_t(v));
        case Type::DOUBLE:
            return json(double(v));
        case Type::BOOL:
            return json(bool(v));
        case Type::NULL_VALUE:
            return json(nullptr);
    }
    return json(nullptr);
}

ParsedJson ParsedJson::parse(dom::parser& parser, std::string_view text) {
    ParsedJson out;
    if (text.empty()) return out;
    // Elements point back at their document, so it sits on the heap where its address stays the
    // same when the ParsedJson is copied or moved; copies share it.
    auto doc = std::make_shared<dom::document>();
    JsonValue root;
    if (auto error = parser.parse_into_document(*doc, text.data(), text.size()).get(root))
        throw MalformedPayload(fmt::format("malformed JSON: {}", simdjson::error_message(error)));
    out.doc_ = std::move(doc);
    out.root_ = root;
    return out;
}

JsonValue PayloadParser::parse(std::string_view text) {
    // simdjson reads a little past the end; a buffer kept for it saves a copy's allocation.
    padded_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    // Must follow the reserve: the assign then fits the capacity already there, and the `false`
    // below tells simdjson that the padding is present and no copy is needed.
    padded_.assign(text);
    JsonValue root;
    if (auto error = parser_.parse(padded_.data(), padded_.size(), false).get(root))
        throw MalformedPayload(fmt::format("malformed JSON: {}", simdjson::error_message(error)));
    return root;
}

namespace {
// Room kept for the usual payload; anything larger is given back after its parse.
constexpr std::size_t kKeptCapacity = 16 * 1024;
}  // namespace

ParsedJson PayloadParser::parse_owned(std::string_view text) {
    auto out = ParsedJson::parse(parser_, text);
    // The result has its own document, so trimming cannot touch it, but an element from an earlier
    // `parse` may be invalidated here.
    trim();
    return out;
}

void PayloadParser::trim() {
    // A fresh parser: its document's buffers go too, not only the index's.
    if (parser_.capacity() > kKeptCapacity) parser_ = dom::parser();
    // The limit includes the padding because `parse` reserves it on top of the text. Swapping with
    // an empty string frees the buffer, where clearing would keep its capacity.
    if (padded_.capacity() > kKeptCapacity + simdjson::SIMDJSON_PADDING) std::string().swap(padded_);
}

void PayloadParser::release() {
    parser_ = dom::parser();
    std::string().swap(padded_);
}

ParsedJson read_answer(State& state, std::string_view text) { return state.parser().parse_owned(text); }

json json_answer(State& state, std::string_view text) {
    if (text.empty()) return json();
    // The temporary ParsedJson lives until the full expression ends, so its document is still
    // there while `to_json` copies from it.
    return to_json(state.parser().parse_owned(text).root());
}

}  // namespace host::detail
