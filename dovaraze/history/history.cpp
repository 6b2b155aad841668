#include "dovaraze/history/history.hpp"

#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/core/bounded_json.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/history/legacy_files.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/digest.hpp"
#include "host/time_text.hpp"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <stdexcept>
#include <system_error>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;

namespace {

// Whether `text` is a backup of the guild: a JSON object naming it.
bool backup_of(const std::string& text, Snowflake guild_id) {
    try {
        const json document = parse_bounded_json(text);
        return document.is_object() && document.value("guild_id", json()) == json(guild_id);
    } catch (const std::exception&) {
        return false;
    }
}

// The guilds whose newest file is in the folder.
std::set<Snowflake> guilds_with_files(const fs::path& backups) {
    static const std::regex name(R"(backup_([1-9][0-9]*)\.json)");
    std::set<Snowflake> out;
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file = it->path().filename().string();
        std::smatch match;
        if (!std::regex_match(file, match, name)) continue;
        try {
            out.insert(std::stoull(match[1].str()));
        } catch (const std::exception&) {
        }
    }
    return out;
}

// A newest file the bot did not write, taken as the guild's newest backup from now; left for a later
// start when the history cannot be written.
void take_found(HistoryStore& store, const std::string& text, const std::string& name, Snowflake guild_id,
                const Logger& log, double now) {
    try {
        store.add_version(guild_id, text, now, now, true);
    } catch (const std::exception& e) {
        if (HistoryStore::damage(e)) throw;
        log->error("DovaRaze: {} is not a backup the bot wrote, and cannot be taken as one now: {}", name, e.what());
        return;
    }
    log->warn("DovaRaze: {} is not a backup the bot wrote; it is taken as the newest backup of guild {}, as of now",
              name, guild_id);
}

// The newest file of the guild checked against the history (on its thread): a file the bot did not
// write that holds a backup of the guild is taken as one from `now`; one that the history's newest
// was not yet written over when the bot stopped, or that is gone or no backup, is written again
// from the history's newest.
void check_newest(HistoryStore& store, const fs::path& backups, Snowflake guild_id,
                  const std::vector<std::pair<std::int64_t, std::string>>& versions, const Logger& log, double now) {
    const fs::path file = backup_file_path(backups, guild_id);
    const std::string name = file.filename().string();
    std::optional<std::string> text;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
        try {
            text = read_text_file(file);
        } catch (const std::exception& e) {
            log->error("Error reading {}: {}", name, e.what());
            return;
        }
        // What a crash leaves of a newest file whose bytes had not reached the disk: it is written
        // again from the history, as one that is missing.
        if (text->empty()) text.reset();
    }
    if (text) {
        const std::string hash = host::sha256_hex(*text);
        if (!versions.empty() && versions.back().second == hash) return;
        const bool older = std::any_of(versions.begin(), versions.end(),
                                       [&hash](const auto& version) { return version.second == hash; });
        if (!older && backup_of(*text, guild_id)) {
            take_found(store, *text, name, guild_id, log, now);
            return;
        }
        if (versions.empty()) {
            log->error("DovaRaze: {} is no backup of guild {}; it is left as it is", name, guild_id);
            return;
        }
        if (!older) log->error("DovaRaze: {} is no backup of guild {}; the newest backup is written again", name, guild_id);
    }
    if (versions.empty()) return;
    try {
        write_file_atomic(file, store.document(versions.back().first));
        if (!text || host::sha256_hex(*text) != versions.back().second)
            log->info("DovaRaze: {} is written again as the newest backup of guild {}", name, guild_id);
    } catch (const std::exception& e) {
        if (HistoryStore::damage(e)) throw;
        log->error("Error writing {} again: {}", name, e.what());
    }
}

// The files of before the history, imported once it can be written; until then they stay where
// they are, for a start that can.
void import_files(HistoryStore& store, const fs::path& backups, const Logger& log, double now,
                  const legacy_files::DebtReader& read_debt) {
    const legacy_files::Found found = legacy_files::read(backups, log, now, read_debt);
    try {
        store.import(found.imported, now);
    } catch (const std::exception& e) {
        if (HistoryStore::damage(e)) throw;
        log->error("The files of before the history could not be imported into it ({}); they are left as they are, "
                   "for a later start",
                   e.what());
        return;
    }
    legacy_files::set_aside(found.files, log);
}

}  // namespace

