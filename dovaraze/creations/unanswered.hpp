// The creations a stop may have cut. A repair's or a restoration's creation goes out as soon as it
// is decided: that it is about to be made is noted before its request and written beside it, so a
// stop may cut it between the request and its answer, or before its row reached the disk at all.
// Discord may have made the item or not. At the start, before any repair or restoration goes on,
// each item a stop may have cut (every row about to be made, and every item a repair owed at the
// stop) is looked for among the bot's own creations in the guild's audit log since, by the
// backed-up id their reasons name: one found standing, of its kind and standing for nothing else,
// is adopted as made (the run that intended it takes it up as its own); one not found is left to
// the run that goes on, which makes it. Nothing a name alone points at is taken for the bot's: when
// the log cannot be read, nothing is adopted and the items are made (each the bot's own by its
// reason).
//
// Beside them, the record of what was made again is checked against the same record: a row whose
// item stands but that the bot's creation for that backed-up item does not answer is refused.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/creations/own_creations.hpp"
#include "dovaraze/history/pending_creations.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace dovaraze {

class History;
class MadeRecord;

class UnansweredCreations {
public:
    UnansweredCreations(const Context& context, History& history) : context_(context), history_(history) {}

    // Every guild's creations a stop may have cut, settled: what the history holds as about to be
    // made, and `owed` (by guild: the items its repairs owed at the stop, each since it was lost,
    // for the deletion it pays), which a repair may have asked for before its row reached the disk.
    // The record of what was made in each guild is checked first. Once what the history holds is
    // read, and the guilds are in.
    host::Async<void> settle(std::map<Snowflake, std::vector<history_rows::PendingCreation>> owed);
    // What the bot made itself in the guild, each since the moment `wanted` gives it, taken for the
    // backed-up items `wanted` names, as the reasons of its creations in the audit log name them:
    // one standing, of its kind, standing for nothing else, is noted as made for it (adopted, for
    // the run that intended it to take up, when `adopt`). Returns what was not found: everything
    // when the log cannot be read.
    host::Async<std::vector<history_rows::PendingCreation>> recognise(const host::GuildPtr& guild, MadeRecord& made,
                                                                      std::vector<history_rows::PendingCreation> wanted,
                                                                      bool adopt);
    // The same for the emojis and stickers of `backup` the guild lacks by the record of what was
    // made: each one the bot made for it since `since` (wall seconds), as its reason names it,
    // standing and standing for nothing else, is noted as made for it. Throws what reading the
    // backup's lists throws.
    host::Async<void> recognise_expressions(const host::GuildPtr& guild, MadeRecord& made, const host::json& backup,
                                            double since);

private:
    using Creations = std::optional<std::vector<OwnCreation>>;
    // settle_guild(), its failure logged.
    host::Async<void> settle_guarded(host::GuildPtr guild, MadeRecord& made,
                                     std::vector<history_rows::PendingCreation> owed);
    host::Async<void> settle_guild(const host::GuildPtr& guild, MadeRecord& made,
                                   std::vector<history_rows::PendingCreation> owed);
    // recognise() from what was read already (`creations`, from `from` on), read once more at the
    // patience when what is not found may not show in the log yet.
    host::Async<std::vector<history_rows::PendingCreation>> recognise_in(
        const host::GuildPtr& guild, MadeRecord& made, std::vector<history_rows::PendingCreation> rows, bool adopt,
        Creations creations, double from);
    // The item among `creations` that the creation `row` made: for its backed-up item by its
    // reason, made after it was about to be, standing as its kind, standing for nothing else and not
    // taken; 0 when there is none.
    static Snowflake made_for(const host::Guild& guild, const MadeRecord& record,
                              const history_rows::PendingCreation& row, const std::vector<OwnCreation>& creations,
                              const std::set<Snowflake>& taken);
    // The record's rows whose item stands (`checked`: backed-up id -> item), against the bot's
    // creations: a row no creation of the bot's for its backed-up item answers is refused.
    void check_made(const host::Guild& guild, MadeRecord& made, const std::map<Snowflake, Snowflake>& checked,
                    const Creations& creations);

    const Context& context_;
    History& history_;
};

}  // namespace dovaraze
