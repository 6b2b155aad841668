#include "dovaraze/recovery/repair_debt.hpp"

#include "dovaraze/backup/backup_reader.hpp"

#include <algorithm>

namespace dovaraze {

using host::json;

std::string Loss::name() const {
    auto it = record.find("name");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::to_string(backed_up_id);
}

std::optional<Snowflake> Loss::category() const {
    if (kind == LostKind::category || kind == LostKind::role) return std::nullopt;
    return backed_up_category_id(record);
}

std::string Loss::described() const {
    switch (kind) {
        case LostKind::category: return "category " + name();
        case LostKind::text_channel: return "text channel " + name();
        case LostKind::voice_channel: return "voice channel " + name();
        case LostKind::role: return "role " + name();
    }
    return name();
}

Loss* RepairDebt::find(Snowflake backed_up_id) {
    auto it = losses_.find(backed_up_id);
    return it == losses_.end() ? nullptr : &it->second;
}

const Loss* RepairDebt::find(Snowflake backed_up_id) const {
    auto it = losses_.find(backed_up_id);
    return it == losses_.end() ? nullptr : &it->second;
}

Loss* RepairDebt::taken_by(Snowflake deleted_id) {
    auto it = by_deleted_.find(deleted_id);
    Loss* loss = it == by_deleted_.end() ? nullptr : find(it->second);
    const bool taken = loss && loss->deleted_id == deleted_id &&
                       !(loss->state == Loss::State::made && loss->made_id == deleted_id);
    return taken ? loss : nullptr;
}

void RepairDebt::owe_if_punished(Loss& loss) {
    if (loss.state != Loss::State::pinned || loss.actor == 0 || !punished_.count(loss.actor)) return;
    loss.state = Loss::State::owed;
    newly_owed_.push_back(loss.backed_up_id);
}

bool RepairDebt::pin(Loss loss) {
    if (auto early = charged_early_.find(loss.deleted_id); early != charged_early_.end()) {
        if (loss.actor == 0) loss.actor = early->second.first;
        charged_early_.erase(early);
    }
    by_deleted_[loss.deleted_id] = loss.backed_up_id;
    Loss* known = find(loss.backed_up_id);
    if (!known) {
        Loss& kept = losses_.emplace(loss.backed_up_id, std::move(loss)).first->second;
        owe_if_punished(kept);
        return true;
    }
    // Not back yet: the form it was pinned with stands, whoever deletes what stands in for it.
    if (known->state == Loss::State::pinned || known->state == Loss::State::owed) return false;
    // Back, and deleted again (what was made in its place, or the item itself): lost anew to
    // whoever deleted it now, in the form it was first pinned with.
    if (known->state == Loss::State::made && known->made_id != loss.deleted_id &&
        known->backed_up_id != loss.deleted_id)
        return false;
    known->state = Loss::State::pinned;
    known->deleted_id = loss.deleted_id;
    known->actor = loss.actor;
    known->lost_at = loss.lost_at;
    known->made_id = 0;
    known->waits_for.reset();
    known->reason.clear();
    owe_if_punished(*known);
    return true;
}

void RepairDebt::put_back(Loss loss) {
    by_deleted_[loss.deleted_id] = loss.backed_up_id;
    losses_.insert_or_assign(loss.backed_up_id, std::move(loss));
}

void RepairDebt::charge(Snowflake deleted_id, Snowflake actor, double at) {
    Loss* loss = taken_by(deleted_id);
    if (!loss) {
        charged_early_[deleted_id] = {actor, at};
        return;
    }
    if (loss->state != Loss::State::pinned) return;
    loss->actor = actor;
    owe_if_punished(*loss);
}

void RepairDebt::owe(Snowflake actor, Punished how) {
    punished_.insert_or_assign(actor, how);
    for (auto& [id, loss] : losses_)
        if (loss.actor == actor) owe_if_punished(loss);
}

const Punished* RepairDebt::punished(Snowflake actor) const {
    auto it = punished_.find(actor);
    return it == punished_.end() ? nullptr : &it->second;
}

std::vector<Snowflake> RepairDebt::owed_by(Snowflake actor) const {
    std::vector<const Loss*> owed;
    for (const auto& [id, loss] : losses_)
        if (loss.owed() && loss.actor == actor) owed.push_back(&loss);
    auto rank = [](const Loss* loss) { return loss->kind == LostKind::category ? 0 : loss->is_role() ? 2 : 1; };
    std::stable_sort(owed.begin(), owed.end(), [&](const Loss* a, const Loss* b) { return rank(a) < rank(b); });
    std::vector<Snowflake> out;
    for (const Loss* loss : owed) out.push_back(loss->backed_up_id);
    return out;
}

std::vector<Snowflake> RepairDebt::owed_in(Snowflake category_id) const {
    std::vector<Snowflake> out;
    for (const auto& [id, loss] : losses_)
        if (loss.owed() && (loss.category() == category_id || loss.waits_for == category_id)) out.push_back(id);
    return out;
}

std::vector<const Loss*> RepairDebt::owed() const {
    std::vector<const Loss*> out;
    for (const auto& [id, loss] : losses_)
        if (loss.owed()) out.push_back(&loss);
    return out;
}

std::optional<double> RepairDebt::earliest_unrepaired(Snowflake actor) const {
    std::optional<double> earliest;
    for (const auto& [id, loss] : losses_)
        if ((loss.owed() || loss.state == Loss::State::pinned) && loss.actor == actor) earliest = earliest ? std::min(*earliest, loss.lost_at) : loss.lost_at;
    return earliest;
}

bool RepairDebt::prune(double now) {
    const double before = now - kDebtMemorySeconds;
    std::erase_if(losses_, [before](const auto& kept) { return kept.second.lost_at < before; });
    std::erase_if(by_deleted_, [this](const auto& lost) { return !losses_.count(lost.second); });
    std::erase_if(punished_, [&](const auto& actor) {
        return actor.second.caught_at < before &&
               std::none_of(losses_.begin(), losses_.end(),
                            [&](const auto& kept) { return kept.second.actor == actor.first; });
    });
    std::erase_if(charged_early_, [before](const auto& early) { return early.second.second < before; });
    return losses_.empty() && punished_.empty() && charged_early_.empty();
}

}  // namespace dovaraze
