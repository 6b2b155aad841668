/*
 * Keeps, in memory for each guild, which item was made again for which backed-up one, and passes
 * each change on to the history database. A creation runs through note_pending(), then note() when
 * it succeeded or withdraw() when it failed; adopt() and take_adopted() hand a creation found
 * after a stop to the run that intended it. MadeRecords owns the records, fills them once from the
 * stored rows and drops entries too old to matter. Several maps describe one entry, so code that
 * adds or removes one must keep them in step.
 */
#include "dovaraze/history/made_record.hpp"

#include "dovaraze/history/history_database.hpp"
#include "host/clock.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace dovaraze {

std::optional<Snowflake> MadeRecord::made_for(Snowflake backed_up_id) const {
    auto it = items_.find(backed_up_id);
    return it == items_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

std::optional<Snowflake> MadeRecord::made_in_place_of(Snowflake id) const {
    auto it = from_.find(id);
    return it == from_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

// Follows `from_` one step at a time: with 30 made for 20 and 20 made for 10, first_of(30) is 10.
// The bound also ends the walk should the ids ever form a circle.
Snowflake MadeRecord::first_of(Snowflake id) const {
    for (int step = 0; step < kMostRemakes; ++step) {
        const std::optional<Snowflake> before = made_in_place_of(id);
        if (!before) break;
        id = *before;
    }
    return id;
}

// A second call for the same backed-up id replaces the entry but keeps the older link back. After
// 20 and then 30 are made for 10, `items_` gives 30 for 10, while `from_` leads both 20 and 30 to
// 10.
void MadeRecord::note(Snowflake backed_up_id, Snowflake made_id, Snowflake for_loss) {
    // Read once, so the time in memory and the time in the row are the same.
    const double now = context_->clock().time();
    items_[backed_up_id] = made_id;
    made_at_[backed_up_id] = now;
    paid_[backed_up_id] = for_loss;
    from_[made_id] = backed_up_id;
    database_->note_made(guild_id_, history_rows::Made{backed_up_id, made_id, now, for_loss});
    // Its row answers the intent, in the same transaction; the intent's own row goes with the next
    // the guild writes (a start drops one a made row answers), so a creation costs no write of it.
    if (pending_creations_.erase(backed_up_id) > 0) answered_.insert(backed_up_id);
}

double MadeRecord::made_at(Snowflake backed_up_id) const {
    auto it = made_at_.find(backed_up_id);
    return it == made_at_.end() ? 0 : it->second;
}

std::optional<Snowflake> MadeRecord::paid_by(Snowflake backed_up_id) const {
    auto it = paid_.find(backed_up_id);
    return it == paid_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

void MadeRecord::note_pending(history_rows::PendingCreation row) {
    // Copied out first, because `row` is moved from in the last line.
    const Snowflake backed_up_id = row.backed_up_id;
    // Goes before the new row on purpose: when the same id was answered earlier and is now
    // intended again, a removal noted afterwards would take the new intent with it. The exchange
    // empties the set, so each removal is noted once.
    for (Snowflake answered : std::exchange(answered_, {}))
        database_->note_creation(history_rows::PendingCreationChange{guild_id_, answered, std::nullopt});
    database_->note_creation(history_rows::PendingCreationChange{guild_id_, backed_up_id, row});
    pending_creations_.insert_or_assign(backed_up_id, std::move(row));
}

void MadeRecord::withdraw(Snowflake backed_up_id) {
    answered_.erase(backed_up_id);
    // A second withdrawal, or one for an id never noted, ends here and writes nothing.
    if (pending_creations_.erase(backed_up_id) == 0) return;
    database_->note_creation(history_rows::PendingCreationChange{guild_id_, backed_up_id, std::nullopt});
}

// note() also clears the pending intent. The loss is kept in `adopted_` so that only the run
// paying that same loss can take the item up.
void MadeRecord::adopt(const history_rows::PendingCreation& row, Snowflake made_id) {
    note(row.backed_up_id, made_id, row.for_loss);
    adopted_.insert_or_assign(row.backed_up_id, row.for_loss);
}

bool MadeRecord::take_adopted(Snowflake backed_up_id, Snowflake for_loss) {
    auto it = adopted_.find(backed_up_id);
    // A mismatch leaves the entry in place for the run it belongs to. An adopted item whose made
    // entry is gone cannot be taken up.
    if (it == adopted_.end() || it->second != for_loss || made_for(backed_up_id) == std::nullopt) return false;
    adopted_.erase(it);
    return true;
}

void MadeRecord::refuse(Snowflake backed_up_id) {
    auto entry = items_.find(backed_up_id);
    if (entry == items_.end()) return;
    // The link back is removed only if it still leads to this backed-up id. It must be looked up
    // before `items_` loses the entry, which holds the made id.
    if (auto from = from_.find(entry->second); from != from_.end() && from->second == backed_up_id) from_.erase(from);
    items_.erase(entry);
    made_at_.erase(backed_up_id);
    paid_.erase(backed_up_id);
    adopted_.erase(backed_up_id);
    database_->note_made_gone(guild_id_, backed_up_id);
}

MadeRecords::MadeRecords(const Context& context, HistoryDatabase& database) : context_(context), database_(database) {}

// Fills the maps directly and not through note(), which would write the rows back and stamp them
// with the present time.
void MadeRecords::load(const std::map<Snowflake, std::vector<history_rows::Made>>& made,
                       const std::map<Snowflake, std::vector<history_rows::PendingCreation>>& pending_creations) {
    for (const auto& [guild_id, rows] : made) {
        MadeRecord& kept = record(guild_id);
        for (const history_rows::Made& row : rows) {
            kept.items_[row.backed_up_id] = row.made_id;
            kept.made_at_[row.backed_up_id] = row.made_at;
            kept.paid_[row.backed_up_id] = row.for_loss;
            kept.from_[row.made_id] = row.backed_up_id;
        }
    }
    for (const auto& [guild_id, rows] : pending_creations) {
        MadeRecord& kept = record(guild_id);
        for (const history_rows::PendingCreation& row : rows)
            kept.pending_creations_.insert_or_assign(row.backed_up_id, row);
    }
}

std::vector<Snowflake> MadeRecords::guilds_with_pending_creations() const {
    std::vector<Snowflake> out;
    // record() creates empty records on demand, so being in `kept_` does not mean that a guild has
    // anything pending; the same holds for guilds() below.
    for (const auto& [guild_id, kept] : kept_)
        if (!kept.pending_creations_.empty()) out.push_back(guild_id);
    return out;
}

std::vector<Snowflake> MadeRecords::guilds() const {
    std::vector<Snowflake> out;
    for (const auto& [guild_id, kept] : kept_)
        if (!kept.items_.empty()) out.push_back(guild_id);
    return out;
}

MadeRecord& MadeRecords::record(Snowflake guild_id) {
    // The record is built here because its constructor is private to this friend class. When the
    // guild is already known, try_emplace keeps the existing record and its contents.
    return kept_.try_emplace(guild_id, MadeRecord(context_, database_, guild_id)).first->second;
}

void MadeRecords::versions_kept(Snowflake guild_id, double oldest) {
    // find() and not record(), so that a guild without a record does not gain an empty one.
    auto known = kept_.find(guild_id);
    if (known == kept_.end()) return;
    MadeRecord& kept = known->second;
    std::size_t done_with = 0;
    for (auto entry = kept.items_.begin(); entry != kept.items_.end();) {
        // Copied, not referenced: both ids are still needed while the entry is taken apart. With
        // `oldest` at 500, an entry made at 500 stays and one made at 499 goes.
        const auto [old_id, new_id] = *entry;
        // Made after every kept version was read: the item it was made for was gone by then, so
        // no version a repair may read holds it.
        if (kept.made_at_[old_id] >= oldest) {
            ++entry;
            continue;
        }
        kept.from_.erase(new_id);
        kept.made_at_.erase(old_id);
        kept.paid_.erase(old_id);
        kept.adopted_.erase(old_id);
        database_.note_made_gone(guild_id, old_id);
        // erase() returns the next entry; advancing the erased iterator would be invalid.
        entry = kept.items_.erase(entry);
        ++done_with;
    }
    if (done_with == 0) return;
    context_.log->info("The record of what was made again in guild {} is done with {} entries no kept backup holds "
                       "the item of",
                       guild_id, done_with);
}

}  // namespace dovaraze
