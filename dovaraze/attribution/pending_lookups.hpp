// Audit lookups waiting for their entry. A flood of events (thousands of nickname changes a
// second) leaves thousands waiting at once, so each is a small record rather than a task suspended
// in its listener with a timer of its own, and one driver per guild waits for all of them: it
// hands the entries that reach the feed to the lookups about their object only, and reads the log
// when a lookup's schedule asks for it, one read serving every lookup of the guild that is due.
// A guild holds a bounded number of lookups; past it, what is given up to make room is what is
// least likely to be an attack, so that nobody can make the bot forget their actions by flooding
// it with events of their own (renames, alts leaving): first lookups past their patience that found
// nothing (only their last read is still to run), and only when none of those remain, one of the
// busiest action: one a read has already answered with nothing before one never read, the newest
// first, so that the actions that came before a flood keep their place. None is given up for its
// kind alone: until its entry comes, a rename's lookup cannot tell a member renaming themselves,
// which nothing counts, from an administrator renaming others, which the limits count; and once
// its entry comes it ends, holding no place.
#pragma once
#include "dovaraze/attribution/audit_feed.hpp"
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace dovaraze {

using EntryFilter = std::function<bool(const host::AuditLogEntry&)>;

// What a lookup is after, and how long it waits for it.
struct LookupRequest {
    host::AuditLogAction action{};
    std::optional<Snowflake> target;  // none: an entry about any object
    EntryFilter about;                // none: any entry of the action (and target)
    host::Duration patience{10};      // how long it waits once it looks
    host::Duration settle{0};         // how long after it is made it first reads (its entry may come sooner)
};

// How a lookup ended: with its entry; with none (not found within its patience, or given up to
// make room); or with the error of the read it waited for. Called on the loop from the driver (or
// from the call that made room), so it must not make lookups itself before returning: it posts or
// starts whatever follows.
using LookupDone = std::function<void(AuditEntryPtr entry, std::exception_ptr error)>;

class PendingLookups {
public:
    // The most lookups a guild holds at once.
    static constexpr std::size_t kPerGuild = 4096;
    // An entry about the lookup's object but older than this (when the lookup began to look) is
    // about an earlier action on it (a user banned, unbanned and banned again).
    static constexpr double kFreshSeconds = 60;
    // A guild with more lookups waiting than this is crowded (a flood): its reads for them are
    // paced to kReadBurst at once and kReadsPerSecond after that, half of what Discord allows on
    // a guild's log (five a five seconds), so that a recovery under way keeps the other half.
    // Fewer read as their schedules ask, as promptly as ever; each read serves them all anyway.
    static constexpr std::size_t kCrowd = 16;
    static constexpr double kReadBurst = 5;
    static constexpr double kReadsPerSecond = 0.5;

    // One waiting lookup.
    struct Lookup {
        host::AuditLogAction action{};
        std::optional<Snowflake> target;
        EntryFilter about;
        LookupDone done;
        double fresh_since = 0;  // wall: an older entry is about an earlier change
        double began = 0;        // monotonic: when it first looks
        double patience = 0;
        double last_read = 0;    // seconds after `began` its last read started; 0: none yet
        bool looking = false;    // past its settle pause
        bool reading = false;    // waiting for the read in flight
        bool overdue = false;    // past its patience with nothing found: only its last read is to come
    };
    // The entry the feed holds for the lookup now, or none.
    using Pick = std::function<AuditEntryPtr(const host::Guild&, const Lookup&)>;

    PendingLookups(const Context& context, AuditFeed& feed, Pick pick);
    ~PendingLookups();
    PendingLookups(const PendingLookups&) = delete;
    PendingLookups& operator=(const PendingLookups&) = delete;

    // Adds a lookup; its guild's driver reads for it from `request.settle` on, and an entry
    // about it that reaches the feed ends it whenever it comes. One without a settle pause is
    // taken to have found nothing in the feed just now.
    void add(host::GuildPtr guild, LookupRequest request, LookupDone done);
    // The protection is unloading and its drivers are ended: every lookup still waiting ends, its
    // waiter hearing host::Cancelled, and so does each one asked from now on, so that no call is
    // left waiting for a driver that is gone (nor acts on what one would have found).
    void stop();
    // How many lookups wait, in all guilds or in one.
    std::size_t size() const { return total_; }
    std::size_t size(Snowflake guild_id) const;

private:
    using Key = std::pair<int, Snowflake>;  // action, target (0: none named)
    struct Record;
    using Records = std::list<Record>;
    using Index = std::multimap<Key, Records::iterator>;
    struct Record {
        Lookup lookup;
        Index::iterator indexed;
        std::uint64_t asked = 0;  // the guild's count of lookups when this one was asked
    };
    struct Guild {
        explicit Guild(host::Clock& clock) : wake(clock) {}
        host::GuildPtr guild;
        Records records;  // oldest first
        Index by_key;
        std::unordered_map<int, std::size_t> per_action;
        std::uint64_t asked = 0;  // lookups asked so far
        std::size_t overdue = 0;  // lookups marked overdue
        // Keys of the entries that reached the feed since the driver last looked.
        std::set<Key> arrived;
        bool driving = false;
        bool reading = false;           // a read for the lookups is in flight
        bool read_done = false;         // it ended and its lookups are still to be told
        std::exception_ptr read_error;  // how it ended
        double next_scan = 0;           // monotonic: when a lookup next needs the driver
        double waiting_until = 0;       // monotonic: when the sleeping driver wakes by itself
        bool crowded = false;           // over the bound, said once until it eases
        // The read budget: reads it allows now, as of `budget_at` (monotonic).
        double budget = kReadBurst;
        double budget_at = 0;
        host::Wakeup wake;
    };

    Guild& state_of(Snowflake guild_id);
    // An entry reached the feed: the lookups about its object are looked at again.
    void arrived(Snowflake guild_id, const host::AuditLogEntry& entry);
    host::Async<void> drive(Snowflake guild_id);
    host::Async<void> read_for(Snowflake guild_id, double not_before);
    // Looks at the lookups about the entries that arrived; ends those that found theirs.
    void take_arrivals(Guild& g);
    // When the next read may start (monotonic): at once unless the guild is crowded and its
    // budget spent.
    static double read_ready_at(Guild& g, double now);
    // What a look over the lookups found: nothing to read, lookups marked for a read to start
    // now, or lookups due a read that the budget does not allow yet.
    enum class Scan { none, read, blocked };
    // Starts lookups past their settle pause, ends those a finished read served to the end, and
    // marks those due a read nobody made for them (when `can_read`). Sets `next_scan`.
    Scan scan(Guild& g, double now, bool can_read);
    // The lookups the read in flight was for: found, or at their end, or on to their next read.
    void after_read(Guild& g);
    // Ends the lookup with its outcome.
    void finish(Guild& g, Records::iterator at, AuditEntryPtr entry, std::exception_ptr error = nullptr);
    // Makes room for one more lookup in a full guild.
    void make_room(Guild& g);
    // The lookup least likely to be about an attack (see above); end() when the guild has none.
    static Records::iterator least_at_stake(Guild& g);
    // When the lookup's next read is due, seconds after it began: on its schedule, or at its
    // patience for the last.
    static double next_due(bool pushes_flowing, const Lookup& lookup);
    // The oldest entry time a looking lookup still wants, wall seconds.
    static double oldest_wanted(const Guild& g);

    const Context& context_;
    AuditFeed& feed_;
    Pick pick_;
    std::unordered_map<Snowflake, std::unique_ptr<Guild>> guilds_;
    bool stopped_ = false;
    std::size_t total_ = 0;
};

}  // namespace dovaraze
