// Recovering a guild after an attacker was punished: undoing what they did from the audit log
// and the guild's backup. One recovery per guild at a time.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/ordered_map.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

namespace dovaraze {

class Backup;
class Enforcement;

class Recovery {
public:
    Recovery(const Context& context, Enforcement& enforcement, Backup& backup);

    // Undoes the punished user's recent changes; a second call for a guild whose recovery is
    // still running returns at once.
    host::Async<void> recover_changes(host::GuildPtr guild, host::UserPtr member);
    // Whether a recovery of the guild is running now.
    bool in_progress(Snowflake guild_id) const;

private:
    const Context& context_;
    Enforcement& enforcement_;
    Backup& backup_;
    OrderedMap<Snowflake, bool> recovery_locks;
};

}  // namespace dovaraze
