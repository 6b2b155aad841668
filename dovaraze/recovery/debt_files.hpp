// What each guild lost and is owed, and which of its attackers' actions the runs took up, kept in
// the data folder beside the guild's backup (`backup_<guild id>.json.owed`), so that a repair cut
// short by a stop or a crash goes on once the bot is back. Written as the made record is: whole,
// atomically, off the loop, after every change (a change that leaves the text as it was writes
// nothing), with a copy of its last good save beside it; a file with nothing left in it goes. At
// start a damaged file falls back to its copy, and an entry no run could have written is refused
// alone, with one error for all of them, and taken from the copy when the copy holds a sound one.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "dovaraze/recovery/run_ledger.hpp"
#include "host/async.hpp"
#include "host/worker_thread.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace dovaraze {

class DebtFiles {
public:
    explicit DebtFiles(const Context& context);
    ~DebtFiles();
    DebtFiles(const DebtFiles&) = delete;
    DebtFiles& operator=(const DebtFiles&) = delete;

    struct Kept {
        std::shared_ptr<RepairDebt> debt;
        std::shared_ptr<RunLedger> ledger;
    };
    // Every guild's debt and ledger as their files hold them.
    std::map<Snowflake, Kept> load_all();
    // Writes the guild's debt and the ledger of its punished attackers, on a task of its own, after
    // every write asked before it. Never waits.
    void save(Snowflake guild_id, const RepairDebt& debt, const RunLedger& ledger);
    // Returns once every write asked so far is done.
    host::Async<void> flush();

    // The file of the guild whose backup is `backup_file`, beside it.
    static std::filesystem::path path_for(const std::filesystem::path& backup_file);

private:
    host::Async<void> write(std::filesystem::path path, std::string text);

    const Context& context_;
    KeptJsonFiles files_;
    // The text each guild's file holds, as last asked to be written.
    std::map<Snowflake, std::string> written_;
    host::WorkerThread writer_;
};

}  // namespace dovaraze
