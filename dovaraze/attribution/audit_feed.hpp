// The recent audit entries of each guild, gathered from the gateway's pushes and from reads that
// every waiting event shares. A nuke raises dozens of events within a second; each one reading
// the log for itself would cost dozens of requests and still see only the newest page.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/async_lock.hpp"
#include "host/models/base.hpp"
#include "host/models/misc.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace host {
class Clock;
}

namespace dovaraze {

using host::Snowflake;
using AuditEntryPtr = std::shared_ptr<host::AuditLogEntry>;

class AuditFeed {
public:
    // How long an entry is held (by its creation time, wall seconds): a minute of freshness plus
    // the longest a lookup waits for its entry.
    static constexpr double kKeepSeconds = 75;
    // How many entries a guild holds at most (the oldest make room).
    static constexpr std::size_t kPerGuild = 1000;
    // One read asks for pages of this many entries, all actions at once, and stops after so many
    // pages however busy the log is.
    static constexpr int kPageSize = 100;
    static constexpr int kMaxPages = 10;
    // Pushes count as flowing in a guild while the last one is at most this old (monotonic).
    static constexpr double kPushesFlowingSeconds = 300;

    // What a waiting caller still needs from a read: entries created at or after `since` (wall
    // seconds) until `met` tells that the feed holds its answer. A read follows a full page whose
    // oldest entry is still wanted with the next page, unless that page reached into what
    // earlier reads covered and showed nothing new there.
    struct Want {
        double since = 0;
        std::function<bool()> met;
    };
    // Keeps a want registered while it lives.
    class WantGuard {
    public:
        WantGuard(std::list<Want>& wants, std::list<Want>::iterator at) : wants_(&wants), at_(at) {}
        WantGuard(WantGuard&& other) noexcept : wants_(other.wants_), at_(other.at_) { other.wants_ = nullptr; }
        WantGuard& operator=(WantGuard&&) = delete;
        ~WantGuard() {
            if (wants_) wants_->erase(at_);
        }

    private:
        std::list<Want>* wants_;
        std::list<Want>::iterator at_;
    };

    // A read of a guild's log: when it started (monotonic), whether it ended, and how.
    struct Read {
        double started = 0;
        bool finished = false;
        std::exception_ptr error;
    };
    // Told of every entry that joins or replaces one in the feed (a push, a read), as it does.
    using ArrivalListener = std::function<void(Snowflake guild_id, const host::AuditLogEntry& entry)>;
    // From when on a guild's entries are kept however old (wall seconds): the start of a gap in the
    // bot's view of it, whose entries come late; none when they are kept for kKeepSeconds alone.
    // Must never wait.
    using KeptSince = std::function<std::optional<double>(Snowflake guild_id)>;

    explicit AuditFeed(host::Clock& clock);
    ~AuditFeed();
    AuditFeed(const AuditFeed&) = delete;
    AuditFeed& operator=(const AuditFeed&) = delete;

    // An entry the gateway pushed as it was written. Never waits.
    void push(AuditEntryPtr entry);
    // Whether pushes are arriving in the guild, so that reads are only the fallback.
    bool pushes_flowing(Snowflake guild_id) const;
    // Makes sure a read of the guild's log that started at or after `not_before` (monotonic
    // seconds) has run: returns at once when one has, else reads; callers at the same time share
    // one read. The error of a shared read (Forbidden and the rest) reaches every caller sharing it.
    host::Async<void> refresh(host::GuildPtr guild, double not_before);
    // The guild's newest read (in flight or ended); none before the first.
    const Read* last_read(Snowflake guild_id) const;
    void set_arrival_listener(ArrivalListener listener) { on_arrival_ = std::move(listener); }
    void set_kept_since(KeptSince kept_since) { kept_since_ = std::move(kept_since); }
    // Waits until entries reach the guild's feed (a push, a read) or `seconds` pass.
    host::Async<void> wait_for_news(Snowflake guild_id, host::Duration pause);
    // The held entries of the action, newest first; only those about `target` when one is named.
    // Neither walks the entries of other actions or targets: a burst holds hundreds.
    std::vector<AuditEntryPtr> entries(Snowflake guild_id, host::AuditLogAction action,
                                       std::optional<Snowflake> target = std::nullopt);
    // The held entries of every action written from `since` to `until` (wall seconds), newest
    // first.
    std::vector<AuditEntryPtr> written_between(Snowflake guild_id, double since, double until);
    [[nodiscard]] WantGuard want(Snowflake guild_id, Want want);

    // An entry's creation time, wall seconds.
    static double created(const host::AuditLogEntry& entry);

private:
    struct Held {
        AuditEntryPtr entry;
        bool read = false;  // a read returned it (not only a push)
    };
    // Index keys: (action, id) and (action, target, id), so that a range is one action's (or one
    // target's) entries, oldest first. An entry without a target files under target 0.
    using ActionKey = std::pair<int, Snowflake>;
    using TargetKey = std::tuple<int, Snowflake, Snowflake>;
    struct Guild {
        Guild(host::Clock& clock, Snowflake id) : id(id), lock(clock.executor()), news(clock) {}
        Snowflake id;
        std::map<Snowflake, Held> entries;  // by id, so oldest first
        // The held entries again, by action and by target; each points into `entries`.
        std::map<ActionKey, const Held*> by_action;
        std::map<TargetKey, const Held*> by_target;
        // The ids reads have covered without a gap, as far as the log showed them then: a read
        // that reaches into this run and finds nothing new there need not page further.
        Snowflake read_floor = 0, read_top = 0;
        std::list<Want> wants;
        std::optional<double> last_push;  // monotonic
        host::AsyncLock lock;             // one read at a time
        std::optional<Read> last_read;

        // Wakes whoever waits for entries to arrive.
        host::Wakeup news;
    };

    Guild& state_of(Snowflake guild_id);
    // The oldest creation time of the entries the guild keeps now, wall seconds.
    double keep_from(const Guild& guild) const;
    void forget_old(Guild& guild);
    // Files the held entry under its action and target (again, when a read replaced it).
    static void index(Guild& guild, const Held& held);
    static void unindex(Guild& guild, const host::AuditLogEntry& entry);
    void tell_news(Guild& guild);
    // Whether a waiting caller needs entries older than `oldest` (wall seconds).
    bool wants_older(Guild& guild, double oldest);
    host::Async<void> read(host::GuildPtr guild, Guild& state);
    void tell_arrival(Snowflake guild_id, const host::AuditLogEntry& entry);

    host::Clock& clock_;
    std::unordered_map<Snowflake, std::unique_ptr<Guild>> guilds_;
    double last_sweep_ = 0;  // monotonic: when every guild last forgot its old entries
    ArrivalListener on_arrival_;
    KeptSince kept_since_;
};

}  // namespace dovaraze
