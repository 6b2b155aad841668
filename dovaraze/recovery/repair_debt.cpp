/*
 * Moves each loss from unclaimed to owed, and from there to made or impossible. Adding a loss,
 * charging an actor and punishing an actor can come in any order, since all three end in the same
 * check that turns an unclaimed loss into an owed one. `losses_` holds the losses themselves,
 * while `open_` and `open_items_` point into it at those not back yet, so a change that closes a
 * loss or replaces its form must take it out of both indexes first. Changes made by the runs are
 * noted by id for whoever saves the debt.
 */
#include "dovaraze/recovery/repair_debt.hpp"

#include "dovaraze/backup_format/backup_reader.hpp"

#include <algorithm>

namespace dovaraze {

using host::json;

namespace {

struct KindName {
    LostKind kind;
    const char* name;
};
// Read in both directions, to write a kind into the history and to read it back, so changing a
// name here would leave rows already written under the old one unrecognized.
constexpr KindName kKinds[] = {{LostKind::category, "category"},
                               {LostKind::text_channel, "text_channel"},
                               {LostKind::voice_channel, "voice_channel"},
                               {LostKind::role, "role"}};

struct StateName {
    Loss::State state;
    const char* name;
};
// The rows of the history have named an unclaimed loss "pinned" from the first.
constexpr StateName kStates[] = {{Loss::State::unclaimed, "pinned"},
                                 {Loss::State::owed, "owed"},
                                 {Loss::State::made, "made"},
                                 {Loss::State::impossible, "impossible"}};

}  // namespace

const char* kind_name(LostKind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    return "";
}

// An unknown name gives no value rather than a default kind, so the caller can tell a row it can't
// read.
std::optional<LostKind> kind_named(std::string_view name) {
    for (const KindName& k : kKinds)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

const char* state_name(Loss::State state) {
    for (const StateName& s : kStates)
        if (s.state == state) return s.name;
    return "";
}

std::optional<Loss::State> state_named(std::string_view name) {
    for (const StateName& s : kStates)
        if (name == s.name) return s.state;
    return std::nullopt;
}

// Falls back to the backed-up id when the record has no textual name, so a report line still
// identifies the item, as in "role 42".
std::string Loss::name() const {
    auto it = form.record.find("name");
    return it != form.record.end() && it->is_string() ? it->get<std::string>() : std::to_string(form.backed_up_id);
}

std::optional<Snowflake> Loss::category() const {
    if (form.kind == LostKind::category || form.kind == LostKind::role) return std::nullopt;
    return backed_up_category_id(form.record);
}

std::string Loss::described() const {
    switch (form.kind) {
        case LostKind::category: return "category " + name();
        case LostKind::text_channel: return "text channel " + name();
        case LostKind::voice_channel: return "voice channel " + name();
        case LostKind::role: return "role " + name();
    }
    return name();
}

Loss* RepairDebt::find(Snowflake deleted_id) {
    auto it = losses_.find(deleted_id);
    return it == losses_.end() ? nullptr : &it->second;
}

const Loss* RepairDebt::find(Snowflake deleted_id) const {
    auto it = losses_.find(deleted_id);
    return it == losses_.end() ? nullptr : &it->second;
}

Loss* RepairDebt::open(Snowflake backed_up_id) {
    auto it = open_.find(backed_up_id);
    return it == open_.end() ? nullptr : find(it->second);
}

const Loss* RepairDebt::open(Snowflake backed_up_id) const {
    auto it = open_.find(backed_up_id);
    return it == open_.end() ? nullptr : find(it->second);
}

// Only open losses are entered, so callers can call this after any change without checking the
// state. A later loss with the same key takes over the entry.
void RepairDebt::index(const Loss& loss) {
    if (!loss.open()) return;
    open_[loss.backed_up_id()] = loss.deleted_id;
    open_items_[loss.item] = loss.deleted_id;
}

// Erases an entry only while it still points at this loss, as another loss may have taken the key
// over. It looks the entry up by the loss's current form, so it has to run before the form is
// replaced.
void RepairDebt::unindex(const Loss& loss) {
    if (auto it = open_.find(loss.backed_up_id()); it != open_.end() && it->second == loss.deleted_id) open_.erase(it);
    if (auto it = open_items_.find(loss.item); it != open_items_.end() && it->second == loss.deleted_id)
        open_items_.erase(it);
}

// The one step here that makes a loss owed. Made and impossible losses are left as they are, so a
// late charge or punishment can't reopen them, and actor 0 means nobody is named yet.
void RepairDebt::owe_if_punished(Loss& loss) {
    if (loss.state != Loss::State::unclaimed || loss.actor == 0 || !punished_.count(loss.actor)) return;
    loss.state = Loss::State::owed;
    newly_owed_.push_back(loss.deleted_id);
    changed(loss);
}

// An earlier open loss of the same item is closed before the new one is indexed, because indexing
// overwrites the item's entry and the earlier loss could no longer be found through it. If item 10
// has an open loss and its replacement 20 is deleted, loss 10 becomes made with 20 as its
// `made_id`, and loss 20 is the open one.
bool RepairDebt::add(Loss loss) {
    if (losses_.count(loss.deleted_id)) return false;
    if (loss.item == 0) loss.item = loss.backed_up_id();
    // A charge that came first fills in the actor only when the loss names none, and is used up
    // either way.
    if (auto early = charged_early_.find(loss.deleted_id); early != charged_early_.end()) {
        if (loss.actor == 0) loss.actor = early->second.first;
        charged_early_.erase(early);
    }
    // The item stood again as what was deleted now: its earlier loss is over.
    if (auto earlier = open_items_.find(loss.item); earlier != open_items_.end())
        if (Loss* before = find(earlier->second)) made(before->deleted_id, loss.deleted_id);
    loss.state = Loss::State::unclaimed;
    Loss& kept = losses_.emplace(loss.deleted_id, std::move(loss)).first->second;
    index(kept);
    changed(kept);
    owe_if_punished(kept);
    return true;
}

// Unlike `add`, keeps the saved state, notes no change and makes nothing newly owed, since the
// loss comes from what was already kept.
void RepairDebt::put_back(Loss loss) {
    if (loss.item == 0) loss.item = loss.backed_up_id();
    if (Loss* known = find(loss.deleted_id)) unindex(*known);
    Loss& kept = losses_.insert_or_assign(loss.deleted_id, std::move(loss)).first->second;
    index(kept);
}

void RepairDebt::charge(Snowflake deleted_id, Snowflake actor, double at) {
    Loss* loss = find(deleted_id);
    if (!loss) {
        // `at` is kept only so that `prune` can drop a charge whose loss never arrives.
        charged_early_[deleted_id] = {actor, at};
        return;
    }
    // An unclaimed loss may still pass to another actor; once owed, made or impossible, it keeps
    // the one it has.
    if (loss->state != Loss::State::unclaimed || loss->actor == actor) return;
    loss->actor = actor;
    changed(*loss);
    owe_if_punished(*loss);
}

void RepairDebt::owe(Snowflake actor, Punished how) {
    // Has to precede the loop, which finds the actor in `punished_`. It replaces the whole earlier
    // entry, including its `reported` flag.
    punished_.insert_or_assign(actor, how);
    changes_.punished.insert(actor);
    for (auto& [id, loss] : losses_)
        if (loss.actor == actor) owe_if_punished(loss);
}

void RepairDebt::reported(Snowflake actor) {
    auto it = punished_.find(actor);
    if (it == punished_.end() || it->second.reported) return;
    it->second.reported = true;
    changes_.punished.insert(actor);
}

const Punished* RepairDebt::punished(Snowflake actor) const {
    auto it = punished_.find(actor);
    return it == punished_.end() ? nullptr : &it->second;
}

void RepairDebt::made(Snowflake deleted_id, Snowflake made_id) {
    Loss* loss = find(deleted_id);
    if (!loss) return;
    unindex(*loss);
    loss->state = Loss::State::made;
    loss->made_id = made_id;
    loss->waits_for.reset();
    loss->reason.clear();
    changed(*loss);
}

void RepairDebt::impossible(Snowflake deleted_id, std::string reason) {
    Loss* loss = find(deleted_id);
    if (!loss) return;
    unindex(*loss);
    loss->state = Loss::State::impossible;
    loss->made_id = 0;
    loss->reason = std::move(reason);
    changed(*loss);
}

void RepairDebt::waits_for(Snowflake deleted_id, Snowflake category_id) {
    Loss* loss = find(deleted_id);
    if (!loss) return;
    loss->waits_for = category_id;
    changed(*loss);
}

// `item` stays the same while the backed-up id may change, so the loss leaves `open_` under the
// old id and returns under the new one.
void RepairDebt::reform(Snowflake deleted_id, LostForm form) {
    Loss* loss = find(deleted_id);
    if (!loss) return;
    unindex(*loss);
    loss->form = std::move(form);
    index(*loss);
    changed(*loss);
}

std::vector<Snowflake> RepairDebt::owed_by(Snowflake actor) const {
    std::vector<const Loss*> owed;
    for (const auto& [id, loss] : losses_)
        if (loss.owed() && loss.actor == actor) owed.push_back(&loss);
    // Text and voice channels share a rank and so are ordered together by id: role 5, voice 20,
    // text 30 and category 40 come out as 40, 20, 30, 5.
    auto rank = [](const Loss* loss) { return loss->kind() == LostKind::category ? 0 : loss->is_role() ? 2 : 1; };
    std::stable_sort(owed.begin(), owed.end(), [&](const Loss* a, const Loss* b) {
        return std::pair(rank(a), a->backed_up_id()) < std::pair(rank(b), b->backed_up_id());
    });
    std::vector<Snowflake> out;
    for (const Loss* loss : owed) out.push_back(loss->deleted_id);
    return out;
}

std::vector<Snowflake> RepairDebt::owed_in(Snowflake category_id) const {
    std::vector<Snowflake> out;
    // A lost category or role has no category of its own, so it can match only through
    // `waits_for`.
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

std::vector<Snowflake> RepairDebt::open_of(Snowflake actor) const {
    std::vector<Snowflake> out;
    for (const auto& [id, loss] : losses_)
        if (loss.open() && loss.actor == actor) out.push_back(id);
    return out;
}

std::optional<double> RepairDebt::earliest_unrepaired(Snowflake actor) const {
    std::optional<double> earliest;
    for (const auto& [id, loss] : losses_)
        if (loss.open() && loss.actor == actor) earliest = earliest ? std::min(*earliest, loss.lost_at) : loss.lost_at;
    return earliest;
}

// Losses go first, by age alone, because a punishment is kept while any loss of its actor remains,
// whatever that loss's state. With a cutoff of 900, a loss from 900 stays and one from 899 goes.
// The ids forgotten are noted as changes, so the saved copy can drop them too.
bool RepairDebt::prune(double now) {
    const double before = now - kDebtMemorySeconds;
    for (auto it = losses_.begin(); it != losses_.end();) {
        if (it->second.lost_at >= before) {
            ++it;
            continue;
        }
        unindex(it->second);
        changes_.losses.insert(it->first);
        it = losses_.erase(it);
    }
    for (auto it = punished_.begin(); it != punished_.end();) {
        const Snowflake actor = it->first;
        // An attack not reported yet stays, however old: the next start reports it.
        const bool gone = it->second.caught_at < before && it->second.reported &&
                          std::none_of(losses_.begin(), losses_.end(),
                                       [actor](const auto& kept) { return kept.second.actor == actor; });
        if (!gone) {
            ++it;
            continue;
        }
        changes_.punished.insert(actor);
        it = punished_.erase(it);
    }
    // Early charges age out without a noted change, but one still waiting keeps the debt from
    // counting as empty.
    std::erase_if(charged_early_, [before](const auto& early) { return early.second.second < before; });
    return losses_.empty() && punished_.empty() && charged_early_.empty();
}

}  // namespace dovaraze
