// The changes of a session gap: role permissions, channel overwrites, members' nicknames and
// timeouts and the server's name and icon that changed while the gateway's events were lost are
// read back from their audit entries and taken through the same counting and reverts as live, so
// that a grant made in the gap is stripped and its author punished as if it had been seen.
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/revert/audit_match.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

using namespace revert_detail;

namespace {

// Whether the member is silenced at `when` by the value an entry records (an ISO time, or none).
bool silenced_at(const host::json& until, host::TimePoint when) {
    if (!until.is_string()) return false;
    auto end = host::try_parse_iso8601(until.get<std::string>());
    return end && *end > when;
}

// A timeout newly applied, as the live listener counts it: the member was not silenced before the
// change and is after it.
bool newly_silenced(const host::AuditLogEntry& entry) {
    if (!records_key(entry, "communication_disabled_until")) return false;
    const host::TimePoint when = host::snowflake_time(entry.id);
    return silenced_at(side_value(entry.after, "communication_disabled_until"), when) &&
           !silenced_at(side_value(entry.before, "communication_disabled_until"), when);
}

std::optional<std::string> optional_text(const host::json& value) {
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

}  // namespace

host::Async<MissedCount> Revert::count_missed(host::GuildPtr guild, std::vector<AuditEntryPtr> entries) {
    using Action = host::AuditLogAction;
    MissedCount out;
    // The server's name and icon as they should be: as they were before the gap, or as someone
    // trusted set them in it. Put back once, after the gap's changes are counted, however often
    // they changed.
    std::optional<std::string> rightful_name;
    std::optional<host::json> rightful_icon;
    host::AccountPtr renamed_by, icon_changed_by;

    for (const AuditEntryPtr& entry : entries) {
        if (!entry->user) continue;
        const Snowflake target = entry->target_id.value_or(0);
        // Whom the entry was counted against (none: not counted), and whether they are to be punished.
        Charge charged;
        if (entry->action == Action::role_update) {
            // Only a change of the role's permissions is looked at live.
            const auto after = permission_bits(side_value(entry->after, "permissions"));
            if (!records_key(*entry, "permissions") || !after) continue;
            const std::uint64_t before = permission_bits(side_value(entry->before, "permissions")).value_or(0);
            host::RolePtr role = guild->get_role(target);
            if (role && role->is_bot_managed()) continue;
            charged.actor = co_await attribution_.countable_actor(guild, entry);
            if (!charged.actor) continue;
            charged.at_limit = co_await count_role_update(guild, role, charged.actor, entry, host::Permissions(before),
                                                          host::Permissions(*after));
        } else if (entry->action == Action::overwrite_create || entry->action == Action::overwrite_update ||
                   entry->action == Action::overwrite_delete) {
            charged = co_await attribution_.charge(guild, entry, "permissions_update");
        } else if (entry->action == Action::member_update && records_key(*entry, "nick")) {
            host::MemberPtr member = guild->get_member(target);
            std::optional<std::string> old_nick = optional_text(side_value(entry->before, "nick"));
            charged = co_await take_nickname_change(guild, std::move(member), std::move(old_nick), entry);
        } else if (entry->action == Action::member_update && newly_silenced(*entry)) {
            host::MemberPtr member = guild->get_member(target);
            charged = co_await take_timeout(guild, std::move(member), entry);
        } else if (entry->action == Action::guild_update) {
            const bool name = records_key(*entry, "name") && side_value(entry->after, "name").is_string();
            const bool icon = records_key(*entry, "icon_hash");
            if (!name && !icon) continue;
            if (name && !rightful_name) rightful_name = optional_text(side_value(entry->before, "name"));
            if (icon && !rightful_icon) rightful_icon = side_value(entry->before, "icon_hash");
            charged.actor = co_await attribution_.countable_actor(guild, entry);
            if (!charged.actor) {
                // Someone trusted (or the bot) set it: that is how it should stay.
                if (name) rightful_name = optional_text(side_value(entry->after, "name"));
                if (icon) rightful_icon = side_value(entry->after, "icon_hash");
                continue;
            }
            if (name) renamed_by = charged.actor;
            if (icon) icon_changed_by = charged.actor;
            charged.at_limit = co_await count_server_change(guild, charged.actor, entry, name);
        }
        if (!charged.actor) continue;
        ++out.counted;
        if (charged.at_limit) out.punish(charged.actor);
    }

    if (renamed_by && rightful_name && guild->name != *rightful_name)
        co_await revert_name(guild, *rightful_name, guild->name, renamed_by);
    if (icon_changed_by && rightful_icon && optional_json(guild->icon_hash) != *rightful_icon)
        co_await revert_icon(guild, icon_changed_by);
    co_return out;
}

}  // namespace dovaraze
