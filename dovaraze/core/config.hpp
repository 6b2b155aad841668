// The protection settings of one guild, and the map form its configuration file holds.
#pragma once
#include "dovaraze/core/ordered_map.hpp"
#include "dovaraze/core/thresholds.hpp"
#include "host/async.hpp"
#include "host/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovaraze {

using host::Snowflake;

struct DovaRazeConfig {
    bool enabled = false;
    std::optional<Snowflake> log_channel_id;
    std::optional<Snowflake> quarantine_role_id;
    std::vector<Snowflake> whitelist;
    std::string punishment = "kick";
    std::int64_t backup_interval = 24;  // hours
    bool backups_enabled = true;
    Thresholds thresholds = constructor_thresholds();
    bool monitor_bots = true;
    bool monitor_webhooks = true;
    bool monitor_integrations = true;
    bool monitor_mentions = true;
    bool auto_recover = true;
    bool notify_staff = true;

    // The 18 limits a new record starts with.
    static Thresholds constructor_thresholds();
    // The 18 limits a stored file without "thresholds" gets; three values differ from the above.
    static Thresholds fallback_thresholds();

    // The 14 fields, in field order, as the configuration file holds them.
    host::json to_dict() const;
    // A record from a configuration file's map. Missing keys take the missing-key defaults
    // ("quarantine" and the fallback limits); keys other than the 14 are ignored; a stored
    // "thresholds" object is taken whole. Throws std::invalid_argument when `data` is not an
    // object or a present value has the wrong type (ids must be non-negative integers, null
    // only for the two optional ids), since the readers rely on the field types.
    static DovaRazeConfig from_dict(const host::json& data);

    bool operator==(const DovaRazeConfig&) const = default;
};

}  // namespace dovaraze
