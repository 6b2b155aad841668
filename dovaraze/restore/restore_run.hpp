// What one restoration works on, made by the run and shared by its phases: the backup document,
// the counters its answer reports, what it made under which backed-up id, what it could not make,
// and the channels whose places the last phase puts right.
#pragma once
#include "dovaraze/backup_format/backup_reader.hpp"
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/history/made_record.hpp"
#include "dovaraze/restore/backup_restorer.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/request_priority.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovaraze {

// A text or voice channel the run made, with the place the backup gives it.
struct RestoredChannelEntry {
    Snowflake backed_up_id = 0;
    Snowflake made_id = 0;
    int target_position = 0;
    std::optional<Snowflake> category_id;  // backed-up
    std::string original_name;
};

struct RestoreRun {
    host::GuildPtr guild;
    host::json backup;

    // What it made and put in place, and what could not be made or moved (as many lines as
    // `errors`).
    RestorationTally tally;
    int errors = 0;

    // What this restoration and the other runs of the guild (recoveries and restorations) made
    // again, by the id the backup knows each item by. A recovery may make again, between two of
    // this run's items, what this run made before: the roles and categories that overwrites and
    // parents name are looked up in it when they are used, not remembered.
    MadeRecord* made = nullptr;
    // The guild's repair turn, held for the run: a recovery has it between two items and during
    // the run's pauses.
    RepairTurns::Turn* turn = nullptr;
    // What the run's requests and downloads do while they wait: they leave the turn to a
    // recovery, and take it back behind the recoveries.
    std::shared_ptr<host::WaitAside> aside;

    // The roles this run made, by the id they have now: the ones it puts in their order.
    std::set<Snowflake> made_roles;

    // The stage it has reached, and who hears of each stage and item (its record).
    RestoreStage stage = RestoreStage::confirmed;
    std::function<void(const RestoreProgress&)> progressed;

    std::vector<RestoredChannelEntry> restored_text_channels;
    std::vector<RestoredChannelEntry> restored_voice_channels;

    // One item that could not be restored: counted, named in the answer, and told.
    void failed(std::string what) {
        ++errors;
        tally.failures.push_back(std::move(what));
        tell();
    }
    // What it made so far, what it could not, and the stage it has reached.
    RestoreProgress progress() const { return RestoreProgress{stage, tally}; }
    // Tells its record where it is (in the same turn of the loop as the item it made).
    void tell() const {
        if (progressed) progressed(progress());
    }
};

// The answer of a run that went through every phase, from the backup file `file_name`. With
// nothing failed it is the summary of what was made; else it says what came back and names what
// did not, and is incomplete or, when nothing at all was made, failed.
RestoreOutcome restore_answer(const RestoreRun& run, const std::string& file_name);
// What a run that stopped on an error had made by then, to follow "Restoration failed: <why>".
std::string made_before_failure(const RestoreRun& run);
// A restoration a stop cut that could not go on after the start.
struct CutRestoration {
    std::string why;            // why it could not go on
    std::string backup_moment;  // when the backup it confirmed was taken, as Discord shows a moment
    RestorationTally made;      // what it made before the stop, and could not make
    // What the backup holds that the guild lacks now ("text channel r-5"); none when the backup
    // cannot be read.
    std::optional<std::vector<std::string>> missing;
};
// What its message and the guild's owner are told of it.
std::string cut_answer(const CutRestoration& cut);
// One item the backup holds (a role, a category, a text, voice or forum channel) that the guild
// lacks now, by id or as the record of what was made holds it.
struct MissingItem {
    Snowflake backed_up_id = 0;
    MadeKind kind = MadeKind::text_channel;
    std::string name;
    // "role gamma", "text channel r-5": as an answer names it.
    std::string described() const;
};
std::vector<MissingItem> missing_from(const host::Guild& guild, const host::json& backup, const MadeRecord& made);

// The guild's category standing for the backed-up one: itself, or the one made again in its place
// as the record of what was made holds it now; null when neither is there.
host::CategoryPtr standing_category(const RestoreRun& run, Snowflake backed_up_id);
// The roles made again in place of backed-up ones that the guild has now, by backed-up id: what
// the overwrites naming a backed-up role go to.
RoleReplacements standing_roles(const RestoreRun& run);
// The overwrites a backed-up category or channel is made with, from its record: those naming a
// backed-up role go to the role standing for it now (itself, or the one made again in its place
// by this run or a recovery); those whose target is gone are left out.
host::Overwrites standing_overwrites(const RestoreRun& run, const host::json& record);
// The category a restored channel belongs in: the backed-up one, or the one made again in its
// place, else the first of the backed-up name, else none. Warns through `log` (when given) of a
// category found neither way; `kind` is "", "voice " or "forum " for those warnings.
host::CategoryPtr backed_up_category(const Logger* log, const RestoreRun& run, const host::json& record,
                                     const std::string& name, const char* kind);

// One thing the guild has of a kind a backup list holds (a role, a text channel, an emoji, ...).
struct LiveItem {
    Snowflake id = 0;
    std::string name;
};
template <class Ptr>
std::vector<LiveItem> live_items(const std::vector<Ptr>& items) {
    std::vector<LiveItem> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(LiveItem{item->id, item->name});
    return out;
}
// For each record of one backup list, the id of the guild's item that stands for it, or none when
// the guild lacks it: the item with the record's id, else the one a recovery or an earlier
// restoration made for it (`made`, by backed-up id), while the guild still has it. A name proves
// nothing: an item someone else gave a backed-up name is not taken for the backed-up one.
std::vector<std::optional<Snowflake>> match_backup_records(const std::vector<const host::json*>& records,
                                                           const std::vector<LiveItem>& items, const MadeRecord& made);
// The same for one backed-up item, looked up as it is about to be made: among `items` (the guild's
// items of its kind, as they are now) by id, or as the record of what was made again holds it now.
template <class Ptr>
std::optional<Snowflake> standing_among(const RestoreRun& run, const std::vector<Ptr>& items, Snowflake backed_up_id) {
    return run.made->standing(backed_up_id, [&items](Snowflake id) {
        return std::any_of(items.begin(), items.end(), [id](const Ptr& item) { return item->id == id; });
    });
}

// Throws BackupFormatError, naming the list, the entry and the key, when the document lacks what a
// restoration cannot go on without: a list the backup writer always writes ("roles",
// "categories", "text_channels", "voice_channels"), a list that is not a list of records, or an
// entry's id, name or (where entries are ordered by it) position. A damaged backup is refused so
// before anything is made, rather than stopping half-way.
void check_backup_document(const host::json& backup);
// Throws BackupFormatError ("it has no \"nsfw\"") when an entry of the list lacks, or holds of
// another type, what making it reads: that entry alone is not restored. An overwrite entry may
// lack "allow" and "deny": it is judged when its channel is made (left out when its target is gone).
void check_backup_entry(std::string_view list, const host::json& record);
// The same for the backup's icon record (neither address nor bytes, or either not text).
void check_backup_icon(const host::json& icon);

}  // namespace dovaraze