History::History(const Context& context, fs::path data_folder)
    : context_(context),
      data_folder_(std::move(data_folder)),
      database_(context, data_folder_ / HistoryStore::kFileName),
      versions_(context, database_),
      made_(context, database_),
      copies_(context, database_),
      files_(&context.clock()) {}

// The beat is a task of the protection's: the unload ends it, and it keeps this object meanwhile.
History::~History() = default;

host::Async<void> History::confirm_clock() {
    if (co_await context_.bot.confirm_clock(host::Duration(kClockConfirmSeconds))) co_return;
    context_.log->warn("DovaRaze: The bot's clock is not confirmed by Discord's answers: the history is judged on the "
                       "machine's clock as it reads ({}), which may be off; a row ahead of it is left out, and what "
                       "fell due by it is pruned",
                       host::format_iso8601(context_.clock().now()));
}

host::Async<void> History::open(legacy_files::DebtReader read_debt) {
    if (stage_ != Stage::unopened) co_return;
    stage_ = Stage::opening;
    // What is judged by age below (a row ahead of now, what fell due while the bot was stopped) is
    // judged on a clock Discord's answers confirmed: a machine's clock off by half an hour at the
    // start would leave out all an attack cut by a stop was owed, or prune what it still needs.
    co_await confirm_clock();
    auto read = [backups = context_.folders.backups, log = context_.log, now = context_.clock().time(),
                 read_debt = std::move(read_debt)](HistoryStore& store) {
        if (store.writable() && !store.imported()) import_files(store, backups, log, now, read_debt);
        const auto hashes = store.hashes(now);
        std::set<Snowflake> guilds = guilds_with_files(backups);
        for (const auto& [guild_id, versions] : hashes) guilds.insert(guild_id);
        static const std::vector<std::pair<std::int64_t, std::string>> kNone;
        for (Snowflake guild_id : guilds) {
            auto it = hashes.find(guild_id);
            check_newest(store, backups, guild_id, it == hashes.end() ? kNone : it->second, log, now);
        }
        return store.load(now);
    };
    history_rows::Loaded loaded = co_await database_.open(std::move(read));
    previous_ = std::move(loaded.previous);
    versions_.load(std::move(loaded.versions), std::move(loaded.spans), loaded.next_span);
    made_.load(loaded.made, loaded.pending_creations);
    restorations_ = std::move(loaded.restorations);
    debts_ = std::move(loaded.debts);
    counted_ = std::move(loaded.counted);
    pending_acts_ = std::move(loaded.pending_acts);
    seen_before_ = std::move(loaded.seen);
    protected_before_ = std::move(loaded.protected_since);
    stage_ = Stage::open;
    for (const auto& [guild_id, kept] : debts_) note_needed(kept);
    // What fell due while the bot was stopped goes now.
    for (Snowflake guild_id : versions_.guilds()) prune(guild_id);
    beating_ = context_.spawn(beat(), "noting that the bot is alive");
}

std::string History::unkept_text() const {
    const std::optional<HistoryDatabase::Trouble>& trouble = database_.trouble();
    return fmt::format("⚠️ What this states could not be written to the bot's history ({}: {}). It is kept in memory "
                       "and written as soon as the history can be; a stop before then forgets it.",
                       HistoryStore::kFileName, trouble ? trouble->why : std::string("it is not open"));
}

host::Async<void> History::beat() {
    for (;;) {
        co_await context_.clock().sleep(host::Duration(kBeatSeconds));
        const double now = context_.clock().time();
        // What was counted, and what was intended and has ended, more than an hour ago goes with it.
        database_.note_beat(now, seen(false), now - 3600);
    }
}

std::vector<history_rows::Seen> History::seen(bool last) const {
    return seen_moments_ ? seen_moments_(last) : std::vector<history_rows::Seen>{};
}

