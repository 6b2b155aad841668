// Finding the audit entry that stands behind a gateway event and the actor to charge it to, so
// that each entry is counted against its actor once however many events see it.
#pragma once
#include "dovaraze/attribution/audit_feed.hpp"
#include "dovaraze/attribution/counted_entries.hpp"
#include "dovaraze/attribution/pending_lookups.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/enforcement/rate_limiter.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/models/base.hpp"
#include "host/models/misc.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace dovaraze {

class Enforcement;

// One guild's look-back after a gap (its session identified anew, the bot stopped, the clock
// moved), as Attribution::missed_entries moves it on. The gap's gateway events are lost for good;
// its audit entries are not, but Discord may make an entry readable (and push it) seconds after it
// was written, later than the read at the gap's end. Until the patience has passed since then, the look-back takes the gap's
// entries as they come: first what the log holds, then what the gateway pushes, then what one
// last read finds. An entry written after the session came back is the live monitors' (their
// events come); near that moment both may see it, and the one that marks it counted counts it.
class LookBack {
public:
    enum class Stage {
        read_back,  // the log read back over the gap
        late,       // entries of the gap taken as the gateway pushes them
        last_read,  // the log read once more, at the patience
        over,
    };
    Stage stage() const { return stage_; }
    // The oldest entry it looks at, and the newest (wall seconds): later ones are the live monitors'.
    double since() const { return since_; }
    double until() const { return until_; }

private:
    friend class Attribution;
    LookBack(double since, double until, double back_at) : since_(since), until_(until), back_at_(back_at) {}

    Stage stage_ = Stage::read_back;
    double since_;    // wall: the oldest entry looked at
    double until_;    // wall: the newest; later ones are the live monitors'
    double back_at_;  // monotonic: when the session came back
    double read_at_ = 0;     // monotonic: when the read back began
    double late_since_ = 0;  // wall: the oldest entry that may become readable after it
    // Entries already handed out, counted or not: each is handed out once.
    std::unordered_set<Snowflake> taken_;
};

// An entry charged to its actor. No actor: nothing was counted (the bot's own entry, an exempt
// actor, an entry counted already).
struct Charge {
    host::AccountPtr actor;
    bool at_limit = false;  // this count reached one of the guild's limits
};

// What a count of entries whose events were lost came to: how many were counted, and the actors
// who reached a limit, each once.
struct MissedCount {
    std::size_t counted = 0;
    std::vector<host::AccountPtr> at_limit;
    // Adds the actor to those to punish, unless they are there already.
    void punish(const host::AccountPtr& actor);
};

class Attribution {
public:
    // How long a lookup waits for its entry by default, seconds. Discord's audit log can lag the
    // gateway event by several seconds under load.
    static constexpr host::Duration kPatience = std::chrono::seconds{10};
    static constexpr double kPatienceSeconds = std::chrono::duration<double>(kPatience).count();  // the same
    // An entry about the event's object but older than this is about an earlier action on it (a
    // user banned, unbanned and banned again; a bot that left and was added again).
    static constexpr double kFreshSeconds = PendingLookups::kFreshSeconds;

    Attribution(const Context& context, Enforcement& enforcement);

