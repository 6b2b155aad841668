// The text of a guild's debt files (DebtFiles): each entry as the files write it, a journal's
// lines, and the files judged as they are read back (the whole file, its journal on top) into the
// debt and ledger a start works from. Pure: no file is written here, and only the journal is read.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/recovery/debt_files.hpp"
#include "host/json.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dovaraze::debt_text {

using Key = DebtFiles::Key;
using List = DebtFiles::List;
using host::json;

// Each entry's text, as the files hold it.
std::string loss_text(const Loss& loss);
std::string punished_text(Snowflake actor, const Punished& how);
std::string attacker_text(Snowflake attacker, const RunLedger::Attacker& who);
std::string action_text(Snowflake attacker, Snowflake entry, double at, bool taken);

// A journal's first line (the guild, and the whole file it follows), an entry set, an entry gone.
std::string journal_header(Snowflake guild_id, std::uint64_t generation);
std::string set_line(const Key& key, const std::string& text);
std::string gone_line(const Key& key);

// The whole file: every list in its order, each entry of `entries` as its text (`bytes` of them).
std::string whole_text(Snowflake guild_id, std::uint64_t generation, const std::map<Key, std::string>& entries,
                       std::size_t bytes);

// The first and past-the-last keys of an attacker's actions.
std::pair<Key, Key> actions_of(Snowflake attacker);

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
DebtFiles::Kept kept_of(Snowflake guild_id, const Judged& judged);

}  // namespace dovaraze::debt_text
