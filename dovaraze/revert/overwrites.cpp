// Channel permission overwrites: every overwrite a channel update creates, changes or removes is
// charged to the actor of its own audit entry and counted; at the limit the actor is punished.
// Nothing is put back here (the recovery after a punishment restores overwrites from the backup).
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/attribution/audit_guard.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/revert/audit_match.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <charconv>
#include <map>

namespace dovaraze {

using namespace revert_detail;

namespace {

struct OverwriteChange {
    host::AuditLogAction action;
    Snowflake target = 0;  // the role or member the overwrite is for
};

std::map<Snowflake, host::PermissionOverwrite> by_target(const host::Overwrites& list) {
    std::map<Snowflake, host::PermissionOverwrite> out;
    for (const auto& o : list) out.emplace(o.target.id, o.overwrite);
    return out;
}

// What the update did to each overwrite, in target order: created, updated or deleted.
std::vector<OverwriteChange> overwrite_changes(const host::Overwrites& before, const host::Overwrites& after) {
    const auto old_set = by_target(before), new_set = by_target(after);
    std::vector<OverwriteChange> out;
    for (const auto& [target, overwrite] : new_set) {
        auto it = old_set.find(target);
        if (it == old_set.end())
            out.push_back({host::AuditLogAction::overwrite_create, target});
        else if (!(it->second == overwrite))
            out.push_back({host::AuditLogAction::overwrite_update, target});
    }
    for (const auto& [target, overwrite] : old_set)
        if (!new_set.count(target)) out.push_back({host::AuditLogAction::overwrite_delete, target});
    return out;
}

// The overwrite's target as the entry's extra data names it (a decimal string).
std::optional<Snowflake> overwrite_target(const host::AuditLogEntry& entry) {
    if (!entry.options.is_object()) return std::nullopt;
    auto it = entry.options.find("id");
    if (it == entry.options.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<Snowflake>();
    if (!it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace

host::Async<void> Revert::on_guild_channel_update(host::ChannelPtr before, host::ChannelPtr after) {
    if (!before || !after) co_return;
    host::GuildPtr guild = after->guild();
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    if (overwrite_changes(before->overwrites, after->overwrites).empty()) co_return;
    const double arrived = context_.clock().time();
    host::Overwrites old_list = before->overwrites, new_list = after->overwrites;
    co_await context_.clock().sleep(kSettlePause);
    co_await audit_guarded(context_, guild, "Error in channel permission monitoring: ",
                           check_overwrites(after, std::move(old_list), std::move(new_list), arrived));
}

host::Async<void> Revert::check_overwrites(host::ChannelPtr channel, host::Overwrites before, host::Overwrites after,
                                           double arrived) {
    host::GuildPtr guild = channel->guild();
    const Snowflake channel_id = channel->id;
    for (const OverwriteChange& change : overwrite_changes(before, after)) {
        const Snowflake target = change.target;
        EntryFilter about = [=](const host::AuditLogEntry& entry) {
            return entry.target_id == channel_id && overwrite_target(entry) == target &&
                   near_event(arrived, Attribution::entry_time(entry));
        };
        auto entry = co_await attribution_.find_entry(guild, change.action, channel_id, std::move(about));
        if (!entry) continue;
        Charge charged = co_await attribution_.charge(guild, entry, "permissions_update");
        if (charged.at_limit) co_await enforcement_.apply_punishment(guild, charged.actor);
    }
}

}  // namespace dovaraze
