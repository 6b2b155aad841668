/*
 * Turns a guild's debt and ledger into rows for the history, and such rows back into a debt and a
 * ledger. On the way out, `taken` empties the change lists of both objects and looks up the
 * present state of what they name, while `whole` walks everything and leaves those lists alone. On
 * the way in, `kept_of` puts the punished back first, then the losses, which are checked against
 * them, then the ledger. A loss row is rebuilt as JSON and goes through
 * `legacy_debt_text::loss_of`, so that rows and the older files meet the same checks.
 */
#include "dovaraze/recovery/debt_rows.hpp"

#include "dovaraze/core/bounded_json.hpp"
#include "dovaraze/recovery/legacy_debt_text.hpp"
#include "host/json.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace dovaraze::debt_rows {

using history_rows::DebtChanges;
using host::json;

namespace {

json form_places(const std::vector<RolePlace>& places) {
    json out = json::array();
    for (const RolePlace& place : places)
        out.push_back(json{{"channel", place.channel}, {"allow", place.allow}, {"deny", place.deny}});
    return out;
}

// The attacker's ledger as the history keeps it: none for one not punished.
const RunLedger::Attacker* kept_ledger(const RepairDebt& debt, const RunLedger* ledger, Snowflake attacker) {
    if (!ledger || !debt.punished(attacker)) return nullptr;
    auto it = ledger->attackers().find(attacker);
    return it == ledger->attackers().end() ? nullptr : &it->second;
}

// The flag is what tells the two maps apart once they share one list of rows: false for
// `uncovered`, true for `taken_up`. `restore_ledger` sorts them back by it.
void add_actions(DebtChanges& rows, Snowflake attacker, const RunLedger::Attacker& who) {
    for (const auto& [entry_id, at] : who.uncovered) rows.actions.push_back({attacker, entry_id, at, false});
    for (const auto& [entry_id, at] : who.taken_up) rows.actions.push_back({attacker, entry_id, at, true});
}

// A loss row as the files of before wrote a loss, for the same checks.
json loss_entry(const history_rows::LossRow& row) {
    // The keys must be those `loss_of` reads. The three text columns are parsed here, so this has
    // to run inside the `try` of `kept_of`: text that does not parse then costs that row alone.
    json entry = json::object();
    entry["deleted_id"] = row.deleted_id;
    entry["item"] = row.item;
    entry["actor"] = row.actor;
    entry["lost_at"] = row.lost_at;
    entry["kind"] = row.kind;
    entry["backed_up_id"] = row.backed_up_id;
    entry["read_at"] = row.form_read_at;
    entry["record"] = parse_bounded_json(row.record);
    entry["children"] = parse_bounded_json(row.children);
    entry["places"] = parse_bounded_json(row.places);
    entry["state"] = row.state;
    entry["made_id"] = row.made_id;
    // A loss that waits for nothing is written as null, which `loss_of` takes as no wait; a 0
    // would be refused there as no id.
    entry["waits_for"] = row.waits_for ? json(*row.waits_for) : json();
    entry["reason"] = row.reason;
    return entry;
}

// Cover and last action come from one list of rows and the actions from another, so the ledger is
// filled in two passes, the second adding to what the first restored.
void restore_ledger(RunLedger& ledger, const history_rows::DebtChanges& rows) {
    for (const DebtChanges::Attacker& row : rows.attackers) {
        RunLedger::Attacker who;
        who.covered_until = row.covered_until;
        who.last_action = row.last_action;
        ledger.restore(row.attacker, std::move(who));
    }
    // Actions are gathered by attacker first, so that each attacker is restored once with both
    // maps complete.
    std::map<Snowflake, RunLedger::Attacker> actions;
    for (const DebtChanges::Action& row : rows.actions)
        (row.taken_up ? actions[row.attacker].taken_up : actions[row.attacker].uncovered)[row.entry_id] = row.at;
    for (auto& [attacker, who] : actions) {
        auto known = ledger.attackers().find(attacker);
        // Starts from the copy already in the ledger, which keeps the cover and last action of the
        // first pass. An attacker with action rows but no row of their own starts from a default
        // one.
        RunLedger::Attacker whole = known != ledger.attackers().end() ? known->second : RunLedger::Attacker{};
        whole.uncovered = std::move(who.uncovered);
        whole.taken_up = std::move(who.taken_up);
        ledger.restore(attacker, std::move(whole));
    }
}

}  // namespace

// The order matters: a loss still owed is refused unless its actor is punished, so the punished
// must be in the debt before the first loss is judged.
Kept kept_of(const DebtChanges& rows, const Logger& log) {
    Kept out{std::make_shared<RepairDebt>(rows.guild_id), std::make_shared<RunLedger>()};
    for (const history_rows::PunishedRow& row : rows.punished) {
        Punished how;
        how.caught_at = row.caught_at;
        how.nuker = row.nuker;
        how.unpunished = row.unpunished;
        how.reported = row.reported;
        out.debt->put_back(row.actor, how);
    }
    for (const history_rows::LossRow& row : rows.losses) {
        try {
            Loss loss = legacy_debt_text::loss_of(loss_entry(row));
            // Owed to nobody punished, it would be made for nobody's repair.
            if (loss.owed() && !out.debt->punished(loss.actor))
                throw std::runtime_error(fmt::format("it is owed by {}, who is not punished", loss.actor));
            out.debt->put_back(std::move(loss));
        } catch (const std::exception& e) {
            log->error("DovaRaze: A row of losses in the history (guild {}, deleted_id {}) is left out: {}",
                       rows.guild_id, row.deleted_id, e.what());
        }
    }
    restore_ledger(*out.ledger, rows);
    // Nothing read back is a change to write again.
    out.debt->take_changes();
    // The ledger's list is emptied as the debt's is, or the next `taken` would hand out again what
    // was just read.
    out.ledger->take_changes();
    return out;
}