    // The newest entry of `action` that `about` accepts, not counted yet and fresh (made less
    // than a minute before the lookup began). The guild's feed answers first; while it holds no
    // such entry the lookup waits with the guild's others (PendingLookups): entries reaching the
    // feed are looked at as they come, and the log is read, one read serving every waiting lookup
    // of the guild, on a back-off schedule, sparser while pushes are flowing; the last read starts
    // at the patience itself, never shared with an earlier one. None once that read has not found
    // it, or when the lookup is given up to make room. Forbidden and other request errors reach
    // the caller.
    host::Async<AuditEntryPtr> find_entry(host::GuildPtr guild, host::AuditLogAction action, EntryFilter about,
                                          host::Duration patience = kPatience);
    // The same for an event about one object: only entries whose target is `target` are looked at
    // (and, when given, must be accepted by `about` too).
    host::Async<AuditEntryPtr> find_entry(host::GuildPtr guild, host::AuditLogAction action, Snowflake target,
                                          EntryFilter about = nullptr, host::Duration patience = kPatience);
    // The same without a task waiting: `done` hears how the lookup ended (it must not make a
    // lookup before it returns). For events that come by the thousand, whose listeners should
    // not stay suspended while their entries are waited for.
    void await_entry(host::GuildPtr guild, LookupRequest request, LookupDone done);
    // The protection is unloading: the lookups still waiting end (their callers hear
    // host::Cancelled), as does each one asked from now on.
    void stop() { pending_.stop(); }
    // How many lookups are waiting, in every guild.
    std::size_t pending_lookups() const { return pending_.size(); }
    // The `depth` newest entries of the action younger than `max_age` seconds and not counted
    // yet, newest first: for events that do not name the object the entry is about. Answered
    // after a read that started at or after `read_since` (monotonic seconds; default: the call).
    host::Async<std::vector<AuditEntryPtr>> recent_uncounted(host::GuildPtr guild, host::AuditLogAction action,
                                                             int depth, double max_age,
                                                             std::optional<double> read_since = std::nullopt);
    // A guild's look-back over a gap that began at `since` (wall seconds): every entry written from
    // then on.
    LookBack look_back_since(double since);
    // The look-back's next entries, newest first, none handed out before and none counted: at
    // its first stage every entry written since the gap began, however many pages they take (one
    // read of every kind first; when it does not reach the gap's start, each kind the protection
    // counts read on its own, to the start, so that no flood of another kind buries them); then
    // those of the gap that reach the guild's feed late, as they come; then those a last read at
    // the patience finds. Moves the look-back on; at LookBack::Stage::over it has nothing more. Its
    // reads go at kLookingBack, at most kLookBackReadsPerSecond among all the guilds looking back;
    // a read that fails is asked again a few times. Forbidden, and the error of a read that kept
    // failing, reach the caller.
    host::Async<std::vector<AuditEntryPtr>> missed_entries(host::GuildPtr guild, LookBack& look_back);
    // How long before the last thing seen of a guild a look-back still looks: an entry written just
    // before it may have been made readable (and pushed) after it, or not at all before the gap.
    static constexpr double kMissedSlack = 15;
    // How far the entries' stamps (Discord's clock) may run ahead of this clock: an entry
    // stamped up to this long after the session came back may still be one of the gap's.
    static constexpr double kClockSkew = 2;
    // The look-backs' reads, all guilds together, per second: half of what Discord's global limit
    // lets the bot send. Going after the live lookups and bans is not enough when hundreds of
    // guilds look back at once: a request that finds room goes at once, so the look-backs would
    // take the whole of each window of the global limit as it opens, and a ban asked a moment
    // later would wait for the next. The other half stays free for them.
    static constexpr int kLookBackReadsPerSecond = 24;
    // GUILD_AUDIT_LOG_ENTRY_CREATE: the entry joins its guild's feed. One pushed older than the
    // freshness window came late, and the late-entry hook hears of it first. Never waits.
    host::Async<void> on_audit_log_entry_create(AuditEntryPtr entry);
    // Where an open gap in the bot's view of a guild began, whose events come late (wall seconds;
    // none while it has none): a live lookup takes the entry about its object from there on, one
    // older than the freshness window judged by its own moment, and the feed keeps the gap's
    // entries however old. Asked as lookups pick their entries and the feed forgets old ones; must
    // never wait.
    using UnseenSince = std::function<std::optional<double>(Snowflake guild_id)>;
    void set_unseen_since(UnseenSince unseen);
    // Told of an entry pushed later than a live lookup takes one, before the feed takes it. Must
    // never wait.
    using LateEntry = std::function<void(const host::AuditLogEntry& entry)>;
    void set_late_entry(LateEntry late) { late_entry_ = std::move(late); }
    // The actor this run charges the entry to, with the entry marked as counted; none when the
    // run must not count it: the bot's own entry, an authorised actor, or an entry counted
    // already. Throws when the entry has no actor.
    host::Async<host::AccountPtr> countable_actor(host::GuildPtr guild, AuditEntryPtr entry);
    // Charges the entry to its countable actor and counts it as `type` against the guild's limits;
    // the charged hook hears of it first. An entry read back after a gap (written before the
    // protection was loaded, or longer ago than a live event's entry is) counts at the moment it
    // was written, with the actions of the hour before it, as it would have counted live.
    host::Async<Charge> charge(host::GuildPtr guild, AuditEntryPtr entry, std::string type);
    // Counts the entry, taken for `actor` already (countable_actor), as `type` against the guild's
    // limits, kept with the entry's own moment; an entry written before the protection was loaded
    // counts at that moment. True when the count reached a limit. Never waits.
    host::Async<bool> count(const host::Guild& guild, const host::Account& actor, const host::AuditLogEntry& entry,
                            std::string type);
    // An entry counted before the bot stopped: never counted again.
    void counted_before_the_start(Snowflake guild_id, Snowflake entry_id) { mark_counted(guild_id, entry_id); }
    // What is told of each entry charged to its actor, before it is counted: the guild, the actor
    // and the entry. Must never wait.
    using ChargedHook =
        std::function<void(const host::Guild& guild, Snowflake actor_id, const host::AuditLogEntry& entry)>;
    void set_charged(ChargedHook hook) { charged_ = std::move(hook); }
    // Seconds since the entry was written (wall clock; negative when it is stamped ahead).
    double entry_age(const host::AuditLogEntry& entry) const;
    // When the entry was written, wall seconds.
    static double entry_time(const host::AuditLogEntry& entry) { return AuditFeed::created(entry); }
    // Marks the entry as counted; false when it already was (the caller must not count it).
    bool mark_counted(Snowflake guild_id, Snowflake entry_id);
    // Whether the actor is the logged-in bot (read afresh: the bot's own entries are never counted).
    bool is_own(const host::AccountPtr& actor) const;
    // Whether the guild's feed holds an entry of one of `actions` by `user_id` written at or after
    // `since` (wall seconds), counted or not: what the user did moments ago, which its lookup may
    // still be attributing. Never waits.
    bool acted_since(Snowflake guild_id, Snowflake user_id, std::span<const host::AuditLogAction> actions,
                     double since);

private:
    // The entry's actor as the cache knows them now: an entry may have waited while its actor
    // left the guild (punished meanwhile, say), and a member who is gone cannot be punished.
    void resolve_actor_now(const host::Guild& guild, host::AuditLogEntry& entry) const;
    host::Async<AuditEntryPtr> lookup(host::GuildPtr guild, LookupRequest request);
    // A read of the log for the look-back, newest first, back to `since` (wall): the entries
    // written up to its newest.
    host::Async<std::vector<AuditEntryPtr>> read_back(host::GuildPtr guild, LookBack& look_back, double since);
    // The entries of one kind (of every kind, when none) written at `since` or after, newest first,
    // added to `out`, in at most `most_pages` pages; true when the reads reached `since` or the
    // log's first entry.
    host::Async<bool> read_span(host::GuildPtr guild, LookBack& look_back, std::optional<host::AuditLogAction> action,
                                double since, int most_pages, std::vector<AuditEntryPtr>& out);
    // One page of the look-back's reads (of one kind, when given; before the entry `before`, when
    // given), asked again after a pause while it fails (but for Forbidden) and given up after a few
    // tries.
    host::Async<std::vector<AuditEntryPtr>> read_page(host::GuildPtr guild, LookBack& look_back,
                                                      std::optional<host::AuditLogAction> action,
                                                      std::optional<Snowflake> before);
    // The entry the feed holds for the lookup now: the newest of its action (and target) that its
    // filter accepts, fresh (or of a gap whose events come late), not counted, its actor known.
    AuditEntryPtr pick(const host::Guild& guild, const PendingLookups::Lookup& lookup);
    // The oldest moment a lookup whose freshness begins at `fresh_since` takes entries after, in
    // the guild (see UnseenSince).
    double fresh_floor(Snowflake guild_id, double fresh_since) const;

    const Context& context_;
    Enforcement& enforcement_;
    CountedAuditEntries counted_;
    AuditFeed feed_;
    PendingLookups pending_;  // after the feed, which it listens to
    RateLimiter look_back_reads_;
    // When the protection was loaded (wall seconds): entries written before it were read back.
    double loaded_at_ = 0;
    ChargedHook charged_;
    UnseenSince unseen_since_;
    LateEntry late_entry_;
};

// The entry's actor; an entry without one is an error of the run that reads it.
host::AccountPtr audit_actor(const host::AuditLogEntry& entry);

}  // namespace dovaraze
