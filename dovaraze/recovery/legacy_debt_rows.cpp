/*
 * Reads a guild's older debt file, its copy and its journal, and gives what is sound in them as
 * history rows. The journal is read first, because judging the whole file replays it on top;
 * `load_entries` is then given that judging and the callbacks that log. The entries that stand
 * become a debt and a ledger, which `debt_rows::whole` turns into rows. A failed read is logged,
 * and the work goes on with whatever else could be read.
 */
#include "dovaraze/recovery/legacy_debt_rows.hpp"

#include "dovaraze/core/json_file.hpp"
#include "dovaraze/recovery/debt_rows.hpp"
#include "dovaraze/recovery/legacy_debt_text.hpp"
#include "host/json.hpp"
#include "host/time_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;
namespace debt = legacy_debt_text;

namespace {

std::optional<debt::Kept> read_debt(const fs::path& path, Snowflake guild_id, const Logger& log, double now) {
    KeptJsonFiles files(log, MissingFile::load_copy);
    const fs::path journal_file = fs::path(path.string() + ".journal");
    const std::string name = path.filename().string();
    auto error = [&](const std::string& why) {
        log->error("Error reading what guild {} is owed from {}: {}", guild_id, name, why);
    };
    // Stays marked as not there when reading it throws, so the whole file is then judged on its
    // own.
    debt::Journal journal;
    try {
        journal = debt::read_journal(journal_file, guild_id, log, journal_file.filename().string());
    } catch (const std::exception& e) {
        error(e.what());
    }
    // With a file of generation 5, a journal of generation 4 is passed over and one of 5 is
    // replayed. Owed losses are checked last, since the journal can add or take away the
    // punishment they depend on.
    auto judge = [&](const json& file) {
        debt::Judged out;
        debt::take_whole_file(out, file, guild_id);
        // A journal older than the file was written before it, and the file holds all of it.
        if (journal.there && journal.generation >= out.generation) {
            debt::replay(out, journal);
            out.journal_read = true;
        }
        debt::refuse_owed_by_nobody(out);
        return out;
    };
    // Asked about a single entry against what is already judged: a loss still owed needs its actor
    // among the sound punished, and entries of the other lists fit as they are.
    auto fits = [](const debt::Key& key, const json& entry, const debt::Judged& judged) {
        return key.list != debt::List::loss || !debt::owed_by_nobody(entry, judged);
    };
    auto refused = [&](std::size_t count, const std::vector<std::string>& why) {
        error(fmt::format("{} entries refused ({})", count, fmt::join(why, "; ")));
    };
    auto taken = [&](const debt::Key& key) {
        log->info("An entry of {} in guild {} is taken from the last good copy of {}", key.id, guild_id, name);
    };
    // If this stays empty, the journal is judged over an empty file made up below. That file has
    // no generation, which counts as 0, so a journal of any generation is replayed on it.
    std::optional<debt::Judged> judged;
    try {
        judged = files.load_entries(path, judge, fits, error, refused, taken, host::time_point_at(now));
    } catch (const std::exception& e) {
        error(e.what());
    }
    // Neither the file nor its copy: what the journal holds is all there is.
    if (!judged && journal.there)
        judged = judge(json{{"guild_id", guild_id},
                            {"punished", json::array()},
                            {"losses", json::array()},
                            {"ledger", json::array()}});
    // Files that were read but hold no sound entry count the same as no files.
    if (!judged || judged->sound.empty()) return std::nullopt;
    return debt::kept_of(guild_id, *judged);
}

history_rows::DebtChanges rows_of(Snowflake guild_id, const debt::Kept& kept) {
    history_rows::DebtChanges rows = debt_rows::whole(guild_id, *kept.debt, *kept.ledger);
    // The files of before kept no word of the reports: a run that goes on reports what it does.
    for (history_rows::PunishedRow& how : rows.punished) how.reported = true;
    return rows;
}

}  // namespace

std::optional<history_rows::DebtChanges> legacy_debt_rows(const fs::path& path, Snowflake guild_id, const Logger& log,
                                                          double now) {
    std::optional<debt::Kept> kept = read_debt(path, guild_id, log, now);
    if (!kept) return std::nullopt;
    return rows_of(guild_id, *kept);
}

}  // namespace dovaraze
