// Internal to the router's translation units: the per-request context and the small helpers
// that read request bodies the way Discord validates them.
#pragma once
#include "emulator/router.hpp"

#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct Router::Ctx {
    Snowflake account;
    const host::RestRequest& req;
    std::vector<std::string> params;  // the path's variable segments, in order

    std::optional<std::string> query(const std::string& key) const;
    std::optional<long long> query_int(const std::string& key) const;
    std::optional<Snowflake> query_id(const std::string& key) const;
    // The "limit" query of a listing: `fallback` when absent, 50035 unless within 1..max.
    long long limit(long long fallback, long long max) const;
    const json& body() const;        // an object ({} when absent); 50035 otherwise
    const json& array_body() const;  // an array; 50035 otherwise
    std::optional<std::string> reason() const;
};

host::RestResponse ok(json body);
host::RestResponse created(json body);
host::RestResponse no_content();
std::string text_field(const json& body, const std::string& key, std::size_t min, std::size_t max, bool required);
long long int_field(const json& body, const std::string& key, long long min, long long max);
bool bool_field(const json& body, const std::string& key);
std::optional<double> parse_iso(const std::string& text);

}  // namespace emulator
