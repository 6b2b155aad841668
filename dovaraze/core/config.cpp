/*
 * Converts one guild's settings between the record and the map its file holds, and supplies the
 * default limits. from_dict sends values through the read helpers, which check type and range and
 * throw std::invalid_argument naming the key, so a single bad value rejects the whole map instead
 * of being replaced by a default. to_dict writes each field under the key from_dict reads, so what
 * one writes the other accepts.
 */
#include "dovaraze/core/config.hpp"

#include <stdexcept>

namespace dovaraze {

namespace {

std::string type_of(const host::json& v) {
    if (v.is_number_integer()) return "integer";
    if (v.is_number_float()) return "float";
    return v.type_name();
}

[[noreturn]] void wrong_type(const char* key, const char* expected, const host::json& v) {
    throw std::invalid_argument(std::string("\"") + key + "\" must be " + expected + ", not " + type_of(v));
}

bool read_bool(const host::json& data, const char* key, bool missing) {
    auto it = data.find(key);
    // Only an absent key takes the default; a null that is present is refused like any other wrong
    // type.
    if (it == data.end()) return missing;
    if (!it->is_boolean()) wrong_type(key, "true or false", *it);
    return it->get<bool>();
}

std::int64_t read_int(const host::json& v, const char* key) {
    // The library's is_number_integer is true for unsigned values as well, so these are handled
    // first: 9223372036854775808 is one above INT64_MAX and is refused here, where a plain
    // conversion would make it negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) wrong_type(key, "an integer that fits 64 bits", v);
        return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer()) wrong_type(key, "an integer", v);
    return v.get<std::int64_t>();
}

Snowflake read_id(const host::json& v, const char* key) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // -1 cast to an unsigned id would become a huge number that looks valid, so the sign is
        // tested first.
        if (i < 0) throw std::invalid_argument(std::string("\"") + key + "\" holds a negative id");
        return static_cast<Snowflake>(i);
    }
    wrong_type(key, "an integer id", v);
}

std::optional<Snowflake> read_optional_id(const host::json& data, const char* key) {
    auto it = data.find(key);
    // Absent and null both mean unset, and null is what optional_id writes for an empty id.
    if (it == data.end() || it->is_null()) return std::nullopt;
    return read_id(*it, key);
}

host::json optional_id(const std::optional<Snowflake>& id) {
    return id ? host::json(*id) : host::json(nullptr);
}

}  // namespace

Thresholds DovaRazeConfig::constructor_thresholds() {
    return Thresholds{
        {"channel_create", 3},     {"channel_delete", 3},  {"role_create", 3},
        {"role_delete", 3},        {"ban", 4},             {"kick", 4},
        {"bot_add", 1},            {"webhook_create", 3},  {"permissions_update", 3},
        {"dangerous_permissions", 2}, {"mass_mentions", 8}, {"everyone_ping", 3},
        {"multiple_actions", 5},   {"server_name_change", 2}, {"nickname_change", 3},
        {"admin_grant", 2},        {"mass_timeout", 3},    {"invite_create", 5},
    };
}

Thresholds DovaRazeConfig::fallback_thresholds() {
    // Starts from the other table and lowers two entries: mass_mentions from 8 to 5 and
    // everyone_ping from 3 to 2.
    Thresholds t = constructor_thresholds();
    t["mass_mentions"] = 5;
    t["everyone_ping"] = 2;
    return t;
}

// ConfigStore hashes the text made from this map to tell whether a guild changed, so equal
// settings must give the same keys in the same order.
host::json DovaRazeConfig::to_dict() const {
    host::json out = host::json::object();
    out["enabled"] = enabled;
    out["log_channel_id"] = optional_id(log_channel_id);
    out["quarantine_role_id"] = optional_id(quarantine_role_id);
    host::json ids = host::json::array();
    for (Snowflake id : whitelist) ids.push_back(id);
    out["whitelist"] = std::move(ids);
    out["punishment"] = punishment;
    out["backup_interval"] = backup_interval;
    out["backups_enabled"] = backups_enabled;
    host::json limits = host::json::object();
    for (const auto& [key, value] : thresholds) limits[key] = value;
    out["thresholds"] = std::move(limits);
    out["monitor_bots"] = monitor_bots;
    out["monitor_webhooks"] = monitor_webhooks;
    out["monitor_integrations"] = monitor_integrations;
    out["monitor_mentions"] = monitor_mentions;
    out["auto_recover"] = auto_recover;
    out["notify_staff"] = notify_staff;
    return out;
}

DovaRazeConfig DovaRazeConfig::from_dict(const host::json& data) {
    if (!data.is_object())
        throw std::invalid_argument(std::string("a configuration must be a JSON object, not ") + type_of(data));
    DovaRazeConfig c;
    c.enabled = read_bool(data, "enabled", false);
    c.log_channel_id = read_optional_id(data, "log_channel_id");
    c.quarantine_role_id = read_optional_id(data, "quarantine_role_id");
    if (auto it = data.find("whitelist"); it != data.end()) {
        if (!it->is_array()) wrong_type("whitelist", "a list of ids", *it);
        for (const auto& id : *it) c.whitelist.push_back(read_id(id, "whitelist"));
    }
    if (auto it = data.find("punishment"); it == data.end()) {
        // The record's own default is "kick", so an absent key has to be set to this value
        // explicitly.
        c.punishment = "quarantine";
    } else {
        if (!it->is_string()) wrong_type("punishment", "a string", *it);
        c.punishment = it->get<std::string>();
    }
    if (auto it = data.find("backup_interval"); it != data.end()) c.backup_interval = read_int(*it, "backup_interval");
    c.backups_enabled = read_bool(data, "backups_enabled", true);
    if (auto it = data.find("thresholds"); it == data.end()) {
        c.thresholds = fallback_thresholds();
    } else {
        if (!it->is_object()) wrong_type("thresholds", "an object", *it);
        // The record was built with the 18 constructor limits; without clearing them, a stored
        // {"ban": 2} would keep 17 others beside it instead of giving one entry.
        c.thresholds.clear();
        for (const auto& [key, value] : it->items()) c.thresholds.insert_or_assign(key, read_int(value, "thresholds"));
    }
    c.monitor_bots = read_bool(data, "monitor_bots", true);
    c.monitor_webhooks = read_bool(data, "monitor_webhooks", true);
    c.monitor_integrations = read_bool(data, "monitor_integrations", true);
    c.monitor_mentions = read_bool(data, "monitor_mentions", true);
    c.auto_recover = read_bool(data, "auto_recover", true);
    c.notify_staff = read_bool(data, "notify_staff", true);
    return c;
}

}  // namespace dovaraze
