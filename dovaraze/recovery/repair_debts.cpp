#include "dovaraze/recovery/repair_debts.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup/backup_reader.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

namespace dovaraze {

using host::json;

namespace {

// How often what is noted prunes what aged out, at most.
constexpr double kPruneEverySeconds = 60;

struct ChannelList {
    const char* list;
    LostKind kind;
};
constexpr ChannelList kRemadeChannels[] = {
    {"text_channels", LostKind::text_channel},
    {"voice_channels", LostKind::voice_channel},
    {"categories", LostKind::category},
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

// The loss of the backed-up item `backed_up_id` as `backup` holds it: its kind, its record and
// what goes with it; none when the backup holds no role (or, for a channel, no channel of a kind
// a recovery makes again) of that id. Reads the document alone: it may run off the loop.
std::optional<Loss> form_of(const json& backup, Snowflake backed_up_id, bool role) {
    Loss loss;
    loss.backed_up_id = backed_up_id;
    if (role) {
        const json* record = find_backup_record(backup, "roles", backed_up_id);
        if (!record) return std::nullopt;
        loss.kind = LostKind::role;
        loss.record = *record;
        loss.places = places_of(backup, backed_up_id);
        return loss;
    }
    for (const ChannelList& list : kRemadeChannels)
        if (const json* record = find_backup_record(backup, list.list, backed_up_id)) {
            loss.kind = list.kind;
            loss.record = *record;
            if (loss.kind == LostKind::category) loss.children = children_of(backup, backed_up_id);
            return loss;
        }
    return std::nullopt;
}

// Whether the backup holds an item of the deletion's kind with that id.
bool holds(const json& backup, Snowflake id, bool role) {
    if (role) return find_backup_record(backup, "roles", id) != nullptr;
    for (const ChannelList& list : kRemadeChannels)
        if (find_backup_record(backup, list.list, id)) return true;
    return false;
}

// What is pinned for a deletion: the backed-up form of the deleted item itself, or of the one it
// was made again for (`traced`).
struct Found {
    std::optional<Loss> loss;
    std::string error;
};

Found find_form(const json& backup, Snowflake deleted_id, std::optional<Snowflake> traced, bool role) {
    Found found;
    try {
        if (holds(backup, deleted_id, role))
            found.loss = form_of(backup, deleted_id, role);
        else if (traced)
            found.loss = form_of(backup, *traced, role);
    } catch (const std::exception& e) {
        found.error = e.what();
    }
    return found;
}

// The form pinned before for what the deletion took (an item made again that was deleted in turn,
// traced back through the record, or the item itself back and deleted again): it stands, whatever
// the backup holds now. None when nothing was pinned for it.
std::optional<Loss> earlier_form(const RepairDebt& owed, Snowflake deleted_id, std::optional<Snowflake> traced) {
    const Loss* known = owed.find(traced.value_or(deleted_id));
    return known ? std::optional<Loss>(*known) : std::nullopt;
}

}  // namespace

struct RepairDebts::Pinning {
    explicit Pinning(host::Clock& clock) : done(clock) {}
    std::set<Snowflake> deleted;  // being pinned
    host::Wakeup done;
};

RepairDebts::RepairDebts(const Context& context, Backup& backup, RepairTurns& turns)
    : context_(context), backup_(backup), turns_(turns), files_(context) {
    for (auto& [guild_id, kept] : files_.load_all()) {
        debts_[guild_id] = std::move(kept.debt);
        ledgers_[guild_id] = std::move(kept.ledger);
        settle(guild_id);
    }
}

std::vector<Snowflake> RepairDebts::guilds() const {
    std::vector<Snowflake> out;
    for (const auto& [guild_id, debt] : debts_) out.push_back(guild_id);
    return out;
}

RepairDebts::~RepairDebts() = default;

std::shared_ptr<RepairDebt> RepairDebts::debt(Snowflake guild_id) {
    std::shared_ptr<RepairDebt>& debt = debts_[guild_id];
    if (!debt) debt = std::make_shared<RepairDebt>(guild_id);
    return debt;
}

std::shared_ptr<RunLedger> RepairDebts::ledger(Snowflake guild_id) {
    std::shared_ptr<RunLedger>& ledger = ledgers_[guild_id];
    if (!ledger) ledger = std::make_shared<RunLedger>();
    return ledger;
}

std::shared_ptr<RepairDebt> RepairDebts::find(Snowflake guild_id) const {
    auto it = debts_.find(guild_id);
    return it == debts_.end() ? nullptr : it->second;
}

std::shared_ptr<RunLedger> RepairDebts::find_ledger(Snowflake guild_id) const {
    auto it = ledgers_.find(guild_id);
    return it == ledgers_.end() ? nullptr : it->second;
}

host::Async<std::shared_ptr<const BackupCopy>> RepairDebts::backup(Snowflake guild_id) {
    return backup_.copies().read(guild_id);
}

MadeRecord& RepairDebts::made_record(const BackupCopy& copy, const host::Guild& guild) {
    return backup_.made_records().record(copy.file, copy.document, guild);
}

void RepairDebts::deleted(const host::Guild& guild, Snowflake deleted_id, bool role) {
    prune_now_and_then();
    start_pin(guild.id, deleted_id, role, 0, context_.clock().time());
}

void RepairDebts::charged(const host::Guild& guild, Snowflake actor, const host::AuditLogEntry& entry) {
    prune_now_and_then();
    const double at = Attribution::entry_time(entry);
    ledger(guild.id)->charged(actor, entry.id, at);
    const bool role = entry.action == host::AuditLogAction::role_delete;
    if ((!role && entry.action != host::AuditLogAction::channel_delete) || !entry.target_id) return;
    const Snowflake deleted_id = *entry.target_id;
    std::shared_ptr<RepairDebt> owed = debt(guild.id);
    owed->charge(deleted_id, actor, at);
    auto pinning = pinning_.find(guild.id);
    const bool being_pinned = pinning != pinning_.end() && pinning->second->deleted.count(deleted_id);
    // The gateway did not show it (its event was lost): pinned now, from the backup as it is.
    if (!owed->taken_by(deleted_id) && !being_pinned) start_pin(guild.id, deleted_id, role, actor, at);
    settle(guild.id);
}

void RepairDebts::start_pin(Snowflake guild_id, Snowflake deleted_id, bool role, Snowflake actor, double lost_at) {
    host::GuildPtr guild = context_.bot.get_guild(guild_id);
    if (!guild) return;
    std::shared_ptr<Pinning>& pinning = pinning_[guild_id];
    if (!pinning) pinning = std::make_shared<Pinning>(context_.clock());
    if (!pinning->deleted.insert(deleted_id).second) return;
    settle(guild_id);
    context_.start(pin(std::move(guild), deleted_id, role, actor, lost_at), "pinning a deleted item");
}

host::Async<void> RepairDebts::pin(host::GuildPtr guild, Snowflake deleted_id, bool role, Snowflake actor,
                                   double lost_at) {
    const Snowflake guild_id = guild->id;
    std::string error;
    try {
        std::shared_ptr<const BackupCopy> copy = co_await backup(guild_id);
        if (copy) {
            std::shared_ptr<RepairDebt> owed = debt(guild_id);
            // What the deleted item was made again for, if it was: the record is read on the loop,
            // where the runs add to it.
            const std::optional<Snowflake> traced = made_record(*copy, *guild).made_in_place_of(deleted_id);
            std::optional<Loss> loss = earlier_form(*owed, deleted_id, traced);
            if (!loss) {
                // Named, not a temporary inside the co_await: GCC 12 destroys such a lambda twice.
                auto search = [copy, deleted_id, traced, role] { return find_form(copy->document, deleted_id, traced, role); };
                Found found = co_await backup_.copies().off_the_loop(std::move(search));
                if (!found.error.empty()) throw BackupFormatError(found.error);
                loss = std::move(found.loss);
            }
            if (loss) keep(*owed, std::move(*loss), deleted_id, actor, lost_at);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        context_.log->warn("DovaRaze: Could not read what the backup of guild {} holds of {}: {}", guild_id,
                           deleted_id, error);
    auto pinning = pinning_.find(guild_id);
    if (pinning != pinning_.end()) {
        std::shared_ptr<Pinning> mine = pinning->second;
        mine->deleted.erase(deleted_id);
        if (mine->deleted.empty()) {
            pinning_.erase(pinning);
            mine->done.notify_all();
        }
    }
    settle(guild_id);
}

void RepairDebts::keep(RepairDebt& owed, Loss loss, Snowflake deleted_id, Snowflake actor, double lost_at) {
    loss.deleted_id = deleted_id;
    loss.actor = actor;
    loss.lost_at = lost_at;
    const std::string described = loss.described();
    if (owed.pin(std::move(loss)))
        context_.log->info("DovaRaze: {} was deleted in guild {}; kept as the backup holds it", described,
                           owed.guild_id());
}

host::Async<void> RepairDebts::pinned(Snowflake guild_id) {
    for (;;) {
        auto pinning = pinning_.find(guild_id);
        if (pinning == pinning_.end()) co_return;
        std::shared_ptr<Pinning> mine = pinning->second;
        co_await mine->done.wait_for(std::chrono::minutes{1});
    }
}

bool RepairDebts::pin_read(RepairDebt& owed, const host::Guild& guild, const BackupCopy& copy, Snowflake actor,
                           const host::AuditLogEntry& entry) {
    if (!entry.target_id) return false;
    const bool role = entry.action == host::AuditLogAction::role_delete;
    if (!role && entry.action != host::AuditLogAction::channel_delete) return false;
    const Snowflake deleted_id = *entry.target_id;
    const double lost_at = Attribution::entry_time(entry);
    if (const Loss* taken = owed.taken_by(deleted_id)) {
        if (taken->actor == 0) owed.charge(deleted_id, actor, lost_at);
        return true;
    }
    const std::optional<Snowflake> traced = made_record(copy, guild).made_in_place_of(deleted_id);
    std::optional<Loss> loss = earlier_form(owed, deleted_id, traced);
    if (!loss) {
        Found found = find_form(copy.document, deleted_id, traced, role);
        if (!found.error.empty()) throw BackupFormatError(found.error);
        loss = std::move(found.loss);
    }
    if (!loss) return false;
    keep(owed, std::move(*loss), deleted_id, actor, lost_at);
    return true;
}

void RepairDebts::settle(Snowflake guild_id) {
    const std::shared_ptr<RepairDebt> owed = find(guild_id);
    bool on_the_way = pinning_.count(guild_id) > 0;
    if (owed) {
        for (Snowflake backed_up_id : owed->take_newly_owed())
            if (const Loss* loss = owed->find(backed_up_id))
                context_.log->info("DovaRaze: {} is owed to guild {} until it is back", loss->described(), guild_id);
        on_the_way = on_the_way || !owed->owed().empty();
    }
    if (!on_the_way)
        on_the_way_.erase(guild_id);
    else if (!on_the_way_.count(guild_id))
        on_the_way_.emplace(guild_id, turns_.expect(guild_id));
    const std::shared_ptr<RunLedger> runs = find_ledger(guild_id);
    files_.save(guild_id, owed ? *owed : RepairDebt(guild_id), runs ? *runs : RunLedger());
}

void RepairDebts::prune_now_and_then() {
    // What nobody was punished for is forgotten as it ages, whether or not a run comes.
    if (context_.clock().monotonic() - pruned_at_ > kPruneEverySeconds) prune();
}

void RepairDebts::prune() {
    const double now = context_.clock().time();
    pruned_at_ = context_.clock().monotonic();
    // A debt a run still works from stays whole until the run is done with it; the runs hold it.
    std::set<Snowflake> guilds;
    for (auto it = debts_.begin(); it != debts_.end();) {
        guilds.insert(it->first);
        const bool empty = it->second.use_count() == 1 && !pinning_.count(it->first) && it->second->prune(now);
        it = empty ? debts_.erase(it) : std::next(it);
    }
    for (auto it = ledgers_.begin(); it != ledgers_.end();) {
        guilds.insert(it->first);
        it = it->second.use_count() == 1 && it->second->prune(now, kDebtMemorySeconds) ? ledgers_.erase(it)
                                                                                        : std::next(it);
    }
    for (Snowflake guild_id : guilds) settle(guild_id);
}

}  // namespace dovaraze
