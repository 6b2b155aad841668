#include "dovaraze/history/made_record.hpp"

#include "dovaraze/history/history_database.hpp"
#include "host/clock.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

std::optional<Snowflake> MadeRecord::made_for(Snowflake backed_up_id) const {
    auto it = items_.find(backed_up_id);
    return it == items_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

std::optional<Snowflake> MadeRecord::made_in_place_of(Snowflake id) const {
    auto it = from_.find(id);
    return it == from_.end() ? std::nullopt : std::optional<Snowflake>(it->second);
}

Snowflake MadeRecord::first_of(Snowflake id) const {
    for (int step = 0; step < kMostRemakes; ++step) {
        const std::optional<Snowflake> before = made_in_place_of(id);
        if (!before) break;
        id = *before;
    }
    return id;
}

void MadeRecord::note(Snowflake backed_up_id, Snowflake made_id, Snowflake for_loss) {
    const double now = context_->clock().time();
    items_[backed_up_id] = made_id;
    made_at_[backed_up_id] = now;
    from_[made_id] = backed_up_id;
    database_->pending().made.emplace_back(guild_id_, history_rows::Made{backed_up_id, made_id, now, for_loss});
    database_->changed();
}

MadeRecords::MadeRecords(const Context& context, HistoryDatabase& database) : context_(context), database_(database) {}

void MadeRecords::load(const std::map<Snowflake, std::vector<history_rows::Made>>& made) {
    for (const auto& [guild_id, rows] : made) {
        MadeRecord& kept = record(guild_id);
        for (const history_rows::Made& row : rows) {
            kept.items_[row.backed_up_id] = row.made_id;
            kept.made_at_[row.backed_up_id] = row.made_at;
            kept.from_[row.made_id] = row.backed_up_id;
        }
    }
}

MadeRecord& MadeRecords::record(Snowflake guild_id) {
    return kept_.try_emplace(guild_id, MadeRecord(context_, database_, guild_id)).first->second;
}

void MadeRecords::versions_kept(Snowflake guild_id, double oldest) {
    auto known = kept_.find(guild_id);
    if (known == kept_.end()) return;
    MadeRecord& kept = known->second;
    std::size_t done_with = 0;
    for (auto entry = kept.items_.begin(); entry != kept.items_.end();) {
        const auto [old_id, new_id] = *entry;
        // Made after every kept version was read: the item it was made for was gone by then, so
        // no version a repair may read holds it.
        if (kept.made_at_[old_id] >= oldest) {
            ++entry;
            continue;
        }
        kept.from_.erase(new_id);
        kept.made_at_.erase(old_id);
        database_.pending().made_gone.emplace_back(guild_id, old_id);
        entry = kept.items_.erase(entry);
        ++done_with;
    }
    if (done_with == 0) return;
    database_.changed();
    context_.log->info("The record of what was made again in guild {} is done with {} entries no kept backup holds "
                       "the item of",
                       guild_id, done_with);
}

}  // namespace dovaraze