host::Async<std::vector<Snowflake>> History::counted_since(Snowflake guild_id, double since) {
    // Before the start has read the history (a step of the clock as Discord's answers confirm it,
    // while it waits), there is nothing to ask.
    if (stage_ != Stage::open) co_return std::vector<Snowflake>{};
    auto read = [guild_id, since](HistoryStore& store) -> std::pair<std::vector<Snowflake>, std::string> {
        try {
            return {store.counted_since(guild_id, since), {}};
        } catch (const std::exception& e) {
            return {{}, e.what()};
        }
    };
    auto [counted, error] = co_await database_.run(std::move(read));
    // What the loop still holds was counted lately: only what a long gap may reach is missing.
    if (!error.empty())
        context_.log->error("Error reading what was counted in guild {} from {}: {}", guild_id,
                            HistoryStore::kFileName, error);
    co_return counted;
}

void History::note_counted(Snowflake guild_id, Snowflake entry_id, const std::string& action_type, Snowflake actor,
                           double at) {
    database_.note_counted(history_rows::Counted{guild_id, entry_id, action_type, actor, at});
}

void History::note_counted(const std::optional<history_rows::Counted>& counted,
                           const history_rows::PendingPunishment& punishment) {
    database_.note_pending_punishment(punishment, counted);
}

void History::note_protected(Snowflake guild_id, double since) {
    database_.note_protected(history_rows::Protected{guild_id, since});
}

void History::note_pending_punishment(const history_rows::PendingPunishment& punishment) {
    database_.note_pending_punishment(punishment);
}

void History::note_report(const history_rows::PendingPost& report) { database_.note_report(report); }

void History::note_restoration(history_rows::Restoration row) { database_.note_restoration(std::move(row)); }

host::Async<void> History::close() {
    beating_.cancel();
    if (stage_ != Stage::open) co_return;
    stage_ = Stage::closed;
    database_.note_stop(context_.clock().time(), seen(true));
    if (!co_await database_.noted_written()) {
        const std::optional<HistoryDatabase::Trouble>& trouble = database_.trouble();
        context_.log->error("DovaRaze: What the bot noted and could not write to {} ({}) is lost with the stop",
                            HistoryStore::kFileName, trouble ? trouble->why : std::string("it is not open"));
    }
    co_await copies_.close();
    co_await database_.close();
}

host::Async<BackupVersion> History::record_backup(Snowflake guild_id, std::string text, double read_at) {
    std::vector<NewBackup> one;
    one.push_back(NewBackup{guild_id, std::move(text), read_at});
    std::vector<Recorded> recorded = co_await record_backups(std::move(one));
    if (recorded.front().error) std::rethrow_exception(recorded.front().error);
    co_return *recorded.front().version;
}

