// The debt files the bot kept before the history database (`backup_<guild id>.json.owed`, its last
// good copy and its journal), read at the first start to be imported: each entry judged as the bot
// judged it, the whole file with its journal on top. Pure: nothing is written here, and only the
// journal is read.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/recovery/repair_debt.hpp"
#include "dovaraze/recovery/run_ledger.hpp"
#include "host/json.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dovaraze::legacy_debt_text {

using host::json;

// One entry of a guild's files: a punished actor, a loss, an attacker's ledger, one of their
// actions (by attacker and entry).
enum class List : std::uint8_t { punished, loss, attacker, action };
struct Key {
    List list = List::loss;
    Snowflake id = 0;
    Snowflake entry = 0;
    auto operator<=>(const Key&) const = default;
};

// A guild's debt and ledger as its files held them.
struct Kept {
    std::shared_ptr<RepairDebt> debt;
    std::shared_ptr<RunLedger> ledger;
};

// The first and past-the-last keys of an attacker's actions.
std::pair<Key, Key> actions_of(Snowflake attacker);

// A loss, and a punishment, as a run writes them (the history's rows are held to the same); each
// throws std::runtime_error naming what is wrong with it.
Loss loss_of(const json& entry);
Punished punished_of(const json& entry);

// A whole number above 0 written as text; std::runtime_error otherwise.
Snowflake id_text(const std::string& text);

// A guild's files judged: what the file (or its copy) holds, with its journal on top when the
// journal was written after it.
struct Judged : JudgedEntries<Key, json> {
    std::uint64_t generation = 0;  // the whole file's
    bool journal_read = false;
};

// A guild's journal as read: its lines after the first, which names the guild and the whole file
// it was written after.
struct Journal {
    bool there = false;
    std::uint64_t generation = 0;
    // Each complete line: its list and whether it is the entry's going, and its value; or why it
    // was refused.
    struct Line {
        List list = List::loss;
        bool gone = false;
        json value;
    };
    std::vector<std::variant<Line, std::string>> lines;
    std::size_t kept_bytes = 0;  // up to the end of the last complete line
    std::size_t bytes = 0;
};

// Throws FileError when the journal is there but cannot be read; a journal that names another
// guild, or whose first line is cut short, is not there.
Journal read_journal(const std::filesystem::path& path, Snowflake guild_id, const Logger& log, const std::string& name);
// What the whole file (or its copy) holds; throws for a value that is no such file at all.
void take_whole_file(Judged& out, const json& file, Snowflake guild_id);
// The journal's lines on top of what the whole file holds. A refused line leaves its entry as it
// was before it.
void replay(Judged& out, const Journal& journal);
// Owed to nobody punished, a loss would be made for nobody's repair: refused.
bool owed_by_nobody(const json& loss, const Judged& judged);
void refuse_owed_by_nobody(Judged& out);
// The debt and ledger the sound entries make.
Kept kept_of(Snowflake guild_id, const Judged& judged);

}  // namespace dovaraze::legacy_debt_text
