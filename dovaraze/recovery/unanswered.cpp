#include "dovaraze/recovery/unanswered.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/history/history.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

using history_rows::Intended;

namespace {

// How far before the moment it was about to be made an item may bear Discord's moment: the bot's
// clock keeps to Discord's within a second, and a snowflake's moment is Discord's.
constexpr double kClockMargin = 5;
// The bot's own creations read at most: far more than one repair or restoration makes.
constexpr int kMostEntries = 5000;

double seconds_of(host::TimePoint at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

MadeKind kind_of(const host::GuildChannel& channel) {
    if (dynamic_cast<const host::CategoryChannel*>(&channel)) return MadeKind::category;
    if (dynamic_cast<const host::VoiceChannel*>(&channel)) return MadeKind::voice_channel;
    if (dynamic_cast<const host::ForumChannel*>(&channel)) return MadeKind::forum;
    return MadeKind::text_channel;
}

// The guild's item `id` when it stands and is of the kind and name `row` asked for.
bool answers(const host::Guild& guild, Snowflake id, const Intended& row) {
    std::string name;
    if (row.kind == MadeKind::role) {
        const host::RolePtr role = guild.get_role(id);
        if (!role) return false;
        name = role->name;
    } else {
        const host::ChannelPtr channel = guild.get_channel(id);
        if (!channel || kind_of(*channel) != row.kind) return false;
        name = channel->name;
    }
    return name == row.name || host::unicode_lower(name) == host::unicode_lower(row.name);
}

}  // namespace

host::Async<void> UnansweredCreations::settle() {
    for (Snowflake guild_id : history_.intending()) {
        MadeRecord& made = history_.made(guild_id);
        host::GuildPtr guild = context_.bot.get_guild(guild_id);
        if (!guild) {
            // Nothing to look at: what was about to be made there is let go once no repair reaches it.
            const double now = context_.clock().time();
            std::vector<Snowflake> old;
            for (const auto& [backed_up_id, row] : made.intended())
                if (now - row.at > kDebtMemorySeconds) old.push_back(backed_up_id);
            for (Snowflake backed_up_id : old) made.withdraw(backed_up_id);
            continue;
        }
        try {
            co_await settle_guild(guild, made);
        } catch (const std::exception& e) {
            context_.log->error("DovaRaze: Could not look for what was being made in guild {} when the bot stopped: {}",
                                guild_id, e.what());
        }
    }
    // What was adopted or let go is in the history before any run goes on from it.
    co_await history_.committed();
}

host::Async<std::optional<UnansweredCreations::Creations>> UnansweredCreations::read_creations(
    const host::GuildPtr& guild, double from, bool channels, bool roles) {
    const std::optional<Snowflake> bot_id = context_.bot.user() ? std::optional<Snowflake>(context_.bot.user()->id)
                                                                : context_.app_id;
    Creations out;
    std::string error;
    try {
        for (const bool role : {false, true}) {
            if (role ? !roles : !channels) continue;
            host::AuditLogQuery query;
            query.limit = kMostEntries;
            query.action = role ? host::AuditLogAction::role_create : host::AuditLogAction::channel_create;
            query.user = bot_id;
            query.after = host::time_point_at(from);
            auto entries = co_await host::with_priority(kRepairing, guild->audit_logs(query));  // oldest first
            std::vector<Made>& kept = role ? out.roles : out.channels;
            for (const auto& entry : entries)
                if (entry->target_id && (!bot_id || entry->user_id == bot_id))
                    kept.push_back(Made{*entry->target_id, Attribution::entry_time(*entry)});
        }
        co_return out;
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->warn("DovaRaze: Could not read what the bot made in guild {} before it stopped ({}); what stands "
                       "there is taken as it",
                       guild->id, error);
    co_return std::nullopt;
}

UnansweredCreations::Creations UnansweredCreations::standing(const host::Guild& guild) {
    Creations out;
    for (const auto& role : guild.roles())
        out.roles.push_back(Made{role->id, seconds_of(host::snowflake_time(role->id))});
    for (const auto& channel : guild.channels())
        out.channels.push_back(Made{channel->id, seconds_of(host::snowflake_time(channel->id))});
    for (std::vector<Made>* list : {&out.roles, &out.channels})
        std::sort(list->begin(), list->end(), [](const Made& a, const Made& b) { return a.id < b.id; });
    return out;
}

Snowflake UnansweredCreations::made_for(const host::Guild& guild, const MadeRecord& record, const Intended& row,
                                        const Creations& made, const std::set<Snowflake>& taken) const {
    for (const Made& item : row.kind == MadeKind::role ? made.roles : made.channels)
        if (item.at >= row.at - kClockMargin && !taken.count(item.id) && !record.made_in_place_of(item.id) &&
            answers(guild, item.id, row))
            return item.id;
    return 0;
}

host::Async<void> UnansweredCreations::settle_guild(const host::GuildPtr& guild, MadeRecord& made) {
    std::vector<Intended> rows;
    for (const auto& [backed_up_id, row] : made.intended()) rows.push_back(row);
    for (const Intended& row : co_await recognise(guild, made, std::move(rows), true)) {
        made.withdraw(row.backed_up_id);
        context_.log->info("DovaRaze: The {} {} of guild {} was about to be made when the bot stopped and was not; it "
                           "is made when its repair goes on",
                           made_kind_name(row.kind), row.name, guild->id);
    }
}

host::Async<std::vector<Intended>> UnansweredCreations::recognise(const host::GuildPtr& guild, MadeRecord& made,
                                                                   std::vector<Intended> rows, bool adopt) {
    if (rows.empty()) co_return rows;
    std::sort(rows.begin(), rows.end(), [](const Intended& a, const Intended& b) { return a.at < b.at; });
    auto role = [](const Intended& r) { return r.kind == MadeKind::role; };
    const bool channels = !std::all_of(rows.begin(), rows.end(), role);
    const bool roles = std::any_of(rows.begin(), rows.end(), role);
    const double from = rows.front().at - kClockMargin;
    std::set<Snowflake> taken;
    for (int look = 0; look < 2 && !rows.empty(); ++look) {
        // Something of the kind and name of one not found stands, made since: its entry may not
        // show yet. The log is read again once it has had time to.
        if (look > 0) co_await context_.clock().sleep(Attribution::kPatience);
        const std::optional<Creations> by_bot = co_await read_creations(guild, from, channels, roles);
        // What stands now: where the log cannot be read, what the bot made is looked for there.
        const Creations now = standing(*guild);
        std::vector<Intended> left;
        bool may_show_late = false;
        for (const Intended& row : rows) {
            const Snowflake found = made_for(*guild, made, row, by_bot ? *by_bot : now, taken);
            if (found == 0) {
                may_show_late = may_show_late || (by_bot && made_for(*guild, made, row, now, taken) != 0);
                left.push_back(row);
                continue;
            }
            taken.insert(found);
            if (adopt)
                made.adopt(row, found);
            else
                made.note(row.backed_up_id, found, row.for_loss);
            context_.log->info("DovaRaze: The {} {} of guild {} made as {} by the bot before it stopped is taken as "
                               "made for it",
                               made_kind_name(row.kind), row.name, guild->id, found);
        }
        rows = std::move(left);
        if (!may_show_late) break;
    }
    co_return rows;
}

}  // namespace dovaraze
