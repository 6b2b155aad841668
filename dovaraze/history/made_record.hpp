// The record of what the protection made again in place of a guild's backed-up items: for each
// item a recovery after an attack or a restoration made again, the id the backup knows it by, the
// id it has now, when it was made and the loss it paid. Both look an item up in it just before they
// make it and add to it as they go, so neither makes twice what the other (or an earlier run of its
// own) made; an item they made that is deleted again is traced back through it to what the backup
// holds; and an item that merely bears a backed-up name is never taken for one. It follows the
// repairs, not the backups: what a repair made stays in it, whatever backup is written meanwhile,
// for as long as a kept backup version may still hold the item it was made for. An item made again
// in place of one made again before is traced through both.
//
// Each entry is a row of the history, written in the same transaction as the loss it pays. As an
// item's creation is asked for, that it is about to be made is noted (note_pending) and written beside
// the request, never waited for; its entry answers that row. An item whose answer a stop lost (or
// whose rows never reached the disk) is found on Discord at the next start, among the bot's own
// creations by the backed-up id their reasons name, and adopted: the run that intended it takes it
// up as made by itself. An entry is trusted only while Discord shows the bot made its item for that
// backed-up item: one it does not is refused at the start.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace dovaraze {

class HistoryDatabase;

// Backed-up id -> the id the item made again in its place has now.
using MadeItems = std::map<Snowflake, Snowflake>;

// What was made again for a guild's backed-up items, as every run working from any of its backups
// shares it: every lookup reads it as it is at that moment.
class MadeRecord {
public:
    // How many times an item made again may have been made again in turn, at most, when it is
    // traced: a bound on a lookup, never reached by the repairs of a guild within a repair's reach.
    static constexpr int kMostRemakes = 16;

    // The id of the item made again for the backed-up `backed_up_id`; none when none was.
    std::optional<Snowflake> made_for(Snowflake backed_up_id) const;
    // The id the guild's item standing for the backed-up item `backed_up_id` has: its own while it
    // is there (`live` says), else the one made again in its place (or in place of that one, and
    // so on) while that is there; none when none is. A name proves nothing: an item someone else
    // gave a backed-up name stands for nothing.
    template <class Lookup>
    std::optional<Snowflake> standing(Snowflake backed_up_id, Lookup live) const {
        std::optional<Snowflake> id = backed_up_id;
        for (int step = 0; id && step <= kMostRemakes; ++step, id = made_for(*id))
            if (live(*id)) return id;
        return std::nullopt;
    }
    // The backed-up id the item `id` was made again in place of (by any run this process knows of,
    // the item since replaced included); none when it was not made again.
    std::optional<Snowflake> made_in_place_of(Snowflake id) const;
    // The first backed-up item `id` stands for, traced back through every item made again in
    // between; `id` itself when it was not made again.
    Snowflake first_of(Snowflake id) const;
    const MadeItems& items() const noexcept { return items_; }
    // Notes that the backed-up item `backed_up_id` was made again as `made_id` (paying the loss of
    // the deletion `for_loss`, for a repair), for the history to write with whatever else this
    // turn of the loop changed; what was about to be made for it is made. Never waits.
    void note(Snowflake backed_up_id, Snowflake made_id, Snowflake for_loss = 0);
    // When the item made again for `backed_up_id` was made (the bot's clock); 0 when none was.
    double made_at(Snowflake backed_up_id) const;
    // The deletion the item made again for `backed_up_id` paid (0: a restoration's); none when none
    // was made.
    std::optional<Snowflake> paid_by(Snowflake backed_up_id) const;

    // Notes that the item `row` names is about to be made: its request goes out beside it, the row
    // written with whatever else this turn of the loop changed. Never waits.
    void note_pending(history_rows::PendingCreation row);
    // It is not made after all (its request failed). Never waits.
    void withdraw(Snowflake backed_up_id);
    // What is about to be made, by backed-up id: at a start, what a stop cut before its answer.
    const std::map<Snowflake, history_rows::PendingCreation>& pending_creations() const noexcept {
        return pending_creations_;
    }
    // What a stop cut before its answer was found on Discord as `made_id`: noted as made, and kept
    // for the run that intended it to take up.
    void adopt(const history_rows::PendingCreation& row, Snowflake made_id);
    // Whether the item made for `backed_up_id` was adopted at this start for the run that pays
    // `for_loss` (0: a restoration), which has not taken it up yet; true once.
    bool take_adopted(Snowflake backed_up_id, Snowflake for_loss);
    // The entry for `backed_up_id` names what the bot did not make for it: gone from the record
    // (and the history), the item taken as not made. Never waits.
    void refuse(Snowflake backed_up_id);

private:
    friend class MadeRecords;
    MadeRecord(const Context& context, HistoryDatabase& database, Snowflake guild_id)
        : context_(&context), database_(&database), guild_id_(guild_id) {}

    const Context* context_;
    HistoryDatabase* database_;
    Snowflake guild_id_;
    MadeItems items_;
    std::map<Snowflake, double> made_at_;
    std::map<Snowflake, Snowflake> paid_;  // backed-up id -> the deletion it paid
    std::map<Snowflake, history_rows::PendingCreation> pending_creations_;
    // Intents a made entry answered whose rows are still to go.
    std::set<Snowflake> answered_;
    // Adopted at the start, not taken up yet: backed-up id -> the deletion it pays.
    std::map<Snowflake, Snowflake> adopted_;
    // Made id -> backed-up id, for every item made again for this guild that this process knows
    // of: one made again since in its place too.
    std::map<Snowflake, Snowflake> from_;
};

class MadeRecords {
public:
    MadeRecords(const Context& context, HistoryDatabase& database);

    // What the history held at start.
    void load(const std::map<Snowflake, std::vector<history_rows::Made>>& made,
              const std::map<Snowflake, std::vector<history_rows::PendingCreation>>& pending_creations);
    // The guilds with something about to be made: at a start, what a stop cut before its answer.
    std::vector<Snowflake> guilds_with_pending_creations() const;
    // The guilds with any entry of what was made again.
    std::vector<Snowflake> guilds() const;
    // The record of what was made again for the guild. The reference stays valid for the life of
    // this object.
    MadeRecord& record(Snowflake guild_id);
    // The guild's oldest kept backup version was read at `oldest`: an entry whose item was made
    // before it is done with (no version a repair may read holds the item it was made for).
    void versions_kept(Snowflake guild_id, double oldest);

private:
    const Context& context_;
    HistoryDatabase& database_;
    std::map<Snowflake, MadeRecord> kept_;
};

}  // namespace dovaraze
