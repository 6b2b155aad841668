// What the bot is about to do on Discord for a protection, and whether it did it, as the history
// keeps it: each punishment intended (noted with the count that called for it, in the same
// transaction, written beside its request) and its end; each of an attack's reports (the summary in
// the log channel, the alert to the owner) about to be sent and sent. A start carries out what was
// intended and not known done, once, and sends what was about to be sent and not known sent,
// however long ago.
#pragma once
#include "dovaraze/history/history_checks.hpp"
#include "host/models/base.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace dovaraze {
class HistoryStatements;
}

namespace dovaraze::history_rows {

using host::Snowflake;

// A punishment about to be carried out against `actor`, and, once it is over (carried out, found
// carried out, refused or dropped), when it ended.
struct PendingPunishment {
    Snowflake guild_id = 0;
    Snowflake actor = 0;
    double at = 0;  // when it was intended (wall seconds)
    bool nuker = true;
    std::optional<double> done_at;
};

// The reports of an attack that are each sent once.
enum class ReportPart { summary, alert };
const char* report_part_name(ReportPart part);

// The latest of the attacker's reports of one part: of which round (a summary and the alert that
// follows it share one), when it was about to be sent, and whether it went (Discord answered:
// posted, or refused). `message_id` is the last one known posted for the attacker's reports of this
// part (0: none known): a report looked for after a stop is newer.
struct PendingPost {
    Snowflake guild_id = 0;
    Snowflake actor = 0;
    ReportPart part = ReportPart::summary;
    std::int64_t round = 0;
    double pending_since = 0;
    bool sent = false;
    Snowflake message_id = 0;
};

// What changed in them since the last write.
struct PendingActChanges {
    std::vector<PendingPunishment> punishments;  // each set whole
    std::vector<PendingPost> reports;    // each set whole
    // What ended before this moment goes (and the reports sent that long ago): nothing reads it.
    std::optional<double> ended_before;
    bool empty() const { return punishments.empty() && reports.empty() && !ended_before; }
};

struct PendingActs {
    std::vector<PendingPunishment> punishments;  // by moment, oldest first
    std::vector<PendingPost> reports;
};

// The tables, made where they are missing (an existing database gains them at its next open).
extern const char* const kPendingActTables;
// The rows, inside the transaction open.
void write_pending_acts(HistoryStatements& sql, const PendingActChanges& changes);
// What a start at `now` reads: what ended more than an hour before it goes first. Each row is
// checked as the history's others are; one that fails is left out and told.
PendingActs load_pending_acts(HistoryStatements& sql, double now, const history_checks::LeftOut& left_out);

}  // namespace dovaraze::history_rows
