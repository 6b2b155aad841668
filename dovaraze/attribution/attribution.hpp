// Finding the audit entry that stands behind a gateway event and the actor to charge it to, so
// that each entry is counted against its actor once however many events see it.
#pragma once
#include "dovaraze/attribution/counted_entries.hpp"
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/models/misc.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace dovaraze {

class Enforcement;

using AuditEntryPtr = std::shared_ptr<host::AuditLogEntry>;
using EntryFilter = std::function<bool(const host::AuditLogEntry&)>;

class Attribution {
public:
    // How many reads a lookup makes while the event's own audit entry is not readable yet.
    static constexpr int kAttempts = 5;

    Attribution(const Context& context, Enforcement& enforcement);

    // The newest entry of `action` that `about` accepts, that has not been counted yet and that
    // is less than a minute old (an older one is about an earlier action on the same object).
    // Discord often delivers the gateway event before its audit entry can be read, so up to
    // `attempts` reads of the newest entries are made, a quarter of a second apart. None when
    // no entry qualifies. Forbidden and other request errors reach the caller.
    host::Async<AuditEntryPtr> find_entry(host::GuildPtr guild, host::AuditLogAction action, EntryFilter about,
                                          int attempts = kAttempts);
    // The `depth` newest entries of the action younger than `max_age` seconds and not counted
    // yet, newest first: for events that do not name the object the entry is about.
    host::Async<std::vector<AuditEntryPtr>> recent_uncounted(host::GuildPtr guild, host::AuditLogAction action,
                                                             int depth, double max_age);
    // The actor this run charges the entry to, with the entry marked as counted; none when the
    // run must not count it: the bot's own entry, an authorised actor, or an entry counted
    // already. Throws when the entry has no actor.
    host::Async<host::UserPtr> countable_actor(host::GuildPtr guild, AuditEntryPtr entry);
    // Seconds since the entry was written (wall clock; negative when it is stamped ahead).
    double entry_age(const host::AuditLogEntry& entry) const;
    // Marks the entry as counted; false when it already was (the caller must not count it).
    bool mark_counted(Snowflake guild_id, Snowflake entry_id);
    // Whether the actor is the logged-in bot (read afresh: the bot's own entries are never counted).
    bool is_own(const host::UserPtr& actor) const;

private:
    const Context& context_;
    Enforcement& enforcement_;
    CountedAuditEntries counted_;
};

// The entry's actor; an entry without one is an error of the run that reads it.
host::UserPtr audit_actor(const host::AuditLogEntry& entry);

}  // namespace dovaraze
