/*
 * Ties items standing in a guild to the backed-up items they were made for, by matching rows of
 * intended creations with the bot's own audit-log entries. The settle path gathers a guild's
 * pending and owed rows, reads the log for them and for the record's rows of standing items,
 * refuses those rows the log does not bear out, then lets recognise_in claim matches and withdraws
 * what stays unclaimed. The recognise entry point joins at that matching step and hands unclaimed
 * rows back. Emojis and stickers are matched from the backup instead.
 */
#include "dovaraze/creations/unanswered.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup_format/backup_reader.hpp"
#include "dovaraze/core/repair_reach.hpp"
#include "dovaraze/history/history.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/side_by_side.hpp"
#include "host/snowflake.hpp"
#include "host/text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

using history_rows::PendingCreation;
using Action = host::AuditLogAction;

namespace {

// How far before the moment it was about to be made an item may bear Discord's moment: the bot's
// clock keeps to Discord's within a second, and a snowflake's moment is Discord's.
constexpr double kClockMargin = 5;

double seconds_of(host::TimePoint at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

MadeKind kind_of(const host::GuildChannel& channel) {
    if (dynamic_cast<const host::CategoryChannel*>(&channel)) return MadeKind::category;
    if (dynamic_cast<const host::VoiceChannel*>(&channel)) return MadeKind::voice_channel;
    if (dynamic_cast<const host::ForumChannel*>(&channel)) return MadeKind::forum;
    return MadeKind::text_channel;
}

Action creation_of(MadeKind kind) { return kind == MadeKind::role ? Action::role_create : Action::channel_create; }

// Whether the guild's item `id` stands as an item of `kind`.
bool stands_as(const host::Guild& guild, Snowflake id, MadeKind kind) {
    if (kind == MadeKind::role) return guild.get_role(id) != nullptr;
    const host::ChannelPtr channel = guild.get_channel(id);
    return channel && kind_of(*channel) == kind;
}

// The creation that made the guild's item `id`, by what it stands as now; none when it does not
// stand as anything a repair or a restoration makes.
std::optional<Action> made_by(const host::Guild& guild, Snowflake id) {
    // An id is looked up among roles first, then channels, emojis and stickers; a channel of
    // whatever kind answers channel_create, the same action creation_of gives for it.
    if (guild.get_role(id)) return Action::role_create;
    if (guild.get_channel(id)) return Action::channel_create;
    const auto is = [id](const auto& item) { return item->id == id; };
    if (std::any_of(guild.emojis().begin(), guild.emojis().end(), is)) return Action::emoji_create;
    if (std::any_of(guild.stickers().begin(), guild.stickers().end(), is)) return Action::sticker_create;
    return std::nullopt;
}

// Whether something of the row's kind and name, made since it was about to be made, stands that
// is not taken: the entry of the bot's creation of it may not show in the log yet.
bool something_like_it_stands(const host::Guild& guild, const PendingCreation& row, const std::set<Snowflake>& taken) {
    // The moment comes from the id itself, as a snowflake holds its creation time. For a row at
    // 1000 an item made at 995 or later counts, one made at 994 does not. This only decides
    // whether to wait for the log; it never ties an item to a row.
    auto like = [&](Snowflake id, const std::string& name) {
        return !taken.count(id) && seconds_of(host::snowflake_time(id)) >= row.at - kClockMargin &&
               host::equal_folded(name, row.name);
    };
    if (row.kind == MadeKind::role) {
        const std::vector<host::RolePtr> roles = guild.roles();
        return std::any_of(roles.begin(), roles.end(),
                           [&](const host::RolePtr& role) { return like(role->id, role->name); });
    }
    const std::vector<host::ChannelPtr> channels = guild.channels();
    return std::any_of(channels.begin(), channels.end(), [&](const host::ChannelPtr& channel) {
        return kind_of(*channel) == row.kind && like(channel->id, channel->name);
    });
}

}  // namespace

host::Async<void> UnansweredCreations::settle(std::map<Snowflake, std::vector<PendingCreation>> owed) {
    std::set<Snowflake> guilds;
    for (Snowflake guild_id : history_.guilds_with_pending_creations()) guilds.insert(guild_id);
    for (Snowflake guild_id : history_.made_guilds()) guilds.insert(guild_id);
    for (const auto& [guild_id, rows] : owed) guilds.insert(guild_id);
    // The guilds side by side: one whose audit log is refused, read again at the patience, holds
    // back no other.
    std::vector<host::Async<void>> settling;
    // A set, so each guild is settled once even when the history and the owed rows both name it,
    // and its owed rows are moved out only once.
    for (Snowflake guild_id : guilds) {
        MadeRecord& made = history_.made(guild_id);
        host::GuildPtr guild = context_.bot.get_guild(guild_id);
        if (!guild) {
            // Nothing to look at: what was about to be made there is let go once no repair reaches it.
            const double now = context_.clock().time();
            // Ids are gathered first so that withdraw, which changes the record, is not called
            // while its pending rows are being walked.
            std::vector<Snowflake> old;
            for (const auto& [backed_up_id, row] : made.pending_creations())
                if (now - row.at > kDebtMemorySeconds) old.push_back(backed_up_id);
            for (Snowflake backed_up_id : old) made.withdraw(backed_up_id);
            continue;
        }
        auto owed_here = owed.find(guild_id);
        settling.push_back(settle_guarded(std::move(guild), made,
                                          owed_here == owed.end() ? std::vector<PendingCreation>{}
                                                                  : std::move(owed_here->second)));
    }
    co_await host::all_of(std::move(settling));
}

// The guild and the owed rows are held by value in this coroutine's frame, since settle_guild
// takes the guild by reference and is suspended during the log reads. A failure ends here, so it
// does not reach the other guilds waited for together with it.
host::Async<void> UnansweredCreations::settle_guarded(host::GuildPtr guild, MadeRecord& made,
                                                      std::vector<PendingCreation> owed) {
    try {
        co_await settle_guild(guild, made, std::move(owed));
    } catch (const std::exception& e) {
        context_.log->error("DovaRaze: Could not look for what was being made in guild {} when the bot stopped: {}",
                            guild->id, e.what());
    }
}

host::Async<void> UnansweredCreations::settle_guild(const host::GuildPtr& guild, MadeRecord& made,
                                                    std::vector<PendingCreation> owed) {
    const host::Guild& here = *guild;
    std::vector<PendingCreation> rows;
    for (const auto& [backed_up_id, row] : made.pending_creations()) rows.push_back(row);
    // An owed item with no row may have been asked for before its row reached the disk; one the
    // record finds standing already is found by its run.
    for (PendingCreation& row : owed) {
        const auto there = [&here, &row](Snowflake id) { return stands_as(here, id, row.kind); };
        // A pending row wins over an owed one for the same backed-up id, so the item is not looked
        // for twice.
        if (!made.pending_creations().count(row.backed_up_id) && !made.standing(row.backed_up_id, there))
            rows.push_back(std::move(row));
    }
    // What the record says was made, where it stands: proved against the same record.
    std::map<Snowflake, Snowflake> checked;
    // A row mapping an id to itself names no new item, and one whose item is gone has nothing left
    // to prove; neither is checked.
    for (const auto& [backed_up_id, made_id] : made.items())
        if (made_id != backed_up_id && made_by(here, made_id)) checked.emplace(backed_up_id, made_id);
    if (rows.empty() && checked.empty()) co_return;

    // The read must reach back to the oldest moment concerned: with rows at 1000 and 1200 and a
    // checked item whose id dates it at 900, from ends at 895.
    double from = context_.clock().time();
    std::set<Action> kinds;
    for (const PendingCreation& row : rows) {
        from = std::min(from, row.at - kClockMargin);
        kinds.insert(creation_of(row.kind));
    }
    for (const auto& [backed_up_id, made_id] : checked) {
        from = std::min(from, seconds_of(host::snowflake_time(made_id)) - kClockMargin);
        // The dereference relies on checked holding only ids for which made_by gave a value, with
        // no suspension since that could let the guild change.
        kinds.insert(*made_by(here, made_id));
    }
    Creations creations =
        co_await read_own_creations(context_, guild, from, std::vector<Action>(kinds.begin(), kinds.end()));
    // Comes before recognise_in for two reasons: the next call moves creations away, and made_for
    // consults the record this one may have just corrected.
    check_made(here, made, checked, creations);
    const bool unread = !creations;
    for (const PendingCreation& row :
         co_await recognise_in(guild, made, std::move(rows), true, std::move(creations), from)) {
        // Owed rows that never had a pending row come back here as well; there is nothing to
        // withdraw for them.
        if (!made.pending_creations().count(row.backed_up_id)) continue;
        made.withdraw(row.backed_up_id);
        context_.log->info("DovaRaze: The {} {} of guild {} was about to be made when the bot stopped and {}; it is "
                           "made when its repair goes on",
                           made_kind_name(row.kind), row.name, guild->id,
                           unread ? "whether it was cannot be read" : "was not");
    }
}

host::Async<std::vector<PendingCreation>> UnansweredCreations::recognise(const host::GuildPtr& guild, MadeRecord& made,
                                                                   std::vector<PendingCreation> rows, bool adopt) {
    if (rows.empty()) co_return rows;
    double from = rows.front().at;
    std::set<Action> kinds;
    for (const PendingCreation& row : rows) {
        from = std::min(from, row.at);
        kinds.insert(creation_of(row.kind));
    }
    from -= kClockMargin;
    Creations creations =
        co_await read_own_creations(context_, guild, from, std::vector<Action>(kinds.begin(), kinds.end()));
    co_return co_await recognise_in(guild, made, std::move(rows), adopt, std::move(creations), from);
}

// Works from the backup's records: those without a standing counterpart are collected, then the
// bot's entries since the given moment are walked oldest first. Each backed-up id takes the first
// entry that fits and is dropped from missing, so a second emoji made for the same id is left
// alone.
host::Async<void> UnansweredCreations::recognise_expressions(const host::GuildPtr& guild, MadeRecord& made,
                                                             const host::json& backup, double since) {
    // Backed-up id -> the creation that makes it, for each one the guild lacks.
    std::map<Snowflake, Action> missing;
    for (const Action action : {Action::emoji_create, Action::sticker_create}) {
        const bool emojis = action == Action::emoji_create;
        for (const host::json* record : backup_records(backup, emojis ? "emojis" : "stickers")) {
            const Snowflake backed_up_id = record_id(*record);
            const auto there = [&guild, action](Snowflake id) { return made_by(*guild, id) == action; };
            if (!made.standing(backed_up_id, there)) missing.emplace(backed_up_id, action);
        }
    }
    if (missing.empty()) co_return;
    const Creations creations =
        co_await read_own_creations(context_, guild, since - kClockMargin, {Action::emoji_create, Action::sticker_create});
    if (!creations) co_return;
    for (const OwnCreation& creation : *creations) {
        auto wanted = creation.backed_up_id ? missing.find(*creation.backed_up_id) : missing.end();
        // An item the record already ties to something is skipped, even to this same backed-up id,
        // whereas made_for accepts a tie to its own row. Comparing made_by with the logged action
        // also drops items deleted since, for which it gives none.
        if (wanted == missing.end() || wanted->second != creation.action ||
            made_by(*guild, creation.made_id) != creation.action || made.made_in_place_of(creation.made_id))
            continue;
        made.note(wanted->first, creation.made_id);
        context_.log->info("DovaRaze: The {} made as {} in guild {} by the bot before it stopped is taken as made for "
                           "the backed-up {}",
                           creation.action == Action::emoji_create ? "emoji" : "sticker", creation.made_id, guild->id,
                           wanted->first);
        missing.erase(wanted);
    }
}

// Claims at most one standing item per row and returns the rows left over. The second look happens
// only when the first leaves a row with a lookalike standing, and it goes over just the rows still
// unclaimed, with taken kept from the first.
host::Async<std::vector<PendingCreation>> UnansweredCreations::recognise_in(const host::GuildPtr& guild,
                                                                            MadeRecord& made,
                                                                            std::vector<PendingCreation> rows,
                                                                            bool adopt, Creations creations,
                                                                            double from) {
    std::sort(rows.begin(), rows.end(), [](const PendingCreation& a, const PendingCreation& b) { return a.at < b.at; });
    std::set<Action> kinds;
    for (const PendingCreation& row : rows) kinds.insert(creation_of(row.kind));
    std::set<Snowflake> taken;
    for (int look = 0; look < 2 && !rows.empty(); ++look) {
        if (look > 0) {
            // Something of the kind and name of one not found stands, made since: the entry of its
            // creation may not show yet. The log is read again once it has had time to.
            co_await context_.clock().sleep(Attribution::kPatience);
            // The read covers the same span and kinds as before, and replaces the earlier list
            // whole; should it fail, the claims already made stand and the remaining rows are
            // returned.
            creations =
                co_await read_own_creations(context_, guild, from, std::vector<Action>(kinds.begin(), kinds.end()));
        }
        // Nothing is proved the bot's: everything is left to be made.
        if (!creations) break;
        std::vector<PendingCreation> left;
        bool may_show_late = false;
        for (const PendingCreation& row : rows) {
            const Snowflake found = made_for(*guild, made, row, *creations, taken);
            if (found == 0) {
                may_show_late = may_show_late || something_like_it_stands(*guild, row, taken);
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

// Returns the id of the oldest fitting creation, or 0 for none. An entry must name the row's
// backed-up id, so one whose reason names nothing never fits, and must not predate the row by more
// than the margin: for a row at 1000, an entry at 996 passes and one at 994 does not.
Snowflake UnansweredCreations::made_for(const host::Guild& guild, const MadeRecord& record, const PendingCreation& row,
                                        const std::vector<OwnCreation>& creations, const std::set<Snowflake>& taken) {
    for (const OwnCreation& creation : creations) {
        if (creation.backed_up_id != row.backed_up_id || creation.action != creation_of(row.kind) ||
            creation.at < row.at - kClockMargin || taken.count(creation.made_id))
            continue;
        const std::optional<Snowflake> stands_for = record.made_in_place_of(creation.made_id);
        if (stands_for && *stands_for != row.backed_up_id) continue;
        // The action covers all channel kinds, so the kind is compared on the item as it stands,
        // which also passes over one deleted since.
        if (stands_as(guild, creation.made_id, row.kind)) return creation.made_id;
    }
    return 0;
}

// A missing log and a silent one are treated differently: without a read the rows are kept, while
// a read that lacks the item's creation gets the row refused.
void UnansweredCreations::check_made(const host::Guild& guild, MadeRecord& made,
                                     const std::map<Snowflake, Snowflake>& checked, const Creations& creations) {
    if (checked.empty()) return;
    if (!creations) {
        context_.log->warn("DovaRaze: The record of what was made again in guild {} could not be checked against its "
                           "audit log; its {} rows of items standing are kept as the history holds them",
                           guild.id, checked.size());
        return;
    }
    for (const auto& [backed_up_id, made_id] : checked) {
        auto creation = std::find_if(creations->begin(), creations->end(),
                                     [made_id](const OwnCreation& c) { return c.made_id == made_id; });
        std::string why;
        // An entry whose reason names no backed-up id contradicts nothing, so its row is kept.
        if (creation == creations->end())
            why = "the audit log does not show the bot made it";
        else if (creation->backed_up_id && *creation->backed_up_id != backed_up_id)
            why = fmt::format("the bot made it for the backed-up item {}", *creation->backed_up_id);
        if (why.empty()) continue;
        context_.log->error("DovaRaze: The history's row of what was made again in guild {} names {} as made for the "
                            "backed-up item {}, but {}; the row is refused and the item taken as not made",
                            guild.id, made_id, backed_up_id, why);
        made.refuse(backed_up_id);
    }
}

}  // namespace dovaraze