history_rows::LossRow row_of(const Loss& loss) {
    history_rows::LossRow row;
    row.deleted_id = loss.deleted_id;
    row.item = loss.item;
    row.actor = loss.actor;
    row.lost_at = loss.lost_at;
    row.kind = kind_name(loss.kind());
    row.backed_up_id = loss.backed_up_id();
    row.form_read_at = loss.form.read_at;
    // Record, children and places are stored as JSON text, which `loss_entry` parses again on the
    // way back.
    row.record = loss.form.record.dump();
    row.children = json(loss.form.children).dump();
    row.places = form_places(loss.form.places).dump();
    row.state = state_name(loss.state);
    row.made_id = loss.made_id;
    row.waits_for = loss.waits_for;
    row.reason = loss.reason;
    // Derived from the loss when the row is made; `loss_entry` does not read it back, since the
    // state already tells it.
    row.open = loss.open();
    return row;
}

history_rows::PunishedRow row_of(Snowflake actor, const Punished& how) {
    return {actor, how.caught_at, how.nuker, how.unpunished, how.reported};
}

// Both objects lose their change lists here, so the caller holds the one account of what changed
// and must not drop the rows it gets.
DebtChanges taken(Snowflake guild_id, RepairDebt* debt, RunLedger* ledger) {
    DebtChanges rows;
    rows.guild_id = guild_id;
    // Taken before the debt is looked at, so that a ledger whose debt is gone does not keep old
    // changes for a later call.
    RunLedger::Changes runs = ledger ? ledger->take_changes() : RunLedger::Changes{};
    if (!debt) {
        rows.cleared = true;
        return rows;
    }
    const RepairDebt::Changes changes = debt->take_changes();
    // Runs of attackers who are not punished have no rows to change. Should one be punished later,
    // the loop below brings in the whole ledger, so nothing dropped here is lost.
    std::erase_if(runs.attackers, [&](Snowflake attacker) { return !debt->punished(attacker); });
    std::erase_if(runs.actions, [&](const auto& action) { return !debt->punished(action.first); });
    for (Snowflake actor : changes.punished) {
        // Added for a punishment given and for one gone: the attackers' loop below writes a row
        // for the first and lists the second in `attackers_gone`.
        runs.attackers.insert(actor);
        const Punished* how = debt->punished(actor);
        if (!how) {
            rows.punished_gone.push_back(actor);
            continue;
        }
        rows.punished.push_back(row_of(actor, *how));
        // Example: actor 7 is newly punished, with action 100 uncovered and 90 taken up. Both are
        // added to the changes, and come out below as rows 100 with false and 90 with true, even
        // if neither changed since the last call.
        if (const RunLedger::Attacker* who = kept_ledger(*debt, ledger, actor))
            for (const auto* entries : {&who->uncovered, &who->taken_up})
                for (const auto& entry : *entries) runs.actions.emplace(actor, entry.first);
    }
    for (Snowflake deleted_id : changes.losses) {
        if (const Loss* loss = debt->find(deleted_id))
            rows.losses.push_back(row_of(*loss));
        else
            rows.losses_gone.push_back(deleted_id);
    }
    for (Snowflake attacker : runs.attackers) {
        if (const RunLedger::Attacker* who = kept_ledger(*debt, ledger, attacker))
            rows.attackers.push_back({attacker, who->covered_until, who->last_action});
        else
            rows.attackers_gone.push_back(attacker);
    }
    for (const auto& [attacker, entry_id] : runs.actions) {
        const RunLedger::Attacker* who = kept_ledger(*debt, ledger, attacker);
        // Gone with the attacker's own row.
        if (!who) continue;
        // The present state decides, not what the change was: an action that moved from
        // `uncovered` to `taken_up` gets a row with true, and one in neither map is listed as
        // gone.
        if (auto it = who->uncovered.find(entry_id); it != who->uncovered.end())
            rows.actions.push_back({attacker, entry_id, it->second, false});
        else if (auto taken_up = who->taken_up.find(entry_id); taken_up != who->taken_up.end())
            rows.actions.push_back({attacker, entry_id, taken_up->second, true});
        else
            rows.actions_gone.emplace_back(attacker, entry_id);
    }
    return rows;
}

// Ledgers of attackers who are not punished are skipped, as in `taken`, so both ways of writing a
// guild keep the same rows.
DebtChanges whole(Snowflake guild_id, const RepairDebt& debt, const RunLedger& ledger) {
    DebtChanges rows;
    rows.guild_id = guild_id;
    for (const auto& [deleted_id, loss] : debt.losses()) rows.losses.push_back(row_of(loss));
    for (const auto& [actor, how] : debt.punished()) rows.punished.push_back(row_of(actor, how));
    for (const auto& [attacker, who] : ledger.attackers()) {
        if (!debt.punished(attacker)) continue;
        rows.attackers.push_back({attacker, who.covered_until, who.last_action});
        add_actions(rows, attacker, who);
    }
    return rows;
}

}  // namespace dovaraze::debt_rows
