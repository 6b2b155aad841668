// Members banned, kicked, and bots added: each charged to the actor of the audit entry about that
// very member. An unauthorised bot addition at the limit also removes the bot.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace dovaraze {

namespace {

// A kick entry is only about this departure when it was written this close to it (however late
// the log made it readable).
constexpr double kKickEntryWindow = 5;
// Departures and bot joins are looked into a moment after their event.
constexpr std::chrono::seconds kMemberEventPause{1};
constexpr const char* kBotKickReason = "DovaRaze: Unauthorized bot addition";

}  // namespace

host::Async<void> Detection::on_member_ban(host::GuildPtr guild, host::UserPtr user) {
    if (!guild || !user) co_return;
    if (!configs_.get_guild_config(guild->id).enabled) co_return;
    co_await guarded(guild, "Error in ban monitoring: ",
                     charge_and_punish(guild, host::AuditLogAction::ban, user->id, nullptr, "ban"));
}

host::Async<void> Detection::on_member_remove(host::MemberPtr member) {
    host::GuildPtr guild = member ? member->guild() : nullptr;
    if (!guild) co_return;
    if (!configs_.get_guild_config(guild->id).enabled) co_return;
    const double departed = context_.clock().time();
    co_await context_.clock().sleep(kMemberEventPause);
    const Snowflake member_id = member->id;
    EntryFilter about = [departed](const host::AuditLogEntry& entry) {
        return std::abs(departed - Attribution::entry_time(entry)) < kKickEntryWindow;
    };
    co_await guarded(guild, "Error in kick monitoring: ",
                     charge_and_punish(guild, host::AuditLogAction::kick, member_id, std::move(about), "kick"));
}

host::Async<void> Detection::on_member_join(host::MemberPtr member) {
    if (!member || !member->bot()) co_return;
    host::GuildPtr guild = member->guild();
    if (!guild) co_return;
    const DovaRazeConfig& config = configs_.get_guild_config(guild->id);
    if (!config.enabled || !config.monitor_bots) co_return;
    co_await context_.clock().sleep(kMemberEventPause);
    co_await guarded(guild, "Error in bot addition monitoring: ", remove_bot(guild, member));
}

host::Async<void> Detection::remove_bot(host::GuildPtr guild, host::MemberPtr bot_member) {
    auto entry = co_await attribution_.find_entry(guild, host::AuditLogAction::bot_add, bot_member->id);
    if (!entry) co_return;
    Charge charged = co_await take_bot_addition(guild, entry);
    if (charged.at_limit) co_await enforcement_.apply_punishment(guild, charged.actor);
}

host::Async<Charge> Detection::take_bot_addition(host::GuildPtr guild, AuditEntryPtr entry) {
    Charge charged = co_await charge(guild, entry, "bot_add");
    if (!charged.at_limit || !entry->target_id) co_return charged;
    // By id: the bot may be known only by the entry (added while the bot's events were lost).
    const Snowflake bot_id = *entry->target_id;
    const host::AccountPtr& actor = charged.actor;
    try {
        bool removed = true;
        try {
            co_await guild->kick(bot_id, std::string(kBotKickReason));
        } catch (const host::NotFound&) {
            removed = false;  // already gone: nothing to report, the actor is still punished
        }
        if (removed) {
            std::vector<host::EmbedField> no_fields;
            co_await enforcement_.log_action(
                guild, fmt::format("{} DovaRaze: Suspicious Bot Removed", kFireball),
                fmt::format("Bot <@{}> was added by unauthorized user {} and has been removed.", bot_id,
                            actor->mention()),
                host::Color::orange(), std::move(no_fields), actor);
        }
    } catch (const host::Forbidden&) {
        context_.log->warn("Failed to kick suspicious bot {} in guild {}", bot_id, guild->id);
    }
    co_return charged;
}

}  // namespace dovaraze
