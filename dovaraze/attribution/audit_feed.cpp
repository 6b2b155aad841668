/*
 * Holds recent audit entries per guild in a map ordered by id, with two indexes pointing into it.
 * Entries come in one at a time through push and page by page through read; both store and index
 * them, wake the waiters and then call the arrival listener. refresh is the way into read: it
 * takes the guild's lock, so callers that queued behind a read can use its outcome. Guild states
 * are made on demand and stay until the feed is destroyed, so references to them survive a
 * suspension.
 */
#include "dovaraze/attribution/audit_feed.hpp"

#include "dovaraze/core/priorities.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace dovaraze {

AuditFeed::AuditFeed(host::Clock& clock) : clock_(clock) {}

AuditFeed::~AuditFeed() = default;

double AuditFeed::created(const host::AuditLogEntry& entry) {
    return std::chrono::duration<double>(entry.created_at().time_since_epoch()).count();
}

AuditFeed::Guild& AuditFeed::state_of(Snowflake guild_id) {
    auto& slot = guilds_[guild_id];
    if (!slot) slot = std::make_unique<Guild>(clock_, guild_id);
    return *slot;
}

// The kept-since time can only move the limit back: at time 1000 the limit is 925, a gap start of
// 400 lowers it to 400, and one of 990 leaves it at 925.
double AuditFeed::keep_from(const Guild& guild) const {
    const double from = clock_.time() - kKeepSeconds;
    if (!kept_since_) return from;
    const std::optional<double> gap = kept_since_(guild.id);
    return gap ? std::min(from, *gap) : from;
}

void AuditFeed::forget_old(Guild& guild) {
    auto& entries = guild.entries;
    const double keep = keep_from(guild);
    // The count limit applies even to entries that a gap would keep.
    while (!entries.empty() && (entries.size() > kPerGuild || created(*entries.begin()->second.entry) < keep)) {
        // What is forgotten no longer counts as read: the covered run starts above it.
        guild.read_floor = std::max(guild.read_floor, entries.begin()->first + 1);
        // Must precede the erase: the index keys are built from the entry, and the indexes point
        // at the map node about to be freed.
        unindex(guild, *entries.begin()->second.entry);
        entries.erase(entries.begin());
    }
    // With a run of 10 to 20, dropping entry 20 lifts the floor to 21; nothing covered is left,
    // and a top of 0 is what read takes as no run.
    if (guild.read_floor > guild.read_top) guild.read_floor = guild.read_top = 0;
}

void AuditFeed::tell_news(Guild& guild) { guild.news.notify_all(); }

namespace {

int action_key(const host::AuditLogEntry& entry) { return static_cast<int>(entry.action); }
Snowflake target_key(const host::AuditLogEntry& entry) { return entry.target_id.value_or(0); }

}  // namespace

// Storing the address works because std::map never moves its nodes; it holds until the entry is
// erased.
void AuditFeed::index(Guild& guild, const Held& held) {
    const host::AuditLogEntry& entry = *held.entry;
    guild.by_action.insert_or_assign(ActionKey{action_key(entry), entry.id}, &held);
    guild.by_target.insert_or_assign(TargetKey{action_key(entry), target_key(entry), entry.id}, &held);
}

void AuditFeed::unindex(Guild& guild, const host::AuditLogEntry& entry) {
    guild.by_action.erase(ActionKey{action_key(entry), entry.id});
    guild.by_target.erase(TargetKey{action_key(entry), target_key(entry), entry.id});
}

host::Async<void> AuditFeed::wait_for_news(Snowflake guild_id, host::Duration pause) {
    co_await state_of(guild_id).news.wait_for(pause);
}

void AuditFeed::push(AuditEntryPtr entry) {
    if (!entry || !entry->guild) return;
    const double now = clock_.monotonic();
    if (now - last_sweep_ >= kKeepSeconds) {
        // Pushes come from every guild, looked at or not: none keeps old entries for long.
        last_sweep_ = now;
        for (auto& [id, guild] : guilds_) forget_old(*guild);
    }
    const Snowflake guild_id = entry->guild->id;
    Guild& state = state_of(guild_id);
    // Set before the age check, so an entry too old to keep still shows that pushes arrive.
    state.last_push = now;
    if (created(*entry) < keep_from(state)) return;
    const Snowflake id = entry->id;
    // An id already held stays untouched, so a push cannot replace the fuller entry a read
    // brought.
    auto [at, added] = state.entries.try_emplace(id, Held{std::move(entry), false});
    if (!added) return;
    index(state, at->second);
    // Keeps the entry alive for the listener: forget_old may erase it at once when the guild is
    // over its limit and this id is the oldest.
    const AuditEntryPtr arrived = at->second.entry;
    forget_old(state);
    tell_news(state);
    tell_arrival(guild_id, *arrived);
}

void AuditFeed::tell_arrival(Snowflake guild_id, const host::AuditLogEntry& entry) {
    if (on_arrival_) on_arrival_(guild_id, entry);
}

// The pointer leads into the guild's state, which refresh overwrites or resets, so it should not
// be kept across a suspension.
const AuditFeed::Read* AuditFeed::last_read(Snowflake guild_id) const {
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end() || !it->second->last_read) return nullptr;
    return &*it->second->last_read;
}

bool AuditFeed::pushes_flowing(Snowflake guild_id) const {
    auto it = guilds_.find(guild_id);
    return it != guilds_.end() && it->second->last_push &&
           clock_.monotonic() - *it->second->last_push <= kPushesFlowingSeconds;
}

