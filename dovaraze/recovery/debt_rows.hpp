// A guild's debt and ledger as the history keeps them: rows of its own, with their moments. The
// recovery hands the history the rows of what changed, as it changes; the history writes them and
// knows nothing of the objects they came from.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "dovaraze/recovery/run_ledger.hpp"

#include <memory>

namespace dovaraze::debt_rows {

history_rows::LossRow row_of(const Loss& loss);
history_rows::PunishedRow row_of(Snowflake actor, const Punished& how);
// What changed in the guild's debt and ledger since they were last asked, taken from them, as
// rows; none of the debt: every row of the guild goes. The ledgers of the punished alone are kept
// (what a run after a restart reaches back to): a punishment given brings its attacker's whole
// ledger, one gone takes it.
history_rows::DebtChanges taken(Snowflake guild_id, RepairDebt* debt, RunLedger* ledger);
// Every row of the guild's debt and ledger.
history_rows::DebtChanges whole(Snowflake guild_id, const RepairDebt& debt, const RunLedger& ledger);

// A guild's debt and ledger made again from the rows a start read, each loss judged as a run
// writes one: a row that fails is left out, named by one log line, and the rest is read.
struct Kept {
    std::shared_ptr<RepairDebt> debt;
    std::shared_ptr<RunLedger> ledger;
};
Kept kept_of(const history_rows::DebtChanges& rows, const Logger& log);

}  // namespace dovaraze::debt_rows
