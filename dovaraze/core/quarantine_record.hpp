// The record of a quarantined member: the roles taken from them and when.
#pragma once
#include "dovaraze/core/ordered_map.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dovaraze {

using host::Snowflake;

// The roles taken from a quarantined member and when, as the file holds them:
// {"roles": [<role id>, ...], "timestamp": "<local ISO time>"}. A record read from a file keeps
// which of the two keys it had, so that it is written back as it was read; other keys are not
// part of a record and are dropped.
class QuarantineRecord {
public:
    QuarantineRecord() = default;
    // A new record: "roles" then "timestamp" (local ISO time).
    QuarantineRecord(std::vector<Snowflake> roles, std::string timestamp)
        : roles_(std::move(roles)), timestamp_(std::move(timestamp)) {}

    // The record of a file's JSON value: an object whose "roles", when present, is a list of role
    // ids (integers from 0 to 2^64-1) and whose "timestamp", when present, is text. Throws
    // std::invalid_argument for anything else.
    static QuarantineRecord from_json(const host::json& data);
    // The file's JSON value: "roles" then "timestamp", each when the record has it.
    host::json to_json() const;

    bool has_roles() const { return roles_.has_value(); }
    // The role ids taken; none for a record without "roles".
    std::vector<Snowflake> roles() const { return roles_.value_or(std::vector<Snowflake>{}); }
    const std::optional<std::string>& timestamp() const { return timestamp_; }

    bool operator==(const QuarantineRecord& other) const = default;

private:
    std::optional<std::vector<Snowflake>> roles_;
    std::optional<std::string> timestamp_;
};

// guild id -> user id -> record. A guild's map stays, possibly empty, once made.
using QuarantineTable = OrderedMap<Snowflake, OrderedMap<Snowflake, QuarantineRecord>>;

}  // namespace dovaraze
