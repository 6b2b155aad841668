// What the bot made in a guild, as Discord's audit log records it: the entries of the creations
// asked for whose actor is the bot itself, each with the backed-up item its reason names
// (creation_reason). The start proves from it which items standing in a guild are the bot's own
// creations for which backed-up items, never from a name: what a stop cut between a creation's
// request and its answer (or before the history kept it), and whether a row of the record of what
// was made names what the bot made.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/models/misc.hpp"

#include <optional>
#include <vector>

namespace dovaraze {

// One item the bot made.
struct OwnCreation {
    Snowflake made_id = 0;
    host::AuditLogAction action = host::AuditLogAction::channel_create;
    double at = 0;  // when Discord made it (wall seconds)
    // The backed-up item it was made for, as its reason names it; none when it names none (an item
    // of a version that gave no reasons, or the bot's own quarantine role).
    std::optional<Snowflake> backed_up_id;
};

// The bot's creations in the guild of the `actions` given since `from` (wall seconds), oldest
// first. A read that fails is logged and asked once more at the audit log's patience; none when
// that fails too (or the bot's own id is not known), and nothing is then taken for the bot's.
host::Async<std::optional<std::vector<OwnCreation>>> read_own_creations(const Context& context,
                                                                        const host::GuildPtr& guild, double from,
                                                                        const std::vector<host::AuditLogAction>& actions);

}  // namespace dovaraze
