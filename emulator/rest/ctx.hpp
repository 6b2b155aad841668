// The request context every route handler works on: who asks, what they sent, the path's variable
// segments, and the parts of the emulated Discord a handler may change; with the readers that
// take query strings and bodies apart the way Discord validates them, and the answers handlers give.
#pragma once
#include "emulator/effects.hpp"
#include "emulator/gateway.hpp"
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <optional>
#include <string>
#include <vector>

namespace emulator::rest {

class AuditWriter;

struct Ctx {
    Snowflake account;
    const Request& req;
    std::vector<std::string> params;  // the path's variable segments, in order
    World& world;
    Gateway& gateway;
    Effects& effects;
    AuditWriter& audit;  // entries written while answering; announced once the answer is out

    std::optional<std::string> query(const std::string& key) const;
    std::optional<long long> query_int(const std::string& key) const;
    std::optional<Snowflake> query_id(const std::string& key) const;
    // A query boolean as Discord reads one: "true", "True" or "1"; "false", "False" or "0";
    // anything else is refused (50035).
    std::optional<bool> query_bool(const std::string& key) const;
    // The "limit" query of a listing: `fallback` when absent, 50035 unless within 1..max.
    long long limit(long long fallback, long long max) const;
    const json& body() const;        // an object ({} when absent); 50035 otherwise
    const json& array_body() const;  // an array; 50035 otherwise
    std::optional<std::string> reason() const;
};

Answer ok(json body);
Answer created(json body);
Answer no_content();

}  // namespace emulator::rest