std::vector<AuditEntryPtr> AuditFeed::entries(Snowflake guild_id, host::AuditLogAction action,
                                              std::optional<Snowflake> target) {
    std::vector<AuditEntryPtr> out;
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end()) return out;
    Guild& state = *it->second;
    forget_old(state);
    // Ids from 0 to the maximum span a whole group: action 20 with target 7 runs from (20, 7, 0)
    // to (20, 7, max).
    constexpr Snowflake kAll = std::numeric_limits<Snowflake>::max();
    const int a = static_cast<int>(action);
    auto newest_first = [&out](auto first, auto last) {
        while (last != first) out.push_back((--last)->second->entry);
    };
    if (target)
        newest_first(state.by_target.lower_bound(TargetKey{a, *target, 0}),
                     state.by_target.upper_bound(TargetKey{a, *target, kAll}));
    else
        newest_first(state.by_action.lower_bound(ActionKey{a, 0}), state.by_action.upper_bound(ActionKey{a, kAll}));
    return out;
}

std::vector<AuditEntryPtr> AuditFeed::written_between(Snowflake guild_id, double since, double until) {
    std::vector<AuditEntryPtr> out;
    auto it = guilds_.find(guild_id);
    // A reversed window could put first behind last, and the loop below would then walk past the
    // start of the map.
    if (it == guilds_.end() || until < since) return out;
    Guild& state = *it->second;
    forget_old(state);
    auto at = [](double seconds, bool high) {
        return host::time_snowflake(host::time_point_at(seconds), high);
    };
    auto first = state.entries.lower_bound(at(since, false));
    auto last = state.entries.upper_bound(at(until, true));
    while (last != first) out.push_back((--last)->second.entry);
    return out;
}

// List iterators survive other wants coming and going, so each guard can erase its own. The guard
// must not outlive the feed.
AuditFeed::WantGuard AuditFeed::want(Snowflake guild_id, Want want) {
    auto& wants = state_of(guild_id).wants;
    wants.push_back(std::move(want));
    return WantGuard(wants, std::prev(wants.end()));
}

bool AuditFeed::wants_older(Guild& guild, double oldest) {
    // A want since 100 asks for another page while the oldest entry seen is from 130, but not once
    // it is from 90.
    return std::any_of(guild.wants.begin(), guild.wants.end(),
                       [oldest](const Want& w) { return w.since < oldest && !(w.met && w.met()); });
}

host::Async<void> AuditFeed::read(host::GuildPtr guild, Guild& state) {
    host::AuditLogQuery query;
    query.limit = kPageSize;
    Snowflake top = 0, floor = 0;
    bool joined = false;      // reached the run earlier reads covered, with nothing new in it
    bool late_below = false;  // an entry inside that run that those reads did not see
    const double keep = keep_from(state);
    auto stale = [keep](const host::AuditLogEntry& entry) { return created(entry) < keep; };
    for (int page = 0; page < kMaxPages; ++page) {
        // Finding who acted decides whom to punish: it never waits behind a repair.
        auto entries = co_await host::with_priority(kPunishing, guild->audit_logs(query));  // newest first
        for (const auto& entry : entries) {
            if (stale(*entry)) continue;
            Held& held = state.entries[entry->id];
            // Must be tested before the entry is marked as read below. A hit means the earlier
            // reads missed something in their run, so reaching that run no longer proves the rest
            // is known.
            if (!held.read && entry->id >= state.read_floor && entry->id <= state.read_top) late_below = true;
            // The replacement may name another target, which would leave the old key behind in the
            // index.
            if (held.entry) unindex(state, *held.entry);
            // A read resolves more than a push can (the actors and webhooks the page lists).
            held = Held{entry, true};
            index(state, held);
        }
        // The whole page is stored before anyone is told, so a listener or waiter that looks into
        // the feed finds its neighbours too.
        tell_news(state);
        for (const auto& entry : entries)
            if (!stale(*entry)) tell_arrival(guild->id, *entry);
        if (entries.empty()) break;
        if (page == 0) top = entries.front()->id;
        floor = entries.back()->id;
        if (static_cast<int>(entries.size()) < kPageSize) {
            floor = 0;  // the whole visible log
            break;
        }
        // With a run of 500 to 900, a page from 1100 down to 850 overlaps it, so the run becomes
        // 500 to 1100.
        if (state.read_top && floor <= state.read_top && !late_below) {
            joined = true;
            break;
        }
        if (!wants_older(state, created(*entries.back()))) break;
        query.before = floor;
    }
    if (top) {
        // Without a join the old floor is given up, since ids between the two runs may be unread:
        // a page ending at 950 above a run of 500 to 900 starts a new run at 950.
        state.read_floor = joined ? std::min(state.read_floor, floor) : floor;
        state.read_top = std::max(state.read_top, top);
    }
    forget_old(state);
}

host::Async<void> AuditFeed::refresh(host::GuildPtr guild, double not_before) {
    Guild& state = state_of(guild->id);
    auto hold = co_await host::lock_guard(state.lock);
    // Checked under the lock, after any wait. A read started at 10.3 serves callers asking for
    // 10.0 and 10.2; one asking for 10.5 reads again.
    if (state.last_read && state.last_read->started >= not_before) {
        if (state.last_read->error) std::rethrow_exception(state.last_read->error);
        co_return;
    }
    std::optional<Read> before = state.last_read;
    // Stamped before the first request goes out, so the start is never later than what the read
    // could see.
    state.last_read = Read{clock_.monotonic(), false, nullptr};
    try {
        co_await read(guild, state);
        state.last_read->finished = true;
    } catch (const host::Cancelled&) {
        state.last_read = before;  // nothing was learnt: the next caller reads
        throw;
    } catch (...) {
        // Kept so that callers queued on the lock get this error instead of repeating the request.
        state.last_read->error = std::current_exception();
        state.last_read->finished = true;
        throw;
    }
}

}  // namespace dovaraze
