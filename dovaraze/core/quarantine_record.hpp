// The record of a quarantined member: the roles taken from them and when.
#pragma once
#include "dovaraze/core/ordered_map.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovaraze {

using host::Snowflake;

// The roles taken from a quarantined member and when. Held as the JSON object it is stored as,
// so a record read from the file (extra keys, no "roles") is written back unchanged.
class QuarantineRecord {
public:
    QuarantineRecord() : data_(host::json::object()) {}
    // A new record: "roles" then "timestamp" (local ISO time).
    QuarantineRecord(const std::vector<Snowflake>& roles, std::string timestamp) : data_(host::json::object()) {
        host::json ids = host::json::array();
        for (Snowflake id : roles) ids.push_back(id);
        data_["roles"] = std::move(ids);
        data_["timestamp"] = std::move(timestamp);
    }
    // A record as read from the file; `data` should be an object, but it is kept whatever it is.
    static QuarantineRecord from_json(host::json data) {
        QuarantineRecord r;
        r.data_ = std::move(data);
        return r;
    }

    const host::json& to_json() const { return data_; }

    bool has_roles() const { return data_.is_object() && data_.contains("roles"); }
    // The stored role ids; entries that are not non-negative integers are skipped, and a record
    // without a "roles" list gives none.
    std::vector<Snowflake> roles() const {
        std::vector<Snowflake> out;
        if (!data_.is_object()) return out;
        auto it = data_.find("roles");
        if (it == data_.end() || !it->is_array()) return out;
        for (const auto& v : *it) {
            if (v.is_number_unsigned())
                out.push_back(v.get<std::uint64_t>());
            else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
                out.push_back(static_cast<Snowflake>(v.get<std::int64_t>()));
        }
        return out;
    }
    std::optional<std::string> timestamp() const {
        if (!data_.is_object()) return std::nullopt;
        auto it = data_.find("timestamp");
        if (it == data_.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    bool operator==(const QuarantineRecord& other) const { return data_ == other.data_; }

private:
    host::json data_;
};

// guild id -> user id -> record. A guild's map stays, possibly empty, once made.
using QuarantineTable = OrderedMap<Snowflake, OrderedMap<Snowflake, QuarantineRecord>>;

}  // namespace dovaraze
