#include "dovaraze/recovery/repair_debts.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_reader.hpp"
#include "dovaraze/history/made_record.hpp"
#include "dovaraze/recovery/debt_rows.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"
#include "host/worker_thread.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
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

// The form of the backed-up item `backed_up_id` as `backup` (read at `read_at`) holds it: its kind,
// its record and what goes with it; none when the backup holds no role (or, for a channel, no
// channel of a kind a recovery makes again) of that id. Reads the document alone: it may run off
// the loop.
std::optional<LostForm> form_of(const json& backup, double read_at, Snowflake backed_up_id, bool role) {
    LostForm form;
    form.backed_up_id = backed_up_id;
    form.read_at = read_at;
    if (role) {
        const json* record = find_backup_record(backup, "roles", backed_up_id);
        if (!record) return std::nullopt;
        form.kind = LostKind::role;
        form.record = *record;
        form.places = places_of(backup, backed_up_id);
        return form;
    }
    for (const ChannelList& list : kRemadeChannels)
        if (const json* record = find_backup_record(backup, list.list, backed_up_id)) {
            form.kind = list.kind;
            form.record = *record;
            if (form.kind == LostKind::category) form.children = children_of(backup, backed_up_id);
            return form;
        }
    return std::nullopt;
}

// What is captured for a deletion: the backed-up form of the first of `candidates` (the deleted item
// itself, then each item it was made again in place of, nearest first) the backup holds.
struct Found {
    std::optional<LostForm> form;
    std::string error;
};

Found find_form(const BackupCopy& copy, const std::vector<Snowflake>& candidates, bool role) {
    Found found;
    try {
        for (Snowflake id : candidates)
            if ((found.form = form_of(copy.document, copy.version.read_at, id, role))) break;
    } catch (const std::exception& e) {
        found.error = e.what();
    }
    return found;
}

// The deleted item, then each item it was made again in place of, nearest first.
std::vector<Snowflake> lineage(const MadeRecord& made, Snowflake deleted_id) {
    std::vector<Snowflake> out{deleted_id};
    for (int step = 0; step < MadeRecord::kMostRemakes; ++step) {
        const std::optional<Snowflake> before = made.made_in_place_of(out.back());
        if (!before || std::find(out.begin(), out.end(), *before) != out.end()) break;
        out.push_back(*before);
    }
    return out;
}

// The form the latest loss of the same item was captured with: it stands when no backup from before
// this deletion holds the item (made since, say). None when the item was never lost before.
std::optional<LostForm> earlier_form(const RepairDebt& owed, Snowflake item) {
    const Loss* latest = nullptr;
    for (const auto& [id, loss] : owed.losses())
        if (loss.item == item && (!latest || loss.lost_at > latest->lost_at)) latest = &loss;
    return latest ? std::optional<LostForm>(latest->form) : std::nullopt;
}

}  // namespace

struct RepairDebts::Capturing {
    explicit Capturing(host::Clock& clock) : done(clock) {}
    std::set<Snowflake> deleted;  // being captured
    host::Wakeup done;
};

RepairDebts::RepairDebts(const Context& context, Backup& backup)
    : context_(context), backup_(backup), load_done_(context.clock()) {}

host::Async<void> RepairDebts::adopt(std::map<Snowflake, history_rows::DebtChanges> debts) {
    // The objects are new and the rows the job's own: nothing the loop touches meanwhile.
    auto make = [debts = std::move(debts), log = context_.log] {
        std::vector<std::pair<Snowflake, debt_rows::Kept>> made;
        for (const auto& [guild_id, rows] : debts) made.emplace_back(guild_id, debt_rows::kept_of(rows, log));
        return made;
    };
    std::vector<std::pair<Snowflake, debt_rows::Kept>> made;
    {
        host::WorkerThread thread(&context_.clock());
        made = co_await thread.run(std::move(make));
    }
    std::size_t owed = 0;
    for (auto& [guild_id, kept] : made) {
        owed += kept.debt->losses().empty() ? 0 : 1;
        debts_[guild_id] = std::move(kept.debt);
        ledgers_[guild_id] = std::move(kept.ledger);
    }
    if (owed > 0) context_.log->info("DovaRaze: What {} guilds are owed is read from the history", owed);
    loaded_ = true;
    load_done_.notify_all();
}

