/*
 * Reads a request's query, body and reason for the handlers and builds their plain answers. The
 * typed query readers all go through Ctx::query and keep an absent key (nullopt) apart from a
 * malformed value, which goes to invalid_form with the key's name. Handlers can therefore pick
 * their own default for a missing value.
 */
#include "emulator/rest/ctx.hpp"

#include <stdexcept>

namespace emulator::rest {

std::optional<std::string> Ctx::query(const std::string& key) const {
    auto it = req.query.find(key);
    if (it == req.query.end()) return std::nullopt;
    return it->second;
}

std::optional<long long> Ctx::query_int(const std::string& key) const {
    auto v = query(key);
    if (!v) return std::nullopt;
    try {
        std::size_t used = 0;
        long long n = std::stoll(*v, &used);
        // std::stoll stops at the first non-digit: "12abc" gives 12 with `used` 2 against a size
        // of 5, so it is refused here. The catch also takes values too large for long long.
        if (used != v->size()) throw std::invalid_argument("trailing");
        return n;
    } catch (const std::exception&) {
        invalid_form(key, "Value \"" + *v + "\" is not int.", "NUMBER_TYPE_COERCE");
    }
}

std::optional<Snowflake> Ctx::query_id(const std::string& key) const {
    auto v = query(key);
    if (!v) return std::nullopt;
    // Wrapped as JSON so that query ids pass through the same parser as ids in bodies.
    return parse_id(json(*v), key);
}

std::optional<bool> Ctx::query_bool(const std::string& key) const {
    auto v = query(key);
    if (!v) return std::nullopt;
    if (*v == "true" || *v == "True" || *v == "1") return true;
    if (*v == "false" || *v == "False" || *v == "0") return false;
    invalid_form(key, "Value \"" + *v + "\" is not a valid boolean.", "BOOLEAN_TYPE_COERCE");
}

long long Ctx::limit(long long fallback, long long max) const {
    long long n = query_int("limit").value_or(fallback);
    // The fallback is tested as well, so it must itself lie within 1..max.
    if (n < 1 || n > max)
        invalid_form("limit", "int value should be between 1 and " + std::to_string(max) + ".", "NUMBER_TYPE_MAX");
    return n;
}

const json& Ctx::body() const {
    // Static because a reference to it is returned and must outlive the call.
    static const json empty = json::object();
    if (!req.body || req.body->is_null()) return empty;
    if (!req.body->is_object()) invalid_form("_", "Expected an object.", "DICT_TYPE_CONVERT");
    return *req.body;
}

const json& Ctx::array_body() const {
    if (!req.body || !req.body->is_array()) invalid_form("_", "Expected an array.", "LIST_TYPE_CONVERT");
    return *req.body;
}

std::optional<std::string> Ctx::reason() const {
    if (!req.reason || req.reason->empty()) return std::nullopt;
    // Keeps at most the first 512 bytes; a longer reason is shortened, not refused.
    return req.reason->substr(0, 512);
}

Answer ok(json body) {
    Answer r;
    r.status = 200;
    r.body = std::move(body);
    return r;
}

Answer created(json body) {
    Answer r;
    r.status = 201;
    r.body = std::move(body);
    return r;
}

Answer no_content() {
    Answer r;
    r.status = 204;
    r.body = nullptr;
    return r;
}

}  // namespace emulator::rest
