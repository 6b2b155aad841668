// Small pieces the gateway monitors share.
#pragma once
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/models/misc.hpp"

namespace host {
class Bot;
}

namespace dovaraze {

// How many reads a monitor makes while the event's own audit entry is not readable yet.
inline constexpr int kAttributionAttempts = 5;
// Common to every monitor: the audit log may not be read.
inline constexpr const char* kMissingAuditPermission = "Missing permissions to check audit logs in guild {}";
inline constexpr const char* kFireball = "<a:94843fireball:1415550664897069226>";

// The entry's actor; an entry without one is an error of the run that reads it.
host::UserPtr audit_actor(const host::AuditLogEntry& entry);
// Whether the actor is the logged-in bot (read afresh: the bot's own entries are never counted).
bool is_own_entry(host::Bot& bot, const host::UserPtr& actor);

}  // namespace dovaraze
