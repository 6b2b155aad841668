// What a start reads from the history, each table's rows held to the checks the import of the
// files of before holds its entries to (history_checks.hpp): a row that fails them is left out,
// named by one log line, and the rest is read. Errors of SQLite itself are not a row's: they go
// on to the start, which tells damage from the rest.
#include "dovaraze/core/bounded_json.hpp"
#include "dovaraze/history/history_checks.hpp"
#include "dovaraze/history/seen_rows.hpp"
#include "dovaraze/history/history_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <map>

namespace dovaraze {

using host::json;
using namespace history_rows;
namespace check = history_checks;

namespace {

// How long an action counted stays counted: the hour over which the guild's limits count.
constexpr double kCountedSeconds = 3600;

using check::raw;

}  // namespace

void HistoryStore::left_out(const char* table, const std::string& key, const std::string& why) {
    // Read twice at a start (the versions): said once.
    if (!said_.insert(fmt::format("{} {}", table, key)).second) return;
    log_->error("DovaRaze: A row of {} in the history ({}) is left out: {}", table, key, why);
}

check::LeftOut HistoryStore::told() {
    return [this](const char* table, const std::string& key, const std::string& why) { left_out(table, key, why); };
}

std::optional<Run> HistoryStore::previous_run() {
    SQLite::Statement query(*db_, "SELECT id, started_at, alive_at, stopped_at FROM runs ORDER BY id DESC");
    while (query.executeStep()) {
        try {
            Run run;
            run.id = static_cast<std::int64_t>(check::id(query.getColumn(0)));
            run.started_at = check::moment(query.getColumn(1), now_);
            run.alive_at = check::moment(query.getColumn(2), now_);
            run.stopped_at = check::moment_or_none(query.getColumn(3), now_);
            return run;
        } catch (const check::Refused& e) {
            left_out("runs", "id " + raw(query.getColumn(0)), e.what());
        }
    }
    return std::nullopt;
}

void HistoryStore::begin_run(const std::optional<Run>& previous) {
    previous_ = previous;
    if (on_file_) {
        try {
            write_run_begun();
            return;
        } catch (const std::exception& e) {
            if (damage(e)) throw;
            from_copy(e.what());
        }
    }
    // Begun in memory, where the start reads; the file gets it first thing once it takes writes.
    write_run_begun();
    run_owed_ = true;
}

void HistoryStore::write_run_begun() {
    SQLite::Transaction tx(*db_);
    // A span the last run left open was cut short by its stop: nothing it held went on after its
    // last sign of life. Whatever goes on now opens a span of its own. An attack no repair follows
    // stays open until it is repaired or restored.
    if (previous_) {
        SQLite::Statement close(*db_, "UPDATE spans SET to_at = max(from_at, ?) WHERE to_at IS NULL AND unrepaired = 0");
        close.bind(1, previous_->stopped_at.value_or(previous_->alive_at));
        close.exec();
    }
    SQLite::Statement begin(*db_, "INSERT INTO runs (started_at, alive_at) VALUES (?, ?)");
    begin.bind(1, now_);
    begin.bind(2, now_);
    begin.exec();
    run_id_ = db_->getLastInsertRowid();
    // What no limit's window reaches, nor a read-back from its guild's last seen moment, goes.
    seen_rows::prune_counted(statements(), now_ - kCountedSeconds);
    tx.commit();
}

std::vector<HistoryStore::VersionRow> HistoryStore::version_rows(double now) {
    std::vector<VersionRow> out;
    SQLite::Statement query(*db_, "SELECT id, guild_id, read_at, written_at, found, size, sha256 FROM backups "
                                  "ORDER BY read_at, id");
    auto read = [&] {
        VersionRow row;
        row.version.id = static_cast<std::int64_t>(check::id(query.getColumn(0)));
        row.guild_id = check::id(query.getColumn(1));
        row.version.read_at = check::moment(query.getColumn(2), now);
        row.version.written_at = check::moment(query.getColumn(3), now);
        row.version.found = check::flag(query.getColumn(4));
        check::document_size(query.getColumn(5));
        row.sha256 = check::text(query.getColumn(6));
        if (row.sha256.size() != 64) throw check::Refused("\"sha256\" is not a hash");
        out.push_back(std::move(row));
    };
    check::each_row(
        query, "backups", read, [&] { return "id " + raw(query.getColumn(0)); }, told());
    return out;
}

void HistoryStore::read_versions(Loaded& out) {
    for (VersionRow& row : version_rows(now_)) out.versions[row.guild_id].push_back(row.version);
}

void HistoryStore::read_spans(Loaded& out) {
    SQLite::Statement query(*db_, "SELECT id, guild_id, what, who, from_at, to_at, unrepaired FROM spans ORDER BY id");
    auto read = [&] {
        Span row;
        row.id = check::id(query.getColumn(0));
        row.guild_id = check::id(query.getColumn(1));
        const std::string what = check::text(query.getColumn(2));
        if (what != "attack" && what != "restoration") throw check::Refused("\"what\" is no kind of span");
        row.span.what = what == "attack" ? RepairSpan::What::attack : RepairSpan::What::restoration;
        // A restoration asked for by nobody known is 0.
        row.span.who = check::id(query.getColumn(3), true);
        row.span.from = check::moment(query.getColumn(4), now_);
        row.span.to = check::moment_or_none(query.getColumn(5), now_);
        row.span.unrepaired = check::flag(query.getColumn(6));
        out.next_span = std::max(out.next_span, row.id + 1);
        out.spans[row.guild_id].push_back(row);
    };
    check::each_row(
        query, "spans", read, [&] { return "id " + raw(query.getColumn(0)); }, told());
}

void HistoryStore::read_made(Loaded& out) {
    SQLite::Statement query(*db_, "SELECT guild_id, backed_up_id, made_id, made_at, for_loss FROM made");
    std::map<Snowflake, std::vector<Made>> read_rows;
    auto read = [&] {
        const Snowflake guild_id = check::id(query.getColumn(0));
        read_rows[guild_id].push_back(Made{check::id(query.getColumn(1)), check::id(query.getColumn(2)),
                                           check::moment(query.getColumn(3), now_),
                                           check::id(query.getColumn(4), true)});
    };
    auto key = [&] { return fmt::format("guild {}, backed_up_id {}", raw(query.getColumn(0)), raw(query.getColumn(1))); };
    check::each_row(query, "made", read, key, told());
    for (auto& [guild_id, rows] : read_rows) {
        // One item made again for two backed-up ones stands for neither.
        std::map<Snowflake, int> uses;
        for (const Made& row : rows) ++uses[row.made_id];
        for (const Made& row : rows) {
            if (uses[row.made_id] == 1) {
                out.made[guild_id].push_back(row);
                continue;
            }
            left_out("made", fmt::format("guild {}, backed_up_id {}", guild_id, row.backed_up_id),
                     fmt::format("its made_id {} is made for {} items", row.made_id, uses[row.made_id]));
        }
    }
}

namespace {

DebtChanges& debt_of(Loaded& out, Snowflake guild_id) {
    DebtChanges& rows = out.debts[guild_id];
    rows.guild_id = guild_id;
    return rows;
}

// Not back yet: the states of a loss its repair has still to make, or may yet ("pinned": unclaimed).
bool open_state(const std::string& state) { return state == "pinned" || state == "owed"; }

}  // namespace

void HistoryStore::read_punished(Loaded& out) {
    SQLite::Statement query(*db_, "SELECT guild_id, actor, caught_at, nuker, unpunished, reported FROM punishments");
    auto read = [&] {
        const Snowflake guild_id = check::id(query.getColumn(0));
        PunishedRow how;
        how.actor = check::id(query.getColumn(1));
        how.caught_at = check::moment(query.getColumn(2), now_);
        how.nuker = check::flag(query.getColumn(3));
        how.unpunished = check::flag(query.getColumn(4));
        how.reported = check::flag(query.getColumn(5));
        debt_of(out, guild_id).punished.push_back(how);
    };
    auto key = [&] { return fmt::format("guild {}, actor {}", raw(query.getColumn(0)), raw(query.getColumn(1))); };
    check::each_row(query, "punishments", read, key, told());
}

void HistoryStore::read_losses(Loaded& out) {
    // Each column as its kind holds it; what the record and the state say is for the debt's owner
    // to judge.
    SQLite::Statement query(*db_, "SELECT guild_id, deleted_id, item, actor, lost_at, kind, backed_up_id, "
                                  "form_read_at, record, children, places, state, made_id, waits_for, reason "
                                  "FROM losses ORDER BY guild_id, lost_at");
    auto read = [&] {
        const Snowflake guild_id = check::id(query.getColumn(0));
        LossRow row;
        row.deleted_id = check::id(query.getColumn(1));
        row.item = check::id(query.getColumn(2));
        row.actor = check::id(query.getColumn(3), true);
        row.lost_at = check::moment(query.getColumn(4), now_);
        row.kind = check::text(query.getColumn(5));
        row.backed_up_id = check::id(query.getColumn(6));
        row.form_read_at = check::moment_or_zero(query.getColumn(7), now_);
        row.record = check::text(query.getColumn(8));
        row.children = check::text(query.getColumn(9));
        row.places = check::text(query.getColumn(10));
        row.state = check::text(query.getColumn(11));
        row.made_id = check::id(query.getColumn(12), true);
        row.waits_for = check::id_or_none(query.getColumn(13));
        row.reason = check::text(query.getColumn(14));
        row.open = open_state(row.state);
        debt_of(out, guild_id).losses.push_back(std::move(row));
    };
    auto key = [&] { return fmt::format("guild {}, deleted_id {}", raw(query.getColumn(0)), raw(query.getColumn(1))); };
    check::each_row(query, "losses", read, key, told());
}

void HistoryStore::read_ledgers(Loaded& out) {
    SQLite::Statement attackers(*db_, "SELECT guild_id, attacker, covered_until, last_seen FROM attackers");
    auto attacker = [&] {
        const Snowflake guild_id = check::id(attackers.getColumn(0));
        DebtChanges::Attacker who;
        who.attacker = check::id(attackers.getColumn(1));
        who.covered_until = check::moment_or_zero(attackers.getColumn(2), now_);
        who.last_action = check::moment_or_zero(attackers.getColumn(3), now_);
        debt_of(out, guild_id).attackers.push_back(who);
    };
    auto attacker_key = [&] {
        return fmt::format("guild {}, attacker {}", raw(attackers.getColumn(0)), raw(attackers.getColumn(1)));
    };
    check::each_row(attackers, "attackers", attacker, attacker_key, told());

    SQLite::Statement query(*db_, "SELECT guild_id, attacker, entry_id, at, taken_up FROM actions");
    auto action = [&] {
        const Snowflake guild_id = check::id(query.getColumn(0));
        DebtChanges::Action row;
        row.attacker = check::id(query.getColumn(1));
        row.entry_id = check::id(query.getColumn(2));
        row.at = check::moment(query.getColumn(3), now_);
        row.taken_up = check::flag(query.getColumn(4));
        debt_of(out, guild_id).actions.push_back(row);
    };
    auto action_key = [&] {
        return fmt::format("guild {}, attacker {}, entry_id {}", raw(query.getColumn(0)), raw(query.getColumn(1)),
                           raw(query.getColumn(2)));
    };
    check::each_row(query, "actions", action, action_key, told());
}

void HistoryStore::read_counted(Loaded& out) {
    // Everything the start's pruning kept: a read-back from a guild's last seen moment counts none of
    // it again.
    SQLite::Statement query(*db_, "SELECT guild_id, entry_id, action_type, actor, at FROM counted ORDER BY at");
    auto read = [&] {
        Counted row{check::id(query.getColumn(0)), check::id(query.getColumn(1)), check::text(query.getColumn(2)),
                    check::id(query.getColumn(3)), check::moment(query.getColumn(4), now_)};
        if (row.action_type.empty()) throw check::Refused("\"action_type\" is empty");
        out.counted.push_back(std::move(row));
    };
    auto key = [&] {
        return fmt::format("guild {}, entry_id {}, action_type {}", raw(query.getColumn(0)), raw(query.getColumn(1)),
                           raw(query.getColumn(2)));
    };
    check::each_row(query, "counted", read, key, told());
}

void HistoryStore::back_pending_acts(Loaded& out) {
    // A punishment is intended in the transaction of the count that calls for it (a raider's, an
    // invite's after the invite's own count): one that no count of the actor in the guild comes
    // before (copied under another member's id, forged, or its count damaged or pruned) is none
    // the bot decided on, and nobody is punished for it.
    std::map<std::pair<Snowflake, Snowflake>, double> first_count;
    for (const Counted& row : out.counted) {
        auto [it, inserted] = first_count.try_emplace({row.guild_id, row.actor}, row.at);
        if (!inserted) it->second = std::min(it->second, row.at);
    }
    std::erase_if(out.pending_acts.punishments, [&](const PendingPunishment& punishment) {
        if (punishment.done_at) return false;
        auto it = first_count.find({punishment.guild_id, punishment.actor});
        if (it != first_count.end() && it->second <= punishment.at + check::kClockSkewSeconds) return false;
        left_out("intended_punishments", fmt::format("guild {}, actor {}", punishment.guild_id, punishment.actor),
                 "no count of the actor in the guild calls for it");
        return true;
    });
}

}  // namespace dovaraze
