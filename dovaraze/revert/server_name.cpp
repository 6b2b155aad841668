// Server updates: a rename or an icon change by someone not authorised is undone on every
// occurrence and counted; at the limit its author is punished.
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/attribution/audit_guard.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/revert/audit_match.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

using namespace revert_detail;

// Undoes a server rename or icon change and counts it against the actor named in the audit log.
// The handler drops updates that touch neither, records both sides and the arrival time, and
// pauses before the check searches the log. The check accepts an entry that shows at least one of
// the changes, reverts what that entry shows, and only then counts it, so the revert does not
// depend on the limit. Punishment comes last, if the count calls for it.
host::Async<void> Revert::on_guild_update(host::GuildPtr before, host::GuildPtr after) {
    if (!before || !after) co_return;
    if (!configs_.get_guild_config(after->id).enabled) co_return;
    if (before->name == after->name && before->icon_hash == after->icon_hash) co_return;
    const double arrived = context_.clock().time();
    // Both sides are copied before the pause, since the cached guild can be changed in place by
    // later events while this coroutine is suspended.
    ServerChange change{before->name, after->name, before->icon_hash, after->icon_hash};
    co_await context_.clock().sleep(kSettlePause);
    co_await audit_guarded(context_, after, "Error in server update monitoring: ",
                           check_guild_update(after, std::move(change), arrived));
}

// The old values tie the entry to this event, while the flags keep out a property the event did
// not change. If only the icon changed, shows_name is false for every entry and the name is left
// alone.
host::Async<void> Revert::check_guild_update(host::GuildPtr after, ServerChange change, double arrived) {
    const bool name_changed = change.old_name != change.new_name;
    const bool icon_changed = change.old_icon != change.new_icon;
    const host::json old_name = change.old_name;
    const host::json old_icon = optional_json(change.old_icon);
    // Asks for a text value on the new side too, because the revert below reads it as a string for
    // its report.
    auto shows_name = [=](const host::AuditLogEntry& entry) {
        return name_changed && records_change_from(entry, "name", old_name) &&
               side_value(entry.after, "name").is_string();
    };
    auto shows_icon = [=](const host::AuditLogEntry& entry) {
        return icon_changed && records_change_from(entry, "icon_hash", old_icon);
    };
    // One matching property is enough. The filter holds its own copies of both tests, so they can
    // still be used on the found entry after it has been moved away.
    EntryFilter about = [=](const host::AuditLogEntry& entry) {
        return near_event(arrived, Attribution::entry_time(entry)) && (shows_name(entry) || shows_icon(entry));
    };
    auto entry = co_await attribution_.find_entry(after, host::AuditLogAction::guild_update, std::move(about));
    if (!entry) co_return;
    host::AccountPtr actor = co_await attribution_.countable_actor(after, entry);
    if (!actor) co_return;

    // One request can rename the server and change its icon: both are put back, and the entry
    // is counted once.
    const bool name = shows_name(*entry);
    // The new name comes from the entry rather than from the cached guild, which may already show
    // a later rename.
    if (name) co_await revert_name(after, change.old_name, side_value(entry->after, "name").get<std::string>(), actor);
    if (shows_icon(*entry)) co_await revert_icon(after, actor);
    // Runs after both reverts have finished, so the server is put back before the actor is
    // punished.
    if (co_await count_server_change(after, actor, entry, name)) co_await enforcement_.apply_punishment(after, actor);
}

// Renames and icon changes are counted under the same type. The flag only selects the wording of
// the report, and an entry that changed both is reported as a rename.
host::Async<bool> Revert::count_server_change(host::GuildPtr after, host::AccountPtr actor, AuditEntryPtr entry,
                                              bool name) {
    // Below the limit there is no further report, as the revert has already sent its own.
    if (!co_await attribution_.count(*after, *actor, *entry, "server_name_change")) co_return false;
    const std::string& punishment = configs_.get_guild_config(after->id).punishment;
    std::vector<host::EmbedField> fields;
    fields.push_back({"Punishment Applied", "User will be " + punishment + "ed for repeated unauthorized attempts.", false});
    if (name)
        co_await enforcement_.log_action(
            after, "🚨 DovaRaze: Rapid Server Name Change Attempts",
            fmt::format("User {} has made multiple rapid server name change attempts. Taking action.", actor->mention()),
            host::Color::red(), std::move(fields), actor);
    else
        co_await enforcement_.log_action(
            after, "🚨 DovaRaze: Rapid Server Icon Change Attempts",
            fmt::format("User {} has made multiple rapid server icon change attempts. Taking action.", actor->mention()),
            host::Color::red(), std::move(fields), actor);
    co_return true;
}

// Takes both names by value, so they stay valid across the suspensions and can be used in
// whichever report follows.
host::Async<void> Revert::revert_name(host::GuildPtr guild, std::string original, std::string malicious,
                                      host::AccountPtr actor) {
    context_.log->info("DovaRaze: Server name change detected - Original: '{}' -> Malicious: '{}'", original,
                       malicious);
    bool refused = false;
    try {
        host::GuildEdit edit;
        // Copied rather than moved, because the reports below still need the original name.
        edit.name = original;
        edit.reason = "DovaRaze: Auto-reverting unauthorized server name change";
        co_await host::with_priority(kRepairing, guild->edit(std::move(edit)));
        std::vector<host::EmbedField> fields;
        fields.push_back({"Action Taken", "Name automatically reverted. Rapid succession attempts will result in punishment.",
                          false});
        co_await enforcement_.log_action(
            guild, fmt::format("{} DovaRaze: Server Name Auto-Reverted", kFireball),
            fmt::format("Server name was changed from '{}' to '{}' by {} and has been automatically reverted.", original,
                        malicious, actor->mention()),
            host::Color::orange(), std::move(fields), actor);
        context_.log->info("DovaRaze: Successfully auto-reverted server name change in guild {} from '{}' back to '{}'",
                           guild->id, malicious, original);
    } catch (const host::Forbidden&) {
        // The refusal is only noted here, since its report has to be awaited and a catch handler
        // cannot do that.
        refused = true;
    }
    // After a refusal the method reports and returns normally, so the caller still counts the
    // rename.
    if (!refused) co_return;
    context_.log->error("DovaRaze: Failed to revert server name - insufficient permissions");
    std::vector<host::EmbedField> fields;
    fields.push_back({"Original Name", original, true});
    fields.push_back({"New Name", malicious, true});
    fields.push_back({"Critical Alert", "Bot lacks permissions to revert changes. Immediate action required!", false});
    co_await enforcement_.log_action(
        guild, "🚨 DovaRaze: Critical Server Name Change",
        fmt::format("Server name was changed by {} and bot cannot revert it!", actor->mention()), host::Color::red(),
        std::move(fields), actor);
}

}  // namespace dovaraze