host::Async<std::vector<History::Recorded>> History::record_backups(std::vector<NewBackup> backups) {
    const double written_at = context_.clock().time();
    // The documents compressed and hashed on the files' thread: the history's thread holds the
    // database for their rows alone.
    auto prepare = [&backups, written_at] {
        std::vector<HistoryStore::PreparedVersion> rows;
        rows.reserve(backups.size());
        for (const NewBackup& backup : backups)
            rows.push_back(HistoryStore::prepare(backup.guild_id, backup.text, backup.read_at, written_at, false));
        return rows;
    };
    std::vector<HistoryStore::PreparedVersion> rows = co_await files_.run(std::move(prepare));
    // The versions committed in one transaction: the durable write of every backup of them.
    auto insert = [&rows](HistoryStore& store) -> std::pair<std::vector<BackupVersion>, std::string> {
        try {
            return {store.add_versions(rows), {}};
        } catch (const std::exception& e) {
            return {{}, e.what()};
        }
    };
    auto [versions, error] = co_await database_.run(std::move(insert));
    std::vector<Recorded> out(backups.size());
    if (!error.empty()) {
        const auto failed = std::make_exception_ptr(std::runtime_error(
            fmt::format("the history {} could not be written: {}", HistoryStore::kFileName, error)));
        for (Recorded& recorded : out) recorded.error = failed;
        co_return out;
    }
    // Then each newest file, a copy of its version: written whole and renamed into place, without a
    // wait for the disk of its own. A crash that loses one leaves the older file (or an empty one,
    // or none) where the history holds the newer version, and the next start writes it again from
    // the history.
    auto write = [&backups, folder = context_.folders.backups] {
        std::vector<std::exception_ptr> errors(backups.size());
        for (std::size_t i = 0; i < backups.size(); ++i) {
            try {
                write_file_atomic(backup_file_path(folder, backups[i].guild_id), backups[i].text, Flush::lazy);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
        return errors;
    };
    const std::vector<std::exception_ptr> errors = co_await files_.run(std::move(write));
    std::vector<std::int64_t> unwritten;
    for (std::size_t i = 0; i < backups.size(); ++i) {
        if (!errors[i]) {
            out[i].version = versions[i];
            versions_.add(backups[i].guild_id, versions[i]);
            continue;
        }
        out[i].error = errors[i];
        unwritten.push_back(versions[i].id);
    }
    if (unwritten.empty()) co_return out;
    // No backup the format's file does not hold. Should the history refuse even that, the next
    // start finds the version newer than the file and writes the file again.
    auto remove = [unwritten](HistoryStore& store) {
        for (std::int64_t id : unwritten) {
            try {
                store.remove_version(id);
            } catch (const std::exception&) {
            }
        }
    };
    co_await database_.run(std::move(remove));
    co_return out;
}

host::Async<void> History::notice_newest(Snowflake guild_id) {
    std::vector<std::pair<std::int64_t, std::string>> known;
    // The hashes are asked for on the thread, where the versions are.
    auto check = [backups = context_.folders.backups, log = context_.log, guild_id,
                  now = context_.clock().time()](HistoryStore& store) -> std::optional<BackupVersion> {
        const auto hashes = store.hashes(now);
        auto it = hashes.find(guild_id);
        static const std::vector<std::pair<std::int64_t, std::string>> kNone;
        const auto& versions = it == hashes.end() ? kNone : it->second;
        const std::size_t before = versions.size();
        check_newest(store, backups, guild_id, versions, log, now);
        const auto after = store.hashes(now);
        auto now_kept = after.find(guild_id);
        if (now_kept == after.end() || now_kept->second.size() == before) return std::nullopt;
        BackupVersion found;
        found.id = now_kept->second.back().first;
        found.read_at = now;
        found.written_at = now;
        found.found = true;
        return found;
    };
    const std::optional<BackupVersion> found = co_await database_.run(std::move(check));
    if (found) versions_.add(guild_id, *found);
}

void History::note_debt(history_rows::DebtChanges rows) {
    note_needed(rows);
    database_.note_debt(std::move(rows));
}

void History::note_needed(const history_rows::DebtChanges& rows) {
    if (rows.cleared) needed_read_at_.erase(rows.guild_id);
    if (rows.losses.empty() && rows.losses_gone.empty()) return;
    std::map<Snowflake, double>& needed = needed_read_at_[rows.guild_id];
    for (Snowflake deleted_id : rows.losses_gone) needed.erase(deleted_id);
    for (const history_rows::LossRow& loss : rows.losses) {
        if (loss.open)
            needed[loss.deleted_id] = loss.form_read_at;
        else
            needed.erase(loss.deleted_id);
    }
    if (needed.empty()) needed_read_at_.erase(rows.guild_id);
}

void History::prune(Snowflake guild_id) {
    // The versions the open losses' forms were read from stay while they are open.
    std::set<std::int64_t> needed;
    if (auto reads = needed_read_at_.find(guild_id); reads != needed_read_at_.end())
        for (const auto& [deleted_id, read_at] : reads->second)
            for (const BackupVersion& version : versions_.versions(guild_id))
                if (version.read_at == read_at) needed.insert(version.id);
    versions_.prune(guild_id, needed);
    const std::vector<BackupVersion>& kept = versions_.versions(guild_id);
    if (!kept.empty()) made_.versions_kept(guild_id, kept.front().read_at);
}

}  // namespace dovaraze
