/*
 * Turns a gateway event into one charge against the actor behind it. A lookup takes its entry from
 * the guild's feed at once when it can, and otherwise waits in the pending lookups, which call
 * back into the same selection code. Charging then refreshes the actor, drops the bot itself and
 * authorised actors, marks the entry and passes it to enforcement. The set of counted entries ties
 * these steps together: selection skips what is in it, and the marking decides which of several
 * runs counts an entry. Entry ages use wall time, while the counted marks and read times use
 * monotonic time.
 */
#include "dovaraze/attribution/attribution.hpp"

#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>

namespace dovaraze {

namespace asio = boost::asio;

namespace {

// An actor named by id that the cache could not resolve: a pushed entry the next read completes.
bool actor_known(const host::AuditLogEntry& entry) { return !entry.user_id || entry.user; }

}  // namespace

// Writes through to the shared entry, so every holder of it sees the new actor. The guild's member
// is preferred to the bare user; when the cache knows neither, the entry keeps the actor it had.
void Attribution::resolve_actor_now(const host::Guild& guild, host::AuditLogEntry& entry) const {
    if (!entry.user_id) return;
    if (auto member = guild.get_member(*entry.user_id))
        entry.user = member;
    else if (auto user = context_.bot.get_user(*entry.user_id))
        entry.user = user;
}

// The callback given to the pending lookups captures this object and reads the feed and the
// counted entries, so the object must stay where it was built.
Attribution::Attribution(const Context& context, Enforcement& enforcement)
    : context_(context),
      enforcement_(enforcement),
      feed_(context.clock()),
      pending_(context, feed_, [this](const host::Guild& guild, const PendingLookups::Lookup& lookup) {
          return pick(guild, lookup);
      }),
      look_back_reads_(context.clock(), kLookBackReadsPerSecond, 1),
      loaded_at_(context.clock().time()) {}

AuditEntryPtr Attribution::pick(const host::Guild& guild, const PendingLookups::Lookup& lookup) {
    const double now = context_.clock().monotonic();
    const double since = fresh_floor(guild.id, lookup.fresh_since);
    for (const auto& entry : feed_.entries(guild.id, lookup.action, lookup.target)) {
        // The bound is exclusive: with a floor of 940, an entry stamped 940 is refused and one
        // stamped 940.5 is taken.
        if (entry_time(*entry) <= since) break;  // newest first: the rest are older still
        if ((lookup.about && !lookup.about(*entry)) || counted_.counted(guild.id, entry->id, now)) continue;
        resolve_actor_now(guild, *entry);
        // An entry whose actor has an id but no account yet is passed over, because audit_actor
        // would throw on it.
        if (!actor_known(*entry)) continue;
        return entry;
    }
    return nullptr;
}

// The floor can only move back, never forward. With freshness from 940 and a slack of 15, a gap
// begun at 900 gives 885, while one begun at 960 gives 945 and leaves 940.
double Attribution::fresh_floor(Snowflake guild_id, double fresh_since) const {
    if (!unseen_since_) return fresh_since;
    // An entry of the gap, its event come late, is the one about its object the bot has not seen.
    const std::optional<double> unseen = unseen_since_(guild_id);
    return unseen ? std::min(fresh_since, *unseen - kMissedSlack) : fresh_since;
}

void Attribution::set_unseen_since(UnseenSince unseen) {
    unseen_since_ = std::move(unseen);
    // The feed keeps a gap's entries however old, so that the lookups of its late events find them.
    feed_.set_kept_since([this](Snowflake guild_id) -> std::optional<double> {
        const std::optional<double> unseen = unseen_since_(guild_id);
        if (!unseen) return std::nullopt;
        return *unseen - kMissedSlack;
    });
}

double Attribution::entry_age(const host::AuditLogEntry& entry) const {
    return context_.clock().time() - entry_time(entry);
}

host::Async<void> Attribution::on_audit_log_entry_create(AuditEntryPtr entry) {
    // The hook runs first because the push moves the pointer away.
    if (entry && late_entry_ && entry_age(*entry) >= kFreshSeconds) late_entry_(*entry);
    feed_.push(std::move(entry));
    co_return;
}

host::Async<AuditEntryPtr> Attribution::find_entry(host::GuildPtr guild, host::AuditLogAction action,
                                                   EntryFilter about, host::Duration patience) {
    return lookup(std::move(guild), LookupRequest{action, std::nullopt, std::move(about), patience});
}

host::Async<AuditEntryPtr> Attribution::find_entry(host::GuildPtr guild, host::AuditLogAction action,
                                                   Snowflake target, EntryFilter about, host::Duration patience) {
    return lookup(std::move(guild), LookupRequest{action, target, std::move(about), patience});
}

void Attribution::await_entry(host::GuildPtr guild, LookupRequest request, LookupDone done) {
    pending_.add(std::move(guild), std::move(request), std::move(done));
}

host::Async<AuditEntryPtr> Attribution::lookup(host::GuildPtr guild, LookupRequest request) {
    // A request with a settle time skips this immediate look and goes straight to the pending
    // lookups.
    if (request.settle <= host::Duration::zero()) {
        PendingLookups::Lookup now;
        now.action = request.action;
        now.target = request.target;
        // Copied, not moved: the request still needs its filter if nothing is found here.
        now.about = request.about;
        now.fresh_since = context_.clock().time() - kFreshSeconds;
        if (auto entry = pick(*guild, now)) co_return entry;
    }
    // The waiting lookup holds this task until it ends, and resumes it from the loop.
    auto wait = [this, &guild, &request](auto handler) {
        // The completion handler can only be moved; behind a shared pointer, the callback that
        // holds it can be copied.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        host::Executor executor = context_.bot.executor();
        pending_.add(guild, std::move(request), [resume, executor](AuditEntryPtr entry, std::exception_ptr error) {
            // Posted rather than called directly, since the resumed task may ask for another
            // lookup, which a done callback must not do before it returns.
            asio::post(executor, [resume, entry = std::move(entry), error]() mutable {
                (*resume)(error, std::move(entry));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, AuditEntryPtr)>(
        std::move(wait), asio::use_awaitable);
}

host::Async<std::vector<AuditEntryPtr>> Attribution::recent_uncounted(host::GuildPtr guild,
                                                                      host::AuditLogAction action, int depth,
                                                                      double max_age,
                                                                      std::optional<double> read_since) {
    host::Clock& clock = context_.clock();
    // Fixed before the first suspension, so the default means the moment of the call and not of
    // the read.
    const double not_before = read_since.value_or(clock.monotonic());
    auto wanted = feed_.want(guild->id, AuditFeed::Want{clock.time() - max_age, nullptr});
    co_await feed_.refresh(guild, not_before);
    auto entries = feed_.entries(guild->id, action);
    // The depth is applied before the filter: with a depth of 5 and three of those entries counted
    // already, two come back and no older ones replace them. A negative depth gives none.
    if (static_cast<int>(entries.size()) > depth) entries.resize(static_cast<std::size_t>(std::max(depth, 0)));
    // Taken after the read, since time may have passed while it was awaited.
    const double now = clock.monotonic();
    std::erase_if(entries, [&](const auto& entry) {
        return entry_age(*entry) >= max_age || counted_.counted(guild->id, entry->id, now);
    });
    for (const auto& entry : entries) resolve_actor_now(*guild, *entry);
    co_return entries;
}

host::Async<host::AccountPtr> Attribution::countable_actor(host::GuildPtr guild, AuditEntryPtr entry) {
    // As the cache knows them now: a lookup's entry may have waited to be taken up while its actor
    // was punished (gone from the guild) by another event's run.
    resolve_actor_now(*guild, *entry);
    host::AccountPtr actor = audit_actor(*entry);
    if (is_own(actor)) co_return nullptr;
    if (co_await enforcement_.is_authorized(actor, guild)) co_return nullptr;
    // Marked last, after the authorisation check has possibly suspended: if another run took the
    // entry meanwhile, the mark fails and this run charges nobody. An exempt actor's entry is left
    // unmarked.
    if (!mark_counted(guild->id, entry->id)) co_return nullptr;
    co_return actor;
}

host::Async<Charge> Attribution::charge(host::GuildPtr guild, AuditEntryPtr entry, std::string type) {
    Charge out;
    out.actor = co_await countable_actor(guild, entry);
    if (!out.actor) co_return out;
    // Reached only once the entry is marked, so the hook does not hear of entries that another run
    // counted.
    if (charged_) charged_(*guild, out.actor->id, *entry);
    out.at_limit = co_await count(*guild, *out.actor, *entry, std::move(type));
    co_return out;
}

host::Async<bool> Attribution::count(const host::Guild& guild, const host::Account& actor,
                                     const host::AuditLogEntry& entry, std::string type) {
    const Enforcement::CountedEntry counted{entry.id, entry_time(entry)};
    // Written before the load, or long enough ago that only a read-back finds it: it counts at its
    // own moment, in the windows it would have counted in live.
    const bool read_back = counted.at < loaded_at_ || counted.at < context_.clock().time() - kFreshSeconds;
    co_return co_await enforcement_.record_action(guild.id, actor.id, std::move(type), counted, read_back);
}

// Must use the same monotonic clock as the checks in pick and recent_uncounted, which compare
// against these marks.
bool Attribution::mark_counted(Snowflake guild_id, Snowflake entry_id) {
    return counted_.mark(guild_id, entry_id, context_.clock().monotonic());
}

bool Attribution::acted_since(Snowflake guild_id, Snowflake user_id, std::span<const host::AuditLogAction> actions,
                              double since) {
    for (host::AuditLogAction action : actions)
        for (const auto& entry : feed_.entries(guild_id, action)) {
            // Ends the scan for this action only; the next action's entries are still looked at.
            // An entry written exactly at the given moment counts.
            if (entry_time(*entry) < since) break;  // newest first
            // Compares the raw id, so an entry whose actor the cache could not resolve still
            // matches.
            if (entry->user_id == user_id) return true;
        }
    return false;
}

// False when either account is missing, so before the bot's own user is known no entry passes for
// its own.
bool Attribution::is_own(const host::AccountPtr& actor) const {
    auto me = context_.bot.user();
    return me && actor && me->id == actor->id;
}

// Compared by id, because a member object and a user object can stand for the same account. The
// actor must not be null.
void MissedCount::punish(const host::AccountPtr& actor) {
    for (const auto& known : at_limit)
        if (known->id == actor->id) return;
    at_limit.push_back(actor);
}

host::AccountPtr audit_actor(const host::AuditLogEntry& entry) {
    if (!entry.user) throw std::runtime_error(fmt::format("audit log entry {} has no user", entry.id));
    return entry.user;
}

}  // namespace dovaraze
