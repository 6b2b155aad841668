// What each guild lost and is owed, and which of its attackers' actions the runs took up, kept in
// the data folder beside the guild's backup, so that a repair cut short by a stop or a crash goes
// on once the bot is back.
//
// Two files per guild: `backup_<guild id>.json.owed`, the whole debt as of its last compaction
// (with a copy of its last good save beside it), and `<that>.journal`, every entry changed since,
// appended in order. The loop only turns what changed into text: the changes of a burst are
// gathered while the previous write is out, and written as one append on the file thread, which
// keeps the text of every entry and writes the whole file again (a compaction) when the journal
// has outgrown it, or when the debt is small enough that the whole costs no more than an append.
// A debt that empties is written empty before its files go, its copy first. A failed write is
// retried, as a compaction, until it lands.
//
// At start the files are read and judged off the loop: a damaged file falls back to its copy, a
// journal's torn last line (a crash mid-append) is dropped alone, an entry no run could have
// written is refused alone, with one error for all of them, and taken from the copy when the
// copy holds a sound one (a refused line of the journal leaves its entry as it was before it).
// Nothing is written while the files are read; what was noted meanwhile is written once the
// debts hold what was read.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "dovaraze/recovery/run_ledger.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/worker_thread.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace dovaraze {

class DebtFiles {
public:
    // The guild's debt and ledger as they are now; no debt when nothing is owed.
    struct Source {
        std::shared_ptr<const RepairDebt> debt;
        std::shared_ptr<const RunLedger> ledger;
    };
    // Where what changed is read when it is written: the owner of the debts.
    using Lookup = std::function<Source(Snowflake guild_id)>;

    DebtFiles(const Context& context, Lookup lookup);
    ~DebtFiles();
    DebtFiles(const DebtFiles&) = delete;
    DebtFiles& operator=(const DebtFiles&) = delete;

    struct Kept {
        std::shared_ptr<RepairDebt> debt;
        std::shared_ptr<RunLedger> ledger;
    };
    using Loaded = std::map<Snowflake, Kept>;
    // Every guild's debt and ledger as their files hold them, read and judged off the loop; asked
    // once, at start, before any write.
    host::Async<Loaded> load();
    // What a guild's files held joins what was noted for it while they were read: an entry noted
    // meanwhile stands, a loss read whose item was lost again meanwhile is closed by that loss, and
    // a punishment read owes the losses of the punished noted meanwhile.
    void merge(Snowflake guild_id, RepairDebt& into, const RepairDebt& loaded);
    // The debts hold what was read (`loaded`: the guilds whose files held anything): what was noted
    // meanwhile is written from now on.
    void opened(const std::set<Snowflake>& loaded);

    // Takes what changed in the guild's debt and ledger (none: the guild's debt is gone) for the
    // next write. Never waits.
    void changed(Snowflake guild_id, RepairDebt* debt, RunLedger* ledger);
    // Returns once every change noted before it is on disk, retrying a failed write a few times
    // before it gives up (logged) and leaves it to the next change.
    host::Async<void> flush();
    // The same, then every guild's file written whole and its journal gone: what a stop leaves,
    // the same whatever the writes' timing was.
    host::Async<void> flush_whole();

    // The file of the guild whose backup is `backup_file`, beside it, and its journal.
    static std::filesystem::path path_for(const std::filesystem::path& backup_file);
    static std::filesystem::path journal_path(const std::filesystem::path& debt_file);

    // One entry of a guild's files: a punished actor, a loss, an attacker's ledger, one of their
    // actions (by attacker and entry).
    enum class List : std::uint8_t { punished, loss, attacker, action };
    struct Key {
        List list = List::loss;
        Snowflake id = 0;
        Snowflake entry = 0;
        auto operator<=>(const Key&) const = default;
    };
    class Disk;

private:
    // What changed in a guild since its last write was handed out.
    struct Dirty {
        bool cleared = false;  // the debt went: every entry of the files goes
        std::set<Snowflake> punished;
        std::set<Snowflake> losses;
        std::set<Snowflake> attackers;
        std::set<std::pair<Snowflake, Snowflake>> actions;
        bool empty() const {
            return !cleared && punished.empty() && losses.empty() && attackers.empty() && actions.empty();
        }
    };
    struct Batch;
    struct Outcome;

    // Starts the writer unless it is running.
    void kick();
    host::Async<void> write_out();
    // The changes gathered since the last write, as text, and the guilds whose last write failed.
    std::vector<Batch> take_batches();

    const Context& context_;
    Lookup lookup_;
    std::map<Snowflake, Dirty> dirty_;
    // Guilds whose files may hold anything: a debt gone is written only for them.
    std::set<Snowflake> on_disk_;
    // Guilds whose last write failed: written again, whole.
    std::set<Snowflake> retry_;
    bool open_ = false;
    bool writing_ = false;
    int flushing_ = 0;
    // Changes noted, and how many of them the last write handed out covered.
    std::uint64_t noted_ = 0;
    std::uint64_t written_ = 0;
    host::Wakeup wrote_;
    host::Wakeup retry_now_;
    // Touched on the file thread alone.
    std::unique_ptr<Disk> disk_;
    host::WorkerThread writer_;
    // Gone with this object: a write that comes back after it touches nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dovaraze
