// The turn the protection's requests take when several wait for the same rate limit (see
// host/request_priority.hpp): the attacker's punishment and the audit reads that find them
// first, then the look-back over a session's gap and the repair of what was done, then the
// clean-up after a raid, and reports last. A raider's ban never holds back a nuker's, nor a log
// post a ban, nor a repair the finding of the next attacker, nor a look-back a live lookup. Work
// left unmarked (backups, commands and their replies) goes between the repairs and a raid's
// clean-up.
#pragma once
#include "host/request_priority.hpp"

#include <cstdint>

namespace dovaraze {

// The ban, kick or quarantine of an attacker who reached a threshold, what it needs first, and the
// audit reads that tell who acted.
inline constexpr host::Priority kPunishing = host::Priority::urgent;
// The look-back's reads after a session identified anew. Every guild of the session reads its
// gap at once (hundreds of reads for a large bot), and a live lookup or a ban asked meanwhile must
// not wait behind them all; a look-back that finds an attack punishes it at kPunishing.
inline constexpr host::Priority kLookingBack = host::Priority::high;
// The recovery of what an attacker destroyed, and the reverts of their changes.
inline constexpr host::Priority kRepairing = host::Priority::high;
// A raid's senders punished and their webhooks removed: many, and never before the nuker.
inline constexpr host::Priority kRaidCleanup = host::Priority::low;
// Reports to the log channel and the owner.
inline constexpr host::Priority kReporting = host::Priority::background;

// What an attacker is taken for, decided where they are caught: a nuker crossed one of the guild's
// destructive thresholds (a monitor caught them); a raider was caught by their messages. A nuker's
// punishment goes before everything else, their repair before a raider's.
enum class AttackerKind : std::uint8_t { nuker, raider };

// The priority of the requests that punish an attacker of this kind.
constexpr host::Priority punishment_priority(AttackerKind kind) {
    return kind == AttackerKind::nuker ? kPunishing : kRaidCleanup;
}

}  // namespace dovaraze
