#include "dovaraze/recovery/repair_debts.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup/backup_document.hpp"
#include "dovaraze/backup/backup_reader.hpp"
#include "dovaraze/core/json_file.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;

namespace {

// How long a backup read for pinning is kept for the next deletion while nothing works from it:
// a nuke's deletions come within seconds of each other.
constexpr double kCopyKeptSeconds = 120;
// How often what is noted prunes what aged out, at most.
constexpr double kPruneEverySeconds = 60;

struct ChannelList {
    const char* list;
    OwedKind kind;
};
constexpr ChannelList kRemadeChannels[] = {
    {"text_channels", OwedKind::text_channel},
    {"voice_channels", OwedKind::voice_channel},
    {"categories", OwedKind::category},
};
constexpr const char* kInCategories[] = {"text_channels", "voice_channels", "forum_channels"};
constexpr const char* kWithOverwrites[] = {"categories", "text_channels", "voice_channels", "forum_channels"};

// The channel permissions the backup gives the role `role_id`, in every channel it holds.
std::vector<RolePlace> places_of(const json& backup, Snowflake role_id) {
    std::vector<RolePlace> places;
    for (const char* list : kWithOverwrites)
        for (const json* record : backup_records(backup, list)) {
            auto overwrites = record->find("overwrites");
            if (overwrites == record->end() || !overwrites->is_array()) continue;
            for (const json& entry : *overwrites)
                if (entry.is_object() && entry.value("type", json()) == "role" && entry.value("id", json()) == role_id &&
                    entry.contains("allow") && entry.contains("deny"))
                    places.push_back(RolePlace{record_id(*record), entry.at("allow").get<std::uint64_t>(),
                                               entry.at("deny").get<std::uint64_t>()});
        }
    return places;
}

// The channels the backup has in the category `category_id`.
std::vector<Snowflake> children_of(const json& backup, Snowflake category_id) {
    std::vector<Snowflake> children;
    for (const char* list : kInCategories)
        for (const json* record : backup_records(backup, list))
            if (backed_up_category_id(*record) == category_id) children.push_back(record_id(*record));
    return children;
}

}  // namespace

RepairDebts::RepairDebts(const Context& context, Backup& backup) : context_(context), backup_(backup) {}

std::shared_ptr<RepairDebt> RepairDebts::of(Snowflake guild_id) {
    std::shared_ptr<RepairDebt>& debt = debts_[guild_id];
    if (!debt) debt = std::make_shared<RepairDebt>(guild_id);
    return debt;
}

std::shared_ptr<RepairDebt> RepairDebts::find(Snowflake guild_id) const {
    auto it = debts_.find(guild_id);
    return it == debts_.end() ? nullptr : it->second;
}

std::shared_ptr<const BackupCopy> RepairDebts::backup(Snowflake guild_id) {
    const fs::path file = backup_file_path(context_.folders.backups, guild_id);
    std::error_code ec;
    if (!fs::exists(file, ec)) return nullptr;
    const auto written = fs::last_write_time(file, ec);
    const std::uintmax_t size = ec ? 0 : fs::file_size(file, ec);
    const double now = context_.clock().monotonic();
    KeptCopy& kept = copies_[guild_id];
    if (!ec && kept.copy && kept.copy->file == file && kept.copy->written == written && kept.copy->size == size) {
        kept.used_at = now;
        return kept.copy;
    }
    auto copy = std::make_shared<BackupCopy>();
    copy->file = file;
    copy->written = written;
    copy->size = size;
    try {
        copy->document = read_json_file(file);
    } catch (...) {
        copies_.erase(guild_id);
        throw;
    }
    kept = KeptCopy{copy, now};
    return copy;
}

MadeRecord& RepairDebts::made_record(const BackupCopy& copy, const host::Guild& guild) {
    return backup_.made_records().record(copy.file, copy.document, guild);
}

void RepairDebts::note(const host::Guild& guild, Snowflake attacker, const host::AuditLogEntry& entry) {
    // What nobody was punished for is forgotten as it ages, whether or not a run comes.
    if (context_.clock().monotonic() - pruned_at_ > kPruneEverySeconds) prune();
    std::shared_ptr<RepairDebt> debt = of(guild.id);
    debt->note_action(attacker, entry.id, Attribution::entry_time(entry));
    if (entry.action != host::AuditLogAction::channel_delete && entry.action != host::AuditLogAction::role_delete)
        return;
    std::shared_ptr<const BackupCopy> copy;
    std::string error;
    try {
        copy = backup(guild.id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        context_.log->warn("DovaRaze: Could not read the backup of guild {} as {} deleted {}: {}", guild.id, attacker,
                           entry.target_id.value_or(0), error);
    if (!copy) return;
    try {
        pin(*debt, guild, *copy, attacker, entry);
    } catch (const std::exception& e) {
        // The run that follows reads the backup again, and ends on what it finds.
        context_.log->error("DovaRaze: Could not read what the backup of guild {} holds of {}: {}", guild.id,
                            entry.target_id.value_or(0), e.what());
    }
}

bool RepairDebts::pin(RepairDebt& debt, const host::Guild& guild, const BackupCopy& copy, Snowflake attacker,
                      const host::AuditLogEntry& entry) {
    if (!entry.target_id) return false;
    const bool role = entry.action == host::AuditLogAction::role_delete;
    if (!role && entry.action != host::AuditLogAction::channel_delete) return false;
    const Snowflake deleted = *entry.target_id;
    if (const OwedItem* known = debt.lost(deleted); known && known->deleted_id == deleted)
        return known->state == OwedItem::State::owed;

    // As itself, or, for an item made again that was deleted in turn, as the one it was made
    // again for, as the record knows it now.
    const std::optional<Snowflake> backed_up = made_record(copy, guild).backed_up_id(deleted);
    if (!backed_up) return false;
    OwedItem loss;
    loss.backed_up_id = *backed_up;
    loss.deleted_id = deleted;
    loss.attacker = attacker;
    loss.lost_at = Attribution::entry_time(entry);
    {
        const json& document = copy.document;
        if (role) {
            const json* record = find_backup_record(document, "roles", *backed_up);
            if (!record) return false;
            loss.kind = OwedKind::role;
            loss.record = *record;
            loss.places = places_of(document, *backed_up);
        } else {
            const json* record = nullptr;
            for (const ChannelList& list : kRemadeChannels)
                if ((record = find_backup_record(document, list.list, *backed_up))) {
                    loss.kind = list.kind;
                    break;
                }
            if (!record) return false;
            loss.record = *record;
            if (loss.kind == OwedKind::category) loss.children = children_of(document, *backed_up);
        }
    }
    if (debt.pin(std::move(loss)))
        context_.log->info("DovaRaze: {} is owed to guild {} until it is back", debt.item(*backed_up)->described(),
                           debt.guild_id());
    return true;
}

void RepairDebts::prune() {
    const double now = context_.clock().time();
    const double monotonic = context_.clock().monotonic();
    pruned_at_ = monotonic;
    // A debt a run still works from stays whole until the run is done with it; the runs hold it.
    for (auto it = debts_.begin(); it != debts_.end();)
        it = it->second.use_count() == 1 && it->second->prune(now) ? debts_.erase(it) : std::next(it);
    std::erase_if(copies_, [monotonic](const auto& kept) {
        return kept.second.copy.use_count() == 1 && monotonic - kept.second.used_at > kCopyKeptSeconds;
    });
}

}  // namespace dovaraze
