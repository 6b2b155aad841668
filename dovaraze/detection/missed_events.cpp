// After a gap (a session that had to identify anew, a stop, the clock put right) the guild's events
// of the gap were never delivered, so what its members did meanwhile is read back from the audit
// log, to the last thing the bot saw, and counted as the monitors and the change listeners would
// have counted it live, and answered as they would have (a bot kicked, webhooks and invites
// deleted, changes put back); whoever reached a limit is punished. A read-back that cannot reach
// the gap's start is told to the owner.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/side_by_side.hpp"
#include "host/time_text.hpp"
#include "host/snowflake.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

namespace dovaraze {

namespace {

// A punishment run beside the others, its answer dropped: each reports its own outcome.
host::Async<void> punished(host::Async<bool> punishment) { co_await std::move(punishment); }

// The action type the monitor that watches the entry's kind of action counts it as; none when no
// monitor would have counted it (or the guild does not watch that kind).
const char* counted_type(const host::AuditLogEntry& entry, const DovaRazeConfig& config) {
    using Action = host::AuditLogAction;
    switch (entry.action) {
        case Action::channel_create: return "channel_create";
        case Action::channel_delete: return "channel_delete";
        case Action::role_create: return "role_create";
        case Action::role_delete: return "role_delete";
        case Action::ban: return "ban";
        case Action::kick: return "kick";
        case Action::bot_add: return config.monitor_bots ? "bot_add" : nullptr;
        case Action::webhook_create: return config.monitor_webhooks ? "webhook_create" : nullptr;
        case Action::integration_create:
        case Action::integration_update: return config.monitor_integrations ? "permissions_update" : nullptr;
        default: return nullptr;
    }
}

// Whom the bot itself banned or kicked, as `entries` show, and when it last did.
std::map<Snowflake, double> punished_by_the_bot(const std::vector<AuditEntryPtr>& entries,
                                                const Attribution& attribution) {
    std::map<Snowflake, double> out;
    for (const AuditEntryPtr& entry : entries) {
        const bool punishing = entry->action == host::AuditLogAction::ban || entry->action == host::AuditLogAction::kick;
        if (!punishing || !entry->target_id || !attribution.is_own(entry->user)) continue;
        double& at = out[*entry->target_id];
        at = std::max(at, Attribution::entry_time(*entry));
    }
    return out;
}

// The channel a webhook was made in, as its creation's entry records it, else as the webhook
// tells when it still exists; none when neither names one the guild still has.
host::ChannelPtr webhook_channel(const host::Guild& guild, const host::AuditLogEntry& entry) {
    std::optional<Snowflake> id;
    for (const auto& change : entry.changes) {
        if (change.key != "channel_id" || !change.new_value) continue;
        try {
            id = host::to_snowflake(*change.new_value);
        } catch (const std::invalid_argument&) {
        }
    }
    if (!id)
        if (auto webhook = std::dynamic_pointer_cast<host::Webhook>(entry.target)) id = webhook->channel_id;
    return id ? guild.get_channel(*id) : nullptr;
}

}  // namespace

host::Async<void> Detection::on_guild_resync(host::GuildPtr guild) {
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    // Taken before anything of the new session about the guild comes in: where the old one ended.
    Gap renewed{.what = "while the gateway session was renewed"};
    LookBack gap = look_back_from(*guild, gap_start(*guild) - Attribution::kMissedSlack, renewed);
    co_await guarded(guild, "Error in missed event monitoring: ", look_back(guild, std::move(gap), renewed));
}

host::Async<std::map<Snowflake, double>> Detection::catch_up(host::GuildPtr guild, double since,
                                                             std::set<Snowflake> repaired,
                                                             std::optional<double> kept_until) {
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return std::map<Snowflake, double>{};
    Gap stopped{.what = "while the bot was stopped", .left_alone = std::move(repaired), .kept_until = kept_until};
    LookBack gap = look_back_from(*guild, since, stopped);
    co_await guarded(guild, "Error in missed event monitoring: ", look_back(guild, std::move(gap), stopped));
    co_return std::move(stopped.at_limit);
}

LookBack Detection::look_back_from(const host::Guild& guild, double since, const Gap& gap) {
    const double now = context_.clock().time();
    const double from = last_seen_.read_back_from(guild.id, since, now);
    if (from > since) {
        const std::optional<double> on = last_seen_.protected_since(guild.id);
        if (on && from >= *on - Attribution::kClockSkew)
            context_.log->info("DovaRaze: What was done in guild {} {} is read back from when its protection was "
                               "turned on ({}), not before",
                               guild.id, gap.what, host::format_iso8601(host::time_point_at(*on)));
        else if (from - since > Attribution::kMissedSlack)
            context_.log->warn("DovaRaze: The bot last saw guild {} at {}; what was done there {} is read back {:.0f} "
                               "hours at most, as far as the bot remembers",
                               guild.id, host::format_iso8601(host::time_point_at(since)), gap.what,
                               LastSeen::kUnknownSeconds / 3600);
    }
    // Until it has read the gap, the guild counts as seen up to its start: a stop meanwhile reads
    // it back at the next start.
    last_seen_.opened(guild.id, from, now, gap.late);
    LookBack look = attribution_.look_back_since(from);
    // Under way from now until look_back ends it: a gap it reads over starts no look-back of its own.
    reading_[guild.id].emplace_back(look.since(), look.until());
    return look;
}

double Detection::gap_start(const host::Guild& guild) const {
    const double now = context_.clock().time();
    if (const std::optional<double> at = first_not_ahead({last_seen_.seen(guild), last_seen_.kept(guild.id)}, now))
        return *at;
    context_.log->warn("DovaRaze: Nothing is known of what the bot last saw in guild {}; its audit log is read back "
                       "{:.0f} hours",
                       guild.id, LastSeen::kUnknownSeconds / 3600);
    return now - LastSeen::kUnknownSeconds;
}

void Detection::on_clock_step(const host::Clock::Step& step) {
    // A clock off by less than the look-backs' slack lost nothing: the lookups allow for it.
    if (std::abs(step.by) <= Attribution::kMissedSlack) return;
    context_.log->warn("DovaRaze: The bot's clock was {:+.0f} s off Discord's since {}; what was done since then is "
                       "read back",
                       -step.by, host::format_iso8601(host::time_point_at(step.since)));
    for (const auto& [guild_id, config] : configs_.guild_configs()) {
        if (!config.enabled) continue;
        host::GuildPtr guild = context_.bot.get_guild(guild_id);
        if (!guild) continue;
        context_.start(read_back_from(std::move(guild), step.since - Attribution::kMissedSlack,
                                      Gap{.what = "while the bot's clock was off"}),
                       "reading back what was done while the clock was off");
    }
}

host::Async<void> Detection::read_back_from(host::GuildPtr guild, double since, Gap gap) {
    if (!guild || !configs_.get_guild_config(guild->id).enabled) co_return;
    LookBack look = look_back_from(*guild, since, gap);
    co_await guarded(guild, "Error in missed event monitoring: ", look_back(guild, std::move(look), gap));
}

host::Async<void> Detection::look_back(host::GuildPtr guild, LookBack look_back, Gap& gap) {
    // Under way (since look_back_from) until it ends, however it ends.
    struct Reading {
        std::unordered_map<Snowflake, std::vector<std::pair<double, double>>>& reading;
        Snowflake guild_id;
        std::pair<double, double> span;
        ~Reading() {
            auto it = reading.find(guild_id);
            if (it == reading.end()) return;
            if (auto at = std::find(it->second.begin(), it->second.end(), span); at != it->second.end())
                it->second.erase(at);
            if (it->second.empty()) reading.erase(it);
        }
    } reading{reading_, guild->id, {look_back.since(), look_back.until()}};
    std::exception_ptr failure;
    std::string error;
    bool refused = false;
    try {
        co_await read_gap(guild, look_back, gap);
        // Everything written up to the look-back's start was read: a later gap reads back to it.
        last_seen_.covered(guild->id, look_back.since(), look_back.until() - Attribution::kClockSkew);
        co_return;
    } catch (const host::Forbidden& e) {
        failure = std::current_exception();
        refused = true;
        error = e.what();
    } catch (const std::exception& e) {
        failure = std::current_exception();
        error = e.what();
    }
    co_await tell_not_read(guild, look_back, gap, error, refused);
    // The guard says what failed, as for any monitor.
    std::rethrow_exception(failure);
}

host::Async<void> Detection::read_gap(host::GuildPtr guild, LookBack& look_back, Gap& gap) {
    // What was counted before the gap is not counted again, however long ago it was counted.
    if (counted_since_) {
        const std::vector<Snowflake> counted = co_await counted_since_(guild->id, look_back.since());
        for (Snowflake entry_id : counted) attribution_.counted_before_the_start(guild->id, entry_id);
    }
    while (look_back.stage() != LookBack::Stage::over) {
        auto entries = co_await attribution_.missed_entries(guild, look_back);
        if (!entries.empty()) co_await count_missed(guild, std::move(entries), gap);
    }
}

host::Async<void> Detection::tell_not_read(host::GuildPtr guild, const LookBack& look_back, const Gap& gap,
                                           std::string error, bool refused) {
    const std::string from = host::format_discord_time(host::time_point_at(look_back.since()), 'f');
    context_.log->error("DovaRaze: The audit log of guild {} could not be read back {} (from {}): {}; the owner is "
                        "told",
                        guild->id, gap.what, host::format_iso8601(host::time_point_at(look_back.since())), error);
    host::Embed embed(
        "⚠️ DovaRaze: What Was Done Unwatched Was Not Checked",
        fmt::format("The bot could not read back the audit log of **{}** to see what was done {}, from {} on: {}.\n\n"
                    "Whoever deleted, made or changed anything in that time has not been counted against the "
                    "server's limits nor punished, and nothing of it was repaired.{}",
                    guild->name, gap.what, from, error,
                    refused ? " Give the bot the **View Audit Log** permission, so that it can look back after a gap."
                            : " Check the audit log yourself."),
        host::Color::gold(), context_.clock().now());
    std::string failed;
    try {
        co_await enforcement_.send_to_owner(guild, {}, std::move(embed));
        co_return;
    } catch (const std::exception& e) {
        failed = e.what();
    }
    context_.log->error("DovaRaze: Could not tell the owner of guild {} that its audit log was not read back: {}",
                        guild->id, failed);
}

host::Async<void> Detection::count_missed(host::GuildPtr guild, std::vector<AuditEntryPtr> entries, Gap& gap) {
    MissedCount count;
    std::vector<AuditEntryPtr> changes;
    std::map<Snowflake, double> newest_change;
    // Whom the bot itself banned or kicked in the gap: one who reached a limit before that was
    // dealt with then (a start with no history to go by reads back what it punished before), and is
    // not punished twice. What they did still counts, as live. One the bot removed after what the
    // history held, though, was punished with nothing of it kept (a stop right after the request, a
    // disk that took nothing): the punishment is found carried out, and what follows it follows.
    const std::map<Snowflake, double> dealt_with = punished_by_the_bot(entries, attribution_);
    std::map<Snowflake, std::pair<host::AccountPtr, double>> found;  // by actor: when they reached a limit
    auto punish = [&count, &dealt_with, &found, &gap](const host::AccountPtr& actor, double at) {
        // An attack all the same, punished now or then.
        gap.at_limit.try_emplace(actor->id, at);
        auto dealt = dealt_with.find(actor->id);
        if (dealt == dealt_with.end() || at > dealt->second) {
            count.punish(actor);
            return;
        }
        if (gap.kept_until && dealt->second > *gap.kept_until) found.try_emplace(actor->id, actor, at);
    };
    // Oldest first, the order their events would have come in.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const AuditEntryPtr& entry = *it;
        if (!entry->user || gap.left_alone.count(entry->user->id)) continue;
        const double at = Attribution::entry_time(*entry);
        if (entry->action == host::AuditLogAction::invite_create) {
            auto invite = std::dynamic_pointer_cast<host::Invite>(entry->target);
            if (!invite) continue;
            host::AccountPtr actor = co_await attribution_.countable_actor(guild, entry);
            if (!actor) continue;
            ++count.counted;
            if (co_await judge_invite(guild, invite, actor, entry)) punish(actor, at);
            continue;
        }
        const char* type = counted_type(*entry, configs_.get_guild_config(guild->id));
        if (!type) {
            changes.push_back(entry);
            newest_change[entry->user->id] = at;
            continue;
        }
        // Bots and webhooks are answered at the limit as their monitors answer them.
        Charge charged;
        if (entry->action == host::AuditLogAction::bot_add) {
            charged = co_await take_bot_addition(guild, entry);
        } else if (entry->action == host::AuditLogAction::webhook_create) {
            host::ChannelPtr channel = webhook_channel(*guild, *entry);
            charged = co_await take_webhook_creation(guild, entry, std::move(channel));
        } else {
            charged = co_await charge(guild, entry, type);
        }
        if (!charged.actor) continue;
        ++count.counted;
        if (charged.at_limit) punish(charged.actor, at);
    }
    if (!changes.empty() && missed_changes_) {
        MissedCount more = co_await missed_changes_(guild, std::move(changes));
        count.counted += more.counted;
        for (const auto& actor : more.at_limit) punish(actor, newest_change[actor->id]);
    }
    const std::size_t counted = count.counted;
    const std::vector<host::AccountPtr>& at_limit = count.at_limit;
    if (counted == 0) co_return;
    context_.log->warn("DovaRaze: Counted {} actions in guild {} whose events were lost {}", counted, guild->id,
                       gap.what);
    // Side by side, as their own events' monitors would have punished them: one attacker's
    // recovery does not hold back another's punishment.
    std::vector<host::Async<void>> punishments;
    for (const auto& actor : at_limit) punishments.push_back(punished(enforcement_.apply_punishment(guild, actor)));
    for (const auto& [id, reached] : found)
        punishments.push_back(enforcement_.found_carried_out(guild, reached.first, reached.second));
    co_await host::all_of(std::move(punishments));
}

}  // namespace dovaraze
