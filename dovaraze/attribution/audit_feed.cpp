#include "dovaraze/attribution/audit_feed.hpp"

#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/timeout.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace dovaraze {

AuditFeed::AuditFeed(host::Clock& clock) : clock_(clock) {}

AuditFeed::~AuditFeed() = default;

double AuditFeed::created(const host::AuditLogEntry& entry) {
    return std::chrono::duration<double>(entry.created_at().time_since_epoch()).count();
}

AuditFeed::Guild& AuditFeed::state_of(Snowflake guild_id) {
    auto& slot = guilds_[guild_id];
    if (!slot) slot = std::make_unique<Guild>(clock_.executor());
    return *slot;
}

bool AuditFeed::stale(const host::AuditLogEntry& entry) const {
    return created(entry) < clock_.time() - kKeepSeconds;
}

void AuditFeed::forget_old(Guild& guild) {
    auto& entries = guild.entries;
    while (!entries.empty() && (entries.size() > kPerGuild || stale(*entries.begin()->second.entry))) {
        // What is forgotten no longer counts as read: the covered run starts above it.
        guild.read_floor = std::max(guild.read_floor, entries.begin()->first + 1);
        entries.erase(entries.begin());
    }
    if (guild.read_floor > guild.read_top) guild.read_floor = guild.read_top = 0;
}

void AuditFeed::tell_news(Guild& guild) {
    if (!guild.news) return;
    // An expired timer also answers a wait that begins only after this.
    guild.news->expires_at(boost::asio::steady_timer::time_point::min());
    guild.news.reset();
}

namespace {

// Completes when the timer expires or its wait is cancelled; the answer is only for with_timeout.
host::Async<bool> until_expired(std::shared_ptr<boost::asio::steady_timer> timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return true;
}

}  // namespace

host::Async<void> AuditFeed::wait_for_news(Snowflake guild_id, host::Duration pause) {
    Guild& state = state_of(guild_id);
    if (!state.news)
        state.news = std::make_shared<boost::asio::steady_timer>(clock_.executor(),
                                                                 boost::asio::steady_timer::time_point::max());
    co_await host::with_timeout(clock_, until_expired(state.news), pause);
}

void AuditFeed::push(AuditEntryPtr entry) {
    if (!entry || !entry->guild) return;
    const double now = clock_.monotonic();
    if (now - last_sweep_ >= kKeepSeconds) {
        // Pushes come from every guild, looked at or not: none keeps old entries for long.
        last_sweep_ = now;
        for (auto& [id, guild] : guilds_) forget_old(*guild);
    }
    Guild& state = state_of(entry->guild->id);
    state.last_push = now;
    if (stale(*entry)) return;
    const Snowflake id = entry->id;
    state.entries.try_emplace(id, Held{std::move(entry), false});
    forget_old(state);
    tell_news(state);
}

bool AuditFeed::pushes_flowing(Snowflake guild_id) const {
    auto it = guilds_.find(guild_id);
    return it != guilds_.end() && it->second->last_push &&
           clock_.monotonic() - *it->second->last_push <= kPushesFlowingSeconds;
}

std::vector<AuditEntryPtr> AuditFeed::entries(Snowflake guild_id, host::AuditLogAction action) {
    std::vector<AuditEntryPtr> out;
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end()) return out;
    forget_old(*it->second);
    const auto& held = it->second->entries;
    for (auto e = held.rbegin(); e != held.rend(); ++e)
        if (e->second.entry->action == action) out.push_back(e->second.entry);
    return out;
}

AuditFeed::WantGuard AuditFeed::want(Snowflake guild_id, Want want) {
    auto& wants = state_of(guild_id).wants;
    wants.push_back(std::move(want));
    return WantGuard(wants, std::prev(wants.end()));
}

bool AuditFeed::wants_older(Guild& guild, double oldest) {
    return std::any_of(guild.wants.begin(), guild.wants.end(),
                       [oldest](const Want& w) { return w.since < oldest && !(w.met && w.met()); });
}

host::Async<void> AuditFeed::read(host::GuildPtr guild, Guild& state) {
    host::AuditLogQuery query;
    query.limit = kPageSize;
    Snowflake top = 0, floor = 0;
    bool joined = false;      // reached the run earlier reads covered, with nothing new in it
    bool late_below = false;  // an entry inside that run that those reads did not see
    for (int page = 0; page < kMaxPages; ++page) {
        auto entries = co_await guild->audit_logs(query);  // newest first
        for (const auto& entry : entries) {
            if (stale(*entry)) continue;
            Held& held = state.entries[entry->id];
            if (!held.read && entry->id >= state.read_floor && entry->id <= state.read_top) late_below = true;
            // A read resolves more than a push can (the actors and webhooks the page lists).
            held = Held{entry, true};
        }
        tell_news(state);
        if (entries.empty()) break;
        if (page == 0) top = entries.front()->id;
        floor = entries.back()->id;
        if (static_cast<int>(entries.size()) < kPageSize) {
            floor = 0;  // the whole visible log
            break;
        }
        if (state.read_top && floor <= state.read_top && !late_below) {
            joined = true;
            break;
        }
        if (!wants_older(state, created(*entries.back()))) break;
        query.before = floor;
    }
    if (top) {
        state.read_floor = joined ? std::min(state.read_floor, floor) : floor;
        state.read_top = std::max(state.read_top, top);
    }
    forget_old(state);
}

host::Async<void> AuditFeed::refresh(host::GuildPtr guild, double not_before) {
    Guild& state = state_of(guild->id);
    auto hold = co_await host::lock_guard(state.lock);
    if (state.last_read && state.last_read->started >= not_before) {
        if (state.last_read->error) std::rethrow_exception(state.last_read->error);
        co_return;
    }
    std::optional<Read> before = state.last_read;
    state.last_read = Read{clock_.monotonic(), nullptr};
    try {
        co_await read(guild, state);
    } catch (const host::Cancelled&) {
        state.last_read = before;  // nothing was learnt: the next caller reads
        throw;
    } catch (...) {
        state.last_read->error = std::current_exception();
        throw;
    }
}

}  // namespace dovaraze
