#include "dovaraze/recovery/repair_debt.hpp"

#include "dovaraze/backup/backup_reader.hpp"

#include <algorithm>

namespace dovaraze {

using host::json;

std::string OwedItem::name() const {
    auto it = record.find("name");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::to_string(backed_up_id);
}

std::optional<Snowflake> OwedItem::category() const {
    if (kind == OwedKind::category || kind == OwedKind::role) return std::nullopt;
    return backed_up_category_id(record);
}

std::string OwedItem::described() const {
    switch (kind) {
        case OwedKind::category: return "category " + name();
        case OwedKind::text_channel: return "text channel " + name();
        case OwedKind::voice_channel: return "voice channel " + name();
        case OwedKind::role: return "role " + name();
    }
    return name();
}

OwedItem* RepairDebt::item(Snowflake backed_up_id) {
    auto it = items_.find(backed_up_id);
    return it == items_.end() ? nullptr : &it->second;
}

const OwedItem* RepairDebt::item(Snowflake backed_up_id) const {
    auto it = items_.find(backed_up_id);
    return it == items_.end() ? nullptr : &it->second;
}

OwedItem* RepairDebt::lost(Snowflake deleted_id) {
    auto it = by_deleted_.find(deleted_id);
    return it == by_deleted_.end() ? nullptr : item(it->second);
}

bool RepairDebt::pin(OwedItem loss) {
    Attacker& who = attackers_[loss.attacker];
    who.last_seen = std::max(who.last_seen, loss.lost_at);
    by_deleted_[loss.deleted_id] = loss.backed_up_id;
    OwedItem* known = item(loss.backed_up_id);
    if (!known) {
        items_.emplace(loss.backed_up_id, std::move(loss));
        return true;
    }
    // Still owed: the form it was pinned with stands, whoever deletes what stands in for it.
    if (known->state == OwedItem::State::owed) return false;
    // Back, and deleted again (what was made in its place, or the item itself): owed anew to
    // whoever deleted it now, in the form it was first pinned with.
    if (known->state == OwedItem::State::made && known->made_id != loss.deleted_id &&
        known->backed_up_id != loss.deleted_id)
        return false;
    known->state = OwedItem::State::owed;
    known->deleted_id = loss.deleted_id;
    known->attacker = loss.attacker;
    known->lost_at = loss.lost_at;
    known->made_id = 0;
    known->waits_for.reset();
    known->reason.clear();
    return true;
}

std::vector<Snowflake> RepairDebt::owed_by(Snowflake attacker) const {
    std::vector<const OwedItem*> owed;
    for (const auto& [id, item] : items_)
        if (item.state == OwedItem::State::owed && item.attacker == attacker) owed.push_back(&item);
    auto rank = [](const OwedItem* item) {
        return item->kind == OwedKind::category ? 0 : item->is_role() ? 2 : 1;
    };
    // In backed-up id order within a kind: the order the guild made them in first.
    std::stable_sort(owed.begin(), owed.end(), [&](const OwedItem* a, const OwedItem* b) { return rank(a) < rank(b); });
    std::vector<Snowflake> out;
    for (const OwedItem* item : owed) out.push_back(item->backed_up_id);
    return out;
}

std::vector<Snowflake> RepairDebt::owed_in(Snowflake category_id) const {
    std::vector<Snowflake> out;
    for (const auto& [id, item] : items_)
        if (item.state == OwedItem::State::owed && (item.category() == category_id || item.waits_for == category_id))
            out.push_back(id);
    return out;
}

void RepairDebt::note_action(Snowflake attacker, Snowflake entry_id, double at) {
    Attacker& who = attackers_[attacker];
    who.last_seen = std::max(who.last_seen, at);
    if (!who.taken_up.count(entry_id)) who.uncovered.emplace(entry_id, at);
}

void RepairDebt::take_up(Snowflake attacker, Snowflake entry_id, double at) {
    Attacker& who = attackers_[attacker];
    who.last_seen = std::max(who.last_seen, at);
    who.uncovered.erase(entry_id);
    who.taken_up.emplace(entry_id, at);
}

void RepairDebt::cover(Snowflake attacker, double until) {
    Attacker& who = attackers_[attacker];
    who.covered_until = std::max(who.covered_until, until);
    who.last_seen = std::max(who.last_seen, until);
    std::erase_if(who.uncovered, [until](const auto& action) { return action.second <= until; });
}

bool RepairDebt::covered(Snowflake attacker, Snowflake entry_id, double at) const {
    auto it = attackers_.find(attacker);
    if (it == attackers_.end()) return false;
    return it->second.taken_up.count(entry_id) > 0 || at <= it->second.covered_until;
}

bool RepairDebt::has_uncovered(Snowflake attacker) const {
    auto it = attackers_.find(attacker);
    return it != attackers_.end() && !it->second.uncovered.empty();
}

std::optional<double> RepairDebt::earliest_unrepaired(Snowflake attacker) const {
    std::optional<double> earliest;
    auto take = [&earliest](double at) { earliest = earliest ? std::min(*earliest, at) : at; };
    if (auto it = attackers_.find(attacker); it != attackers_.end())
        for (const auto& [entry_id, at] : it->second.uncovered) take(at);
    for (const auto& [id, item] : items_)
        if (item.state == OwedItem::State::owed && item.attacker == attacker) take(item.lost_at);
    return earliest;
}

bool RepairDebt::prune(double now) {
    const double before = now - kDebtMemorySeconds;
    std::erase_if(items_, [before](const auto& pinned) { return pinned.second.lost_at < before; });
    std::erase_if(by_deleted_, [this](const auto& lost) { return !items_.count(lost.second); });
    for (auto it = attackers_.begin(); it != attackers_.end();) {
        Attacker& who = it->second;
        std::erase_if(who.uncovered, [before](const auto& action) { return action.second < before; });
        std::erase_if(who.taken_up, [before](const auto& action) { return action.second < before; });
        it = who.last_seen < before && who.uncovered.empty() && who.taken_up.empty() ? attackers_.erase(it)
                                                                                      : std::next(it);
    }
    return items_.empty() && attackers_.empty();
}

}  // namespace dovaraze