host::Async<void> RepairDebts::loaded() {
    const std::weak_ptr<bool> alive = alive_;
    while (!loaded_) {
        co_await load_done_.wait_for(std::chrono::seconds{10});
        if (alive.expired()) co_return;
    }
}

host::Async<std::vector<Snowflake>> RepairDebts::guilds() {
    co_await loaded();
    std::vector<Snowflake> out;
    for (const auto& [guild_id, debt] : debts_) out.push_back(guild_id);
    co_return out;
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

host::Async<RepairDebts::Chosen> RepairDebts::backup_before(Snowflake guild_id, std::optional<double> moment,
                                                            Snowflake attacker) {
    const std::vector<BackupVersions::Candidate> candidates = backup_.versions().candidates(guild_id, moment, attacker);
    Chosen chosen;
    if (candidates.empty()) co_return chosen;
    std::exception_ptr first_error;
    for (const BackupVersions::Candidate& candidate : candidates) {
        const BackupVersion& version = candidate.version;
        std::string error;
        try {
            chosen.copy = co_await backup_.copies().read(version);
            chosen.after_attack_began = candidate.after_attack_began;
            if (candidate.after_attack_began)
                context_.log->warn("DovaRaze: No backup of guild {} was taken before the attack by {} began; the "
                                   "recovery works from the earliest one taken since, read at {}",
                                   guild_id, attacker, host::format_iso8601(host::time_point_at(version.read_at)));
            co_return chosen;
        } catch (const std::exception& e) {
            if (!first_error) first_error = std::current_exception();
            error = e.what();
        }
        // A damaged version: the next one that reads serves, and the loss's own form where none does.
        chosen.unreadable.push_back(version.read_at);
        context_.log->error("DovaRaze: The backup of guild {} read at {} cannot be read ({}); the next one is tried",
                            guild_id, host::format_iso8601(host::time_point_at(version.read_at)), error);
    }
    chosen.copy = forms_copy(guild_id);
    if (!chosen.copy) std::rethrow_exception(first_error);
    chosen.from_forms = true;
    context_.log->warn("DovaRaze: No backup of guild {} can be read; the recovery works from what was pinned of each "
                       "loss as it was deleted",
                       guild_id);
    co_return chosen;
}

std::shared_ptr<const BackupCopy> RepairDebts::forms_copy(Snowflake guild_id) const {
    const std::shared_ptr<RepairDebt> owed = find(guild_id);
    if (!owed) return nullptr;
    auto copy = std::make_shared<BackupCopy>();
    copy->document = json{{"guild_id", guild_id}};
    std::set<Snowflake> taken;
    for (const auto& [deleted_id, loss] : owed->losses()) {
        if (!loss.open() || !taken.insert(loss.backed_up_id()).second) continue;
        const char* list = loss.is_role() ? "roles" : "text_channels";
        for (const ChannelList& channels : kRemadeChannels)
            if (channels.kind == loss.kind()) list = channels.list;
        copy->document[list].push_back(loss.record());
        // Read when the newest of them was: every loss is captured from it or from before it.
        copy->version.read_at = std::max(copy->version.read_at, loss.form.read_at);
    }
    if (taken.empty()) return nullptr;
    return copy;
}

double RepairDebts::attack_began(Snowflake guild_id, Snowflake attacker, double also) const {
    double began = also;
    if (const std::shared_ptr<RepairDebt> owed = find(guild_id))
        if (const std::optional<double> lost = owed->earliest_unrepaired(attacker)) began = std::min(began, *lost);
    if (const std::shared_ptr<RunLedger> runs = find_ledger(guild_id))
        if (const std::optional<double> action = runs->earliest_uncovered(attacker)) began = std::min(began, *action);
    return began;
}

MadeRecord& RepairDebts::made_record(const host::Guild& guild) { return backup_.history().made(guild.id); }

void RepairDebts::deleted(const host::Guild& guild, Snowflake deleted_id, bool role) {
    prune_now_and_then();
    start_capture(guild.id, deleted_id, role, 0, context_.clock().time());
}

void RepairDebts::charged(const host::Guild& guild, Snowflake actor, const host::AuditLogEntry& entry) {
    prune_now_and_then();
    const double at = Attribution::entry_time(entry);
    ledger(guild.id)->charged(actor, entry.id, at);
    const bool role = entry.action == host::AuditLogAction::role_delete;
    if ((!role && entry.action != host::AuditLogAction::channel_delete) || !entry.target_id) return;
    // Deleted longer ago than a repair reaches (read back after a long stop): its run names it.
    if (context_.clock().time() - at >= kDebtMemorySeconds) return;
    const Snowflake deleted_id = *entry.target_id;
    std::shared_ptr<RepairDebt> owed = debt(guild.id);
    owed->charge(deleted_id, actor, at);
    auto capturing = capturing_.find(guild.id);
    const bool being_captured = capturing != capturing_.end() && capturing->second->deleted.count(deleted_id);
    // The gateway did not show it (its event was lost): captured now, from before it was lost.
    if (!owed->find(deleted_id) && !being_captured) start_capture(guild.id, deleted_id, role, actor, at);
    changed(guild.id);
}

void RepairDebts::start_capture(Snowflake guild_id, Snowflake deleted_id, bool role, Snowflake actor, double lost_at) {
    host::GuildPtr guild = context_.bot.get_guild(guild_id);
    if (!guild) return;
    std::shared_ptr<Capturing>& capturing = capturing_[guild_id];
    if (!capturing) capturing = std::make_shared<Capturing>(context_.clock());
    if (!capturing->deleted.insert(deleted_id).second) return;
    std::erase_if(captures_, [](const host::TaskHandle& task) { return task.done(); });
    captures_.push_back(
        context_.spawn(capture(std::move(guild), deleted_id, role, actor, lost_at), "pinning a deleted item"));
}

host::Async<void> RepairDebts::stop() { co_await host::end_all(std::exchange(captures_, {})); }

void RepairDebts::close_standing(const host::Guild& guild, const MadeRecord& made) {
    const std::shared_ptr<RepairDebt> owed = find(guild.id);
    if (!owed) return;
    bool closed = false;
    for (const Loss* loss : owed->owed()) {
        auto live = [&guild, role = loss->is_role()](Snowflake id) {
            return role ? guild.get_role(id) != nullptr : guild.get_channel(id) != nullptr;
        };
        std::optional<Snowflake> standing;
        if (live(loss->deleted_id))
            standing = loss->deleted_id;
        else
            standing = made.standing(loss->backed_up_id(), live);
        if (!standing) continue;
        context_.log->info("DovaRaze: {} stands again in guild {} as {}; nobody owes it any more", loss->described(),
                           guild.id, *standing);
        owed->made(loss->deleted_id, *standing);
        closed = true;
    }
    if (closed) changed(guild.id);
}

host::Async<std::shared_ptr<const BackupCopy>> RepairDebts::readable(Snowflake guild_id, BackupVersion version) {
    std::string error;
    try {
        co_return co_await backup_.copies().read(version);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A damaged version: the next one that holds the item serves.
    context_.log->error("DovaRaze: The backup of guild {} read at {} cannot be read ({}); the next one is tried",
                        guild_id, host::format_iso8601(host::time_point_at(version.read_at)), error);
    co_return nullptr;
}

host::Async<RepairDebts::Form> RepairDebts::form_before(const host::Guild& guild, Snowflake deleted_id, bool role,
                                                        double lost_at, std::shared_ptr<const BackupCopy> first) {
    Form out;
    const BackupVersions::Choice choice = backup_.versions().describing(guild.id, lost_at);
    std::vector<BackupVersion> others;
    if (choice.version && (!first || first->version.id != choice.version->id))
        others.push_back(*choice.version);
    // Read during another attack or repair: what it holds of an item no backup from before them
    // holds (made since the last of those) is still the best there is.
    if (choice.passed_over) others.push_back(*choice.passed_over);
    // One that cannot be read (damaged in the history) gives way to the next older one.
    for (const BackupVersions::Candidate& candidate : backup_.versions().candidates(guild.id, lost_at))
        if (std::none_of(others.begin(), others.end(),
                         [&](const BackupVersion& version) { return version.id == candidate.version.id; }) &&
            (!first || first->version.id != candidate.version.id))
            others.push_back(candidate.version);
    std::shared_ptr<const BackupCopy> copy = std::move(first);
    std::size_t next = 0;
    for (;;) {
        if (!copy) {
            if (next >= others.size()) co_return out;
            const BackupVersion& version = others[next++];
            copy = co_await readable(guild.id, version);
            if (!copy) continue;
        }
        // What the deleted item was made again for, if it was: the record is read on the loop,
        // where the runs add to it.
        const std::vector<Snowflake> candidates = lineage(made_record(guild), deleted_id);
        out.item = candidates.back();
        auto search = [copy, candidates, role] { return find_form(*copy, candidates, role); };
        Found found = co_await backup_.copies().off_the_loop(std::move(search));
        if (!found.error.empty()) throw BackupFormatError(found.error);
        if (found.form) {
            out.form = std::move(found.form);
            co_return out;
        }
        copy.reset();
    }
}

host::Async<void> RepairDebts::capture(host::GuildPtr guild, Snowflake deleted_id, bool role, Snowflake actor,
                                       double lost_at) {
    const Snowflake guild_id = guild->id;
    std::string error;
    try {
        Form found = co_await form_before(*guild, deleted_id, role, lost_at, nullptr);
        // Held by a snapshot read before the deletion and written only after it: its form is there.
        if (!found.form && co_await backup_.snapshot_written(guild_id, lost_at))
            found = co_await form_before(*guild, deleted_id, role, lost_at, nullptr);
        std::shared_ptr<RepairDebt> owed = debt(guild_id);
        if (!found.form && found.item != 0) found.form = earlier_form(*owed, found.item);
        if (found.form) keep(*owed, std::move(*found.form), deleted_id, found.item, actor, lost_at);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        context_.log->warn("DovaRaze: Could not read what the backup of guild {} holds of {}: {}", guild_id,
                           deleted_id, error);
    auto capturing = capturing_.find(guild_id);
    if (capturing != capturing_.end()) {
        std::shared_ptr<Capturing> mine = capturing->second;
        mine->deleted.erase(deleted_id);
        if (mine->deleted.empty()) capturing_.erase(capturing);
        mine->done.notify_all();
    }
    changed(guild_id);
}

void RepairDebts::keep(RepairDebt& owed, LostForm form, Snowflake deleted_id, Snowflake item, Snowflake actor,
                       double lost_at) {
    Loss loss;
    loss.deleted_id = deleted_id;
    loss.item = item;
    loss.actor = actor;
    loss.lost_at = lost_at;
    loss.form = std::move(form);
    const std::string described = loss.described();
    if (owed.add(std::move(loss)))
        context_.log->info("DovaRaze: {} was deleted in guild {}; kept as the backup holds it", described,
                           owed.guild_id());
}

host::Async<void> RepairDebts::captured(Snowflake guild_id, std::set<Snowflake> deleted) {
    for (;;) {
        auto capturing = capturing_.find(guild_id);
        if (capturing == capturing_.end()) co_return;
        std::shared_ptr<Capturing> mine = capturing->second;
        const bool waiting = std::any_of(deleted.begin(), deleted.end(),
                                         [&mine](Snowflake id) { return mine->deleted.count(id) > 0; });
        if (!waiting) co_return;
        co_await mine->done.wait_for(std::chrono::minutes{1});
    }
}

host::Async<void> RepairDebts::all_captured(Snowflake guild_id) {
    for (;;) {
        auto capturing = capturing_.find(guild_id);
        if (capturing == capturing_.end()) co_return;
        std::shared_ptr<Capturing> mine = capturing->second;
        co_await mine->done.wait_for(std::chrono::minutes{1});
    }
}

host::Async<bool> RepairDebts::capture_entry(RepairDebt& owed, const host::Guild& guild,
                                             std::shared_ptr<const BackupCopy> copy, Snowflake actor,
                                             const host::AuditLogEntry& entry) {
    if (!entry.target_id) co_return false;
    const bool role = entry.action == host::AuditLogAction::role_delete;
    if (!role && entry.action != host::AuditLogAction::channel_delete) co_return false;
    const Snowflake deleted_id = *entry.target_id;
    const double lost_at = Attribution::entry_time(entry);
    if (const Loss* taken = owed.find(deleted_id)) {
        if (taken->actor == 0) owed.charge(deleted_id, actor, lost_at);
        co_return true;
    }
    Form found = co_await form_before(guild, deleted_id, role, lost_at, std::move(copy));
    // Captured meanwhile, by the gateway's capture.
    if (owed.find(deleted_id)) co_return true;
    if (!found.form && found.item != 0) found.form = earlier_form(owed, found.item);
    if (!found.form) co_return false;
    keep(owed, std::move(*found.form), deleted_id, found.item, actor, lost_at);
    co_return true;
}

host::Async<void> RepairDebts::reform(Snowflake guild_id, Snowflake actor, std::shared_ptr<const BackupCopy> copy,
                                      const MadeRecord& made) {
    std::shared_ptr<RepairDebt> owed = find(guild_id);
    if (!owed || !copy) co_return;
    struct Ask {
        Snowflake deleted_id;
        std::vector<Snowflake> candidates;
        bool role;
    };
    std::vector<Ask> asks;
    for (Snowflake deleted_id : owed->open_of(actor)) {
        const Loss& loss = *owed->find(deleted_id);
        // Captured from this backup, or from an earlier one: it describes the guild before the attack.
        if (loss.form.read_at != 0 && loss.form.read_at <= copy->version.read_at)
            continue;
        asks.push_back(Ask{deleted_id, lineage(made, deleted_id), loss.is_role()});
    }
    if (asks.empty()) co_return;
    auto search = [copy, asks] {
        std::vector<Found> out;
        for (const Ask& ask : asks) out.push_back(find_form(*copy, ask.candidates, ask.role));
        return out;
    };
    const std::vector<Found> found = co_await backup_.copies().off_the_loop(std::move(search));
    for (std::size_t i = 0; i < asks.size(); ++i) {
        const Loss* loss = owed->find(asks[i].deleted_id);
        if (!loss || !loss->open() || !found[i].form) continue;
        context_.log->info("DovaRaze: {} in guild {} is made again as the backup from before the attack holds it",
                           loss->described(), guild_id);
        owed->reform(asks[i].deleted_id, *found[i].form);
    }
    changed(guild_id);
}

void RepairDebts::changed(Snowflake guild_id) {
    const std::shared_ptr<RepairDebt> owed = find(guild_id);
    if (owed)
        for (Snowflake deleted_id : owed->take_newly_owed())
            if (const Loss* loss = owed->find(deleted_id))
                context_.log->info("DovaRaze: {} is owed to guild {} until it is back", loss->described(), guild_id);
    const std::shared_ptr<RunLedger> runs = find_ledger(guild_id);
    backup_.history().note_debt(debt_rows::taken(guild_id, owed.get(), runs.get()));
    // An attack no repair follows is over once what it took stands again (made, found, or given
    // up). What was only forgotten as it aged is still missing: the owner's restore ends those.
    for (Snowflake attacker : backup_.versions().unrepaired(guild_id)) {
        bool open = false, closed = false;
        if (owed)
            for (const auto& [deleted_id, loss] : owed->losses())
                if (loss.actor == attacker) (loss.open() ? open : closed) = true;
        if (closed && !open) backup_.versions().attack_over(guild_id, attacker);
    }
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
        const bool empty = it->second.use_count() == 1 && !capturing_.count(it->first) && it->second->prune(now);
        it = empty ? debts_.erase(it) : std::next(it);
    }
    for (auto it = ledgers_.begin(); it != ledgers_.end();) {
        guilds.insert(it->first);
        it = it->second.use_count() == 1 && it->second->prune(now, kDebtMemorySeconds) ? ledgers_.erase(it)
                                                                                        : std::next(it);
    }
    for (Snowflake guild_id : guilds) changed(guild_id);
}

}  // namespace dovaraze
