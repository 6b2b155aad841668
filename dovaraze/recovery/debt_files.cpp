#include "dovaraze/recovery/debt_files.hpp"

#include "dovaraze/recovery/debt_text.hpp"

#include "host/unique_fd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;
using Key = DebtFiles::Key;
using List = DebtFiles::List;

using namespace debt_text;

namespace {

constexpr const char* kSuffix = ".owed";
constexpr const char* kJournalSuffix = ".journal";
// A debt whose whole text is no larger is written whole at every change: as cheap as an append,
// and its file then holds all of it.
constexpr std::size_t kWholeBelow = 8 * 1024;
// A write that failed is tried again after 1, 2, 4 … 30 seconds, this many times; then at the next
// change, or the next flush.
constexpr int kMostTries = 8;
constexpr host::Duration kLongestRetryWait = std::chrono::seconds{30};
// A flush gives a failing write this many more tries before it returns.
constexpr int kFlushTries = 3;

void sync_folder(const fs::path& folder) {
    // Makes a new file's name durable; a folder that cannot be opened only loses that guarantee.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

fs::path debt_path(const fs::path& folder, Snowflake guild_id) {
    return folder / fmt::format("backup_{}.json{}", guild_id, kSuffix);
}

// The guild a file of the folder is for: the debt file, its copy or its journal; none when the
// name is no such file's.
std::optional<Snowflake> guild_of(const std::string& name) {
    static const std::regex pattern(R"(backup_([1-9][0-9]*)\.json\.owed(\.prev|\.journal)?)");
    std::smatch match;
    if (!std::regex_match(name, match, pattern)) return std::nullopt;
    try {
        return id_text(match[1].str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

host::Duration retry_wait(int failures) {
    const double seconds = std::ldexp(1.0, std::min(failures, 8) - 1);
    return std::min(host::Duration(seconds), kLongestRetryWait);
}

}  // namespace

// One changed entry, as text (none: it went).
struct DebtFiles::Batch {
    struct Line {
        Key key;
        std::optional<std::string> text;
    };
    Snowflake guild_id = 0;
    bool cleared = false;
    std::vector<Line> lines;
};

struct DebtFiles::Outcome {
    std::vector<std::pair<Snowflake, std::string>> failed;  // guild, why
};

// The files as the file thread keeps them: the text of every entry of each guild, and what is on
// disk of it.
class DebtFiles::Disk {
public:
    Disk(const Logger& log, fs::path folder) : log_(log), folder_(std::move(folder)), files_(log, MissingFile::load_copy) {}

    Loaded read_all(std::chrono::system_clock::time_point now);
    Outcome write(const std::vector<Batch>& batches, std::chrono::system_clock::time_point now);
    // Every guild's file with a journal written whole, the journal gone.
    void compact_all(std::chrono::system_clock::time_point now);

private:
    struct Guild {
        std::map<Key, std::string> entries;
        std::size_t bytes = 0;  // of the entries' text
        std::uint64_t generation = 0;
        std::size_t file_bytes = 0;     // of the whole file, as last written
        std::size_t journal_bytes = 0;  // none: no journal of this generation
        bool compact = false;           // the files may not hold what the entries say: written whole next
        bool there = false;             // some file of the guild may be on disk
    };
    std::optional<Kept> read(Snowflake guild_id, std::chrono::system_clock::time_point now);
    void write(Snowflake guild_id, Guild& guild, const Batch& batch, std::chrono::system_clock::time_point now);
    void compact(Snowflake guild_id, Guild& guild, std::chrono::system_clock::time_point now);
    void append(Snowflake guild_id, Guild& guild, const std::string& lines);
    std::string whole_text(Snowflake guild_id, const Guild& guild) const;

    Logger log_;
    fs::path folder_;
    KeptJsonFiles files_;
    std::map<Snowflake, Guild> guilds_;
};

DebtFiles::Loaded DebtFiles::Disk::read_all(std::chrono::system_clock::time_point now) {
    Loaded out;
    std::set<Snowflake> guilds;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(folder_, ec))
        if (const std::optional<Snowflake> guild_id = guild_of(file.path().filename().string())) guilds.insert(*guild_id);
    for (Snowflake guild_id : guilds)
        if (std::optional<Kept> kept = read(guild_id, now)) out.emplace(guild_id, std::move(*kept));
    return out;
}

std::optional<DebtFiles::Kept> DebtFiles::Disk::read(Snowflake guild_id, std::chrono::system_clock::time_point now) {
    const fs::path path = debt_path(folder_, guild_id);
    const fs::path journal_file = journal_path(path);
    const std::string name = path.filename().string();
    auto error = [&](const std::string& why) {
        log_->error("Error reading what guild {} is owed from {}: {}", guild_id, name, why);
    };
    Guild& guild = guilds_[guild_id];
    guild.there = true;
    Journal journal;
    try {
        journal = read_journal(journal_file, guild_id, log_, journal_file.filename().string());
    } catch (const std::exception& e) {
        error(e.what());
    }
    auto judge = [&](const json& file) {
        Judged out;
        take_whole_file(out, file, guild_id);
        // A journal older than the file was written before it, and the file holds all of it.
        if (journal.there && journal.generation >= out.generation) {
            replay(out, journal);
            out.journal_read = true;
        }
        refuse_owed_by_nobody(out);
        return out;
    };
    auto fits = [](const Key& key, const json& entry, const Judged& judged) {
        return key.list != List::loss || !owed_by_nobody(entry, judged);
    };
    auto refused = [&](std::size_t count, const std::vector<std::string>& why) {
        error(fmt::format("{} entries refused ({})", count, fmt::join(why, "; ")));
    };
    auto taken = [&](const Key& key) {
        static constexpr const char* kWhat[] = {"The punishment of {} in guild {}", "The loss of {} owed to guild {}",
                                                "The ledger of the runs after {} in guild {}",
                                                "An action of {} in guild {}"};
        log_->info("{} is taken from the last good copy of {}",
                   fmt::format(fmt::runtime(kWhat[static_cast<int>(key.list)]), key.id, guild_id), name);
    };
    std::optional<Judged> judged;
    try {
        judged = files_.load_entries(path, judge, fits, error, refused, taken, now);
    } catch (const std::exception& e) {
        error(e.what());
    }
    // Neither the file nor its copy: what the journal holds is all there is.
    if (!judged && journal.there) judged = judge(json{{"guild_id", guild_id}, {"punished", json::array()},
                                                      {"losses", json::array()}, {"ledger", json::array()}});
    if (!judged) return std::nullopt;
    guild.generation = judged->generation;
    if (judged->journal_read) {
        guild.generation = std::max(guild.generation, journal.generation);
        guild.journal_bytes = journal.kept_bytes;
        if (journal.kept_bytes < journal.bytes) {
            log_->warn("The last line of {} was cut short, as by a crash while it was written; what came before it "
                       "is kept",
                       journal_file.filename().string());
            // Cut back to its last whole line, so that the next append starts a line of its own.
            if (::truncate(journal_file.c_str(), static_cast<off_t>(journal.kept_bytes)) != 0) guild.compact = true;
        }
    }
    guild.compact = guild.compact || judged->refused_count() > 0;
    for (const auto& [key, value] : judged->sound) {
        std::string text = value.dump();
        guild.bytes += text.size() + 1;
        guild.entries.emplace(key, std::move(text));
    }
    guild.file_bytes = guild.bytes;
    if (judged->sound.empty()) return std::nullopt;
    return kept_of(guild_id, *judged);
}

DebtFiles::Outcome DebtFiles::Disk::write(const std::vector<Batch>& batches, std::chrono::system_clock::time_point now) {
    Outcome out;
    for (const Batch& batch : batches) {
        Guild& guild = guilds_[batch.guild_id];
        try {
            write(batch.guild_id, guild, batch, now);
        } catch (const std::exception& e) {
            // What the files hold is not known now: the next write is whole.
            guild.compact = true;
            guild.there = true;
            out.failed.emplace_back(batch.guild_id, e.what());
        }
        if (!guild.there && guild.entries.empty()) guilds_.erase(batch.guild_id);
    }
    return out;
}

void DebtFiles::Disk::compact_all(std::chrono::system_clock::time_point now) {
    for (auto& [guild_id, guild] : guilds_) {
        if (guild.journal_bytes == 0 || guild.entries.empty()) continue;
        try {
            compact(guild_id, guild, now);
        } catch (const std::exception& e) {
            // The file and its journal still read as they are.
            log_->warn("Could not write what guild {} is owed whole: {}; its journal stays", guild_id, e.what());
        }
    }
}

void DebtFiles::Disk::write(Snowflake guild_id, Guild& guild, const Batch& batch,
                            std::chrono::system_clock::time_point now) {
    std::string lines;
    auto gone = [&](const Key& key) {
        bool went = false;
        if (key.list == List::attacker) {
            // An attacker's actions go with them.
            const auto [first, last] = actions_of(key.id);
            for (auto it = guild.entries.lower_bound(first); it != guild.entries.end() && it->first <= last;) {
                guild.bytes -= it->second.size() + 1;
                it = guild.entries.erase(it);
                went = true;
            }
        }
        if (auto it = guild.entries.find(key); it != guild.entries.end()) {
            guild.bytes -= it->second.size() + 1;
            guild.entries.erase(it);
            went = true;
        }
        if (went) lines += gone_line(key);
    };
    if (batch.cleared) {
        for (const auto& [key, text] : guild.entries) lines += gone_line(key);
        guild.entries.clear();
        guild.bytes = 0;
    }
    for (const Batch::Line& line : batch.lines) {
        if (!line.text) {
            gone(line.key);
            continue;
        }
        auto [it, fresh] = guild.entries.try_emplace(line.key);
        if (!fresh && it->second == *line.text) continue;
        guild.bytes += line.text->size() + 1;
        if (!fresh) guild.bytes -= it->second.size() + 1;
        it->second = *line.text;
        lines += set_line(line.key, *line.text);
    }
    if (lines.empty() && !guild.compact) return;
    const fs::path path = debt_path(folder_, guild_id);
    if (guild.entries.empty()) {
        if (!guild.there) return;
        // Nothing is owed: written so first, so that whichever file a crash leaves says so; then
        // the copy goes before the file, which a missing file would otherwise be read from.
        if (guild.compact || lines.empty())
            compact(guild_id, guild, now);
        else
            append(guild_id, guild, lines);
        for (const fs::path& file : {previous_copy_path(path), path, journal_path(path)}) {
            std::error_code ec;
            fs::remove(file, ec);
            if (ec) throw FileError(ec.value(), file);
        }
        guild = Guild{};
        return;
    }
    if (guild.compact || !guild.there || guild.bytes <= kWholeBelow ||
        guild.journal_bytes + lines.size() > std::max(guild.file_bytes, kWholeBelow))
        compact(guild_id, guild, now);
    else
        append(guild_id, guild, lines);
}

std::string DebtFiles::Disk::whole_text(Snowflake guild_id, const Guild& guild) const {
    return debt_text::whole_text(guild_id, guild.generation, guild.entries, guild.bytes);
}

void DebtFiles::Disk::compact(Snowflake guild_id, Guild& guild, std::chrono::system_clock::time_point now) {
    const fs::path path = debt_path(folder_, guild_id);
    ++guild.generation;
    const std::string text = whole_text(guild_id, guild);
    guild.there = true;
    files_.save(path, text, now);
    guild.file_bytes = text.size();
    guild.compact = false;
    // Older than the file now, the journal is not read; a crash before it goes leaves it so.
    std::error_code ec;
    fs::remove(journal_path(path), ec);
    guild.journal_bytes = 0;
}

void DebtFiles::Disk::append(Snowflake guild_id, Guild& guild, const std::string& lines) {
    const fs::path path = journal_path(debt_path(folder_, guild_id));
    const bool fresh = guild.journal_bytes == 0;
    const std::string text = fresh ? journal_header(guild_id, guild.generation) + lines : lines;
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : O_APPEND), 0666);
    if (raw < 0) throw FileError(errno, path);
    host::UniqueFd fd(raw);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw FileError(errno, path);
    if (fd.close() != 0) throw FileError(errno, path);
    if (fresh) sync_folder(path.parent_path());
    guild.journal_bytes += text.size();
}

DebtFiles::DebtFiles(const Context& context, Lookup lookup)
    : context_(context),
      lookup_(std::move(lookup)),
      wrote_(context.clock()),
      retry_now_(context.clock()),
      disk_(std::make_unique<Disk>(context.log, context.folders.backups)),
      writer_(&context.clock()) {}

DebtFiles::~DebtFiles() = default;

fs::path DebtFiles::path_for(const fs::path& backup_file) {
    return backup_file.parent_path() / (backup_file.filename().string() + kSuffix);
}

fs::path DebtFiles::journal_path(const fs::path& debt_file) {
    return fs::path(debt_file.string() + kJournalSuffix);
}

host::Async<DebtFiles::Loaded> DebtFiles::load() {
    auto read = [disk = disk_.get(), now = context_.clock().now()] { return disk->read_all(now); };
    co_return co_await writer_.run(std::move(read));
}

void DebtFiles::merge(Snowflake guild_id, RepairDebt& into, const RepairDebt& loaded) {
    // What was noted since the start: the open loss of each item, and who was charged.
    std::map<Snowflake, Snowflake> open_items;
    std::set<Snowflake> charged;
    for (const auto& [deleted_id, loss] : into.losses()) {
        if (loss.open()) open_items[loss.item] = deleted_id;
        if (loss.actor != 0) charged.insert(loss.actor);
    }
    for (const auto& [deleted_id, read] : loaded.losses()) {
        if (into.find(deleted_id)) continue;
        Loss loss = read;
        if (auto again = open_items.find(loss.item); loss.open() && again != open_items.end()) {
            const Loss& newer = *into.find(again->second);
            if (newer.lost_at >= loss.lost_at) {
                // The item stood again as what was deleted since: this loss of it is over.
                loss.state = Loss::State::made;
                loss.made_id = newer.deleted_id;
                loss.waits_for.reset();
                loss.reason.clear();
                Dirty& dirty = dirty_[guild_id];
                dirty.losses.insert(deleted_id);
                ++noted_;
            } else {
                into.made(newer.deleted_id, deleted_id);
            }
        }
        into.put_back(std::move(loss));
    }
    for (const auto& [actor, how] : loaded.punished()) {
        if (into.punished(actor)) continue;
        if (charged.count(actor))
            into.owe(actor, how);
        else
            into.put_back(actor, how);
    }
}

void DebtFiles::opened(const std::set<Snowflake>& loaded) {
    for (Snowflake guild_id : loaded) {
        on_disk_.insert(guild_id);
        // What was read is the debt's now: a debt that went before it was read takes none of it.
        if (auto dirty = dirty_.find(guild_id); dirty != dirty_.end()) dirty->second.cleared = false;
    }
    open_ = true;
    wrote_.notify_all();
    if (!dirty_.empty()) kick();
}

void DebtFiles::changed(Snowflake guild_id, RepairDebt* debt, RunLedger* ledger) {
    if (!debt) {
        if (ledger) ledger->take_changes();
        if (!on_disk_.count(guild_id) && !dirty_.count(guild_id)) return;
        Dirty& dirty = dirty_[guild_id];
        dirty = Dirty{};
        dirty.cleared = true;
    } else {
        RepairDebt::Changes changes = debt->take_changes();
        RunLedger::Changes runs = ledger ? ledger->take_changes() : RunLedger::Changes{};
        // The ledgers of the punished alone are kept: what a run after a restart reaches back to.
        std::erase_if(runs.attackers, [&](Snowflake attacker) { return !debt->punished(attacker); });
        std::erase_if(runs.actions, [&](const auto& action) { return !debt->punished(action.first); });
        if (changes.empty() && runs.empty()) return;
        Dirty& dirty = dirty_[guild_id];
        dirty.losses.merge(changes.losses);
        dirty.punished.merge(changes.punished);
        dirty.attackers.merge(runs.attackers);
        dirty.actions.merge(runs.actions);
    }
    ++noted_;
    if (writing_)
        retry_now_.notify_all();
    else
        kick();
}

std::vector<DebtFiles::Batch> DebtFiles::take_batches() {
    std::map<Snowflake, Dirty> dirty = std::exchange(dirty_, {});
    // Written again whole, changed or not.
    for (Snowflake guild_id : retry_) dirty[guild_id];
    std::vector<Batch> out;
    for (auto& [guild_id, changed] : dirty) {
        Batch batch;
        batch.guild_id = guild_id;
        batch.cleared = changed.cleared;
        const Source source = lookup_(guild_id);
        if (!source.debt) {
            batch.cleared = true;
            on_disk_.erase(guild_id);
            out.push_back(std::move(batch));
            continue;
        }
        on_disk_.insert(guild_id);
        const RepairDebt& debt = *source.debt;
        const RunLedger::Attacker* no_one = nullptr;
        auto ledger_of = [&](Snowflake attacker) {
            if (!source.ledger || !debt.punished(attacker)) return no_one;
            auto it = source.ledger->attackers().find(attacker);
            return it == source.ledger->attackers().end() ? no_one : &it->second;
        };
        std::vector<Batch::Line> gone_last;
        // A punishment given or gone brings the attacker's whole ledger, or takes it.
        for (Snowflake actor : changed.punished) {
            changed.attackers.insert(actor);
            const Punished* how = debt.punished(actor);
            if (!how) {
                gone_last.push_back({Key{List::punished, actor, 0}, std::nullopt});
                continue;
            }
            batch.lines.push_back({Key{List::punished, actor, 0}, punished_text(actor, *how)});
            if (const RunLedger::Attacker* who = ledger_of(actor)) {
                for (const auto& [entry_id, at] : who->uncovered) changed.actions.emplace(actor, entry_id);
                for (const auto& [entry_id, at] : who->taken_up) changed.actions.emplace(actor, entry_id);
            }
        }
        for (Snowflake deleted_id : changed.losses) {
            const Loss* loss = debt.find(deleted_id);
            batch.lines.push_back({Key{List::loss, deleted_id, 0},
                                   loss ? std::optional<std::string>(loss_text(*loss)) : std::nullopt});
        }
        for (Snowflake attacker : changed.attackers) {
            const RunLedger::Attacker* who = ledger_of(attacker);
            batch.lines.push_back({Key{List::attacker, attacker, 0},
                                   who ? std::optional<std::string>(attacker_text(attacker, *who)) : std::nullopt});
        }
        for (const auto& [attacker, entry_id] : changed.actions) {
            const RunLedger::Attacker* who = ledger_of(attacker);
            // Gone with the attacker's own entry.
            if (!who) continue;
            std::optional<std::string> text;
            if (auto it = who->uncovered.find(entry_id); it != who->uncovered.end())
                text = action_text(attacker, entry_id, it->second, false);
            else if (auto taken = who->taken_up.find(entry_id); taken != who->taken_up.end())
                text = action_text(attacker, entry_id, taken->second, true);
            batch.lines.push_back({Key{List::action, attacker, entry_id}, std::move(text)});
        }
        // A punishment goes once its losses have: a journal cut short between keeps them owed by
        // someone punished.
        batch.lines.insert(batch.lines.end(), gone_last.begin(), gone_last.end());
        out.push_back(std::move(batch));
    }
    return out;
}

void DebtFiles::kick() {
    if (!open_ || writing_) return;
    writing_ = true;
    context_.start(write_out(), "writing what the guilds are owed");
}

host::Async<void> DebtFiles::write_out() {
    const std::weak_ptr<bool> alive = alive_;
    int failures = 0;
    for (;;) {
        if (dirty_.empty()) {
            if (retry_.empty()) break;
            // Left to the next change, or the next flush.
            if (failures >= kMostTries && flushing_ == 0) break;
            const host::Duration wait = flushing_ > 0 ? host::Duration(0.5) : retry_wait(failures);
            co_await retry_now_.wait_for(wait);
            if (alive.expired()) co_return;
            if (dirty_.empty() && retry_.empty()) break;
        }
        std::vector<Batch> batches = take_batches();
        const std::uint64_t covered = noted_;
        const std::set<Snowflake> retried = std::exchange(retry_, {});
        // Named, not a temporary inside the co_await: GCC 12 destroys such a lambda twice.
        auto write = [disk = disk_.get(), batches = std::move(batches), now = context_.clock().now()] {
            return disk->write(batches, now);
        };
        const Outcome outcome = co_await writer_.run(std::move(write));
        if (alive.expired()) co_return;
        for (const auto& [guild_id, why] : outcome.failed) {
            retry_.insert(guild_id);
            context_.log->error("Error writing what guild {} is owed to {}: {}; it is written again", guild_id,
                                debt_path(context_.folders.backups, guild_id).filename().string(), why);
        }
        for (Snowflake guild_id : retried)
            if (!retry_.count(guild_id))
                context_.log->info("What guild {} is owed is written after all", guild_id);
        failures = outcome.failed.empty() ? 0 : failures + 1;
        written_ = covered;
        wrote_.notify_all();
    }
    writing_ = false;
    wrote_.notify_all();
}

host::Async<void> DebtFiles::flush_whole() {
    const std::weak_ptr<bool> alive = alive_;
    co_await flush();
    if (alive.expired()) co_return;
    auto compact = [disk = disk_.get(), now = context_.clock().now()] { disk->compact_all(now); };
    co_await writer_.run(std::move(compact));
}

host::Async<void> DebtFiles::flush() {
    const std::weak_ptr<bool> alive = alive_;
    while (!open_) {
        co_await wrote_.wait_for(std::chrono::seconds{1});
        if (alive.expired()) co_return;
    }
    const std::uint64_t target = noted_;
    ++flushing_;
    retry_now_.notify_all();
    int failed = 0;
    for (;;) {
        if (written_ >= target && retry_.empty()) break;
        if (!writing_) {
            if (dirty_.empty() && retry_.empty()) break;
            kick();
        }
        co_await wrote_.wait_for(std::chrono::minutes{1});
        if (alive.expired()) co_return;
        if (written_ >= target && !retry_.empty() && ++failed >= kFlushTries) {
            context_.log->error("What {} guilds are owed could not be written; it is written at their next change",
                                retry_.size());
            // Nothing goes on writing once the flush has given up: a stop's flush is the last.
            retry_.clear();
            retry_now_.notify_all();
            break;
        }
    }
    --flushing_;
}

}  // namespace dovaraze
