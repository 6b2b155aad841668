// The creations a stop cut between their request and its answer: the history holds each as about
// to be made (committed before its request), and nothing of what Discord answered. Discord may have
// made the item or not. At the start, before any repair or restoration goes on, each is looked for
// among what the bot made since it was about to be made (the guild's audit log, its creations by
// the bot itself, or, when the log cannot be read, the guild as it stands): one found, of its kind
// and name, standing and standing for nothing else, is adopted as made (the run that intended it
// takes it up as its own); one not found is let go, and the run that goes on makes it.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/intended.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace dovaraze {

class History;
class MadeRecord;

class UnansweredCreations {
public:
    UnansweredCreations(const Context& context, History& history) : context_(context), history_(history) {}

    // Every guild's creations a stop cut, settled. Once what the history holds is read, and the
    // guilds are in.
    host::Async<void> settle();
    // What the bot made itself in the guild, each since the moment `wanted` gives it, taken for the
    // backed-up items `wanted` names: an item of its kind and name, standing, standing for nothing
    // else, is noted as made for it (adopted, for the run that intended it to take up, when
    // `adopt`). Returns what was not found.
    host::Async<std::vector<history_rows::Intended>> recognise(const host::GuildPtr& guild, MadeRecord& made,
                                                               std::vector<history_rows::Intended> wanted, bool adopt);

private:
    // An item the bot made since: its id, and the moment Discord made it.
    struct Made {
        Snowflake id = 0;
        double at = 0;
    };
    // What the bot made in the guild since `from` (wall seconds), by the audit log, oldest first:
    // channels, and roles; none when the log could not be read.
    struct Creations {
        std::vector<Made> channels;
        std::vector<Made> roles;
    };
    host::Async<std::optional<Creations>> read_creations(const host::GuildPtr& guild, double from, bool channels,
                                                         bool roles);
    host::Async<void> settle_guild(const host::GuildPtr& guild, MadeRecord& made);
    // The guild's roles and channels as it stands, oldest first.
    static Creations standing(const host::Guild& guild);
    // The item among `made` (the bot's creations, or the guild as it stands) that the creation
    // `row` made: of its kind and name, made after it was about to be, standing, standing for
    // nothing else and not taken; 0 when there is none.
    Snowflake made_for(const host::Guild& guild, const MadeRecord& record, const history_rows::Intended& row,
                       const Creations& made, const std::set<Snowflake>& taken) const;

    const Context& context_;
    History& history_;
};

}  // namespace dovaraze
