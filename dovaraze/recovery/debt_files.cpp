#include "dovaraze/recovery/debt_files.hpp"

#include "dovaraze/core/bounded_json.hpp"
#include "host/unique_fd.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;
using Key = DebtFiles::Key;
using List = DebtFiles::List;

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

struct KindName {
    LostKind kind;
    const char* name;
};
constexpr KindName kKinds[] = {{LostKind::category, "category"},
                               {LostKind::text_channel, "text_channel"},
                               {LostKind::voice_channel, "voice_channel"},
                               {LostKind::role, "role"}};
struct StateName {
    Loss::State state;
    const char* name;
};
constexpr StateName kStates[] = {{Loss::State::pinned, "pinned"},
                                 {Loss::State::owed, "owed"},
                                 {Loss::State::made, "made"},
                                 {Loss::State::impossible, "impossible"}};

const char* kind_name(LostKind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    return "";
}

const char* state_name(Loss::State state) {
    for (const StateName& s : kStates)
        if (s.state == state) return s.name;
    return "";
}

json loss_json(const Loss& loss) {
    json places = json::array();
    for (const RolePlace& place : loss.form.places)
        places.push_back(json{{"channel", place.channel}, {"allow", place.allow}, {"deny", place.deny}});
    json out = {{"kind", kind_name(loss.kind())},
                {"backed_up_id", loss.backed_up_id()},
                {"deleted_id", loss.deleted_id},
                {"item", loss.item},
                {"actor", loss.actor},
                {"lost_at", loss.lost_at},
                {"read_at", loss.form.read_at},
                {"record", loss.form.record},
                {"children", loss.form.children},
                {"places", std::move(places)},
                {"state", state_name(loss.state)},
                {"made_id", loss.made_id},
                {"reason", loss.reason}};
    out["waits_for"] = loss.waits_for ? json(*loss.waits_for) : json(nullptr);
    return out;
}

// A value read back: an id (a whole number above 0), a time, a flag; std::runtime_error naming the
// key otherwise.
Snowflake id_at(const json& object, const char* key, bool zero_too = false) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned() || (!zero_too && it->get<Snowflake>() == 0))
        throw std::runtime_error(fmt::format("\"{}\" is not an id", key));
    return it->get<Snowflake>();
}

double time_at(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0)
        throw std::runtime_error(fmt::format("\"{}\" is not a time", key));
    return it->get<double>();
}

bool flag_at(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) throw std::runtime_error(fmt::format("\"{}\" is not true or false", key));
    return it->get<bool>();
}

Snowflake id_text(const std::string& text) {
    Snowflake id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id == 0)
        throw std::runtime_error(fmt::format("\"{}\" is not an id", text));
    return id;
}

std::map<Snowflake, double> times_at(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) throw std::runtime_error(fmt::format("\"{}\" is not a map", key));
    std::map<Snowflake, double> out;
    for (const auto& [entry, at] : it->items()) {
        if (!at.is_number() || !std::isfinite(at.get<double>())) throw std::runtime_error("a time that is none");
        out[id_text(entry)] = at.get<double>();
    }
    return out;
}

// A loss as a run writes one: its kind and state named, its form a backup record of its own id,
// and its state and ids agreeing (one made names what stands for it; one owed, who owes it).
Loss loss_of(const json& entry) {
    if (!entry.is_object()) throw std::runtime_error("a loss that is not an object");
    Loss loss;
    const std::string kind = entry.value("kind", json()).is_string() ? entry["kind"].get<std::string>() : "";
    bool known = false;
    for (const KindName& k : kKinds)
        if (kind == k.name) loss.form.kind = k.kind, known = true;
    if (!known) throw std::runtime_error(fmt::format("a loss of no known kind \"{}\"", kind));
    loss.form.backed_up_id = id_at(entry, "backed_up_id");
    loss.deleted_id = id_at(entry, "deleted_id");
    // A file written before a loss knew its item or its backup's moment: the backed-up item, of a
    // backup of no known moment.
    loss.item = entry.contains("item") ? id_at(entry, "item") : loss.form.backed_up_id;
    loss.form.read_at = entry.contains("read_at") ? time_at(entry, "read_at") : 0;
    loss.actor = id_at(entry, "actor", true);
    loss.lost_at = time_at(entry, "lost_at");
    auto record = entry.find("record");
    if (record == entry.end() || !record->is_object() ||
        record->value("id", json()) != json(loss.form.backed_up_id) || !record->value("name", json()).is_string())
        throw std::runtime_error(fmt::format("the loss of {} holds no backed-up record of it", loss.form.backed_up_id));
    loss.form.record = *record;
    auto children = entry.find("children");
    if (children == entry.end() || !children->is_array()) throw std::runtime_error("\"children\" is not a list");
    for (const json& child : *children) {
        if (!child.is_number_unsigned() || child.get<Snowflake>() == 0) throw std::runtime_error("a child that is no id");
        loss.form.children.push_back(child.get<Snowflake>());
    }
    auto places = entry.find("places");
    if (places == entry.end() || !places->is_array()) throw std::runtime_error("\"places\" is not a list");
    for (const json& place : *places) {
        if (!place.is_object()) throw std::runtime_error("a place that is not an object");
        RolePlace kept;
        kept.channel = id_at(place, "channel");
        if (!place.value("allow", json()).is_number_unsigned() || !place.value("deny", json()).is_number_unsigned())
            throw std::runtime_error("a place without its permissions");
        kept.allow = place["allow"].get<std::uint64_t>();
        kept.deny = place["deny"].get<std::uint64_t>();
        loss.form.places.push_back(kept);
    }
    const std::string state = entry.value("state", json()).is_string() ? entry["state"].get<std::string>() : "";
    known = false;
    for (const StateName& s : kStates)
        if (state == s.name) loss.state = s.state, known = true;
    if (!known) throw std::runtime_error(fmt::format("a loss in no known state \"{}\"", state));
    loss.made_id = id_at(entry, "made_id", true);
    if ((loss.state == Loss::State::made) != (loss.made_id != 0))
        throw std::runtime_error(fmt::format("the loss of {} is {} with \"made_id\" {}", loss.deleted_id, state,
                                             loss.made_id));
    if (loss.state == Loss::State::owed && loss.actor == 0)
        throw std::runtime_error(fmt::format("the loss of {} is owed by nobody", loss.deleted_id));
    if (auto waits = entry.find("waits_for"); waits != entry.end() && !waits->is_null())
        loss.waits_for = id_at(entry, "waits_for");
    if (!entry.value("reason", json()).is_string()) throw std::runtime_error("\"reason\" is not text");
    loss.reason = entry["reason"].get<std::string>();
    return loss;
}

Punished punished_of(const json& entry) {
    if (!entry.is_object()) throw std::runtime_error("a punishment that is not an object");
    Punished how;
    how.nuker = flag_at(entry, "nuker");
    how.unpunished = flag_at(entry, "unpunished");
    how.caught_at = time_at(entry, "caught_at");
    id_at(entry, "actor");
    return how;
}

// An attacker's cover and last sighting; their actions are entries of their own.
void attacker_of(const json& entry) {
    if (!entry.is_object()) throw std::runtime_error("a ledger entry that is not an object");
    id_at(entry, "attacker");
    time_at(entry, "covered_until");
    time_at(entry, "last_seen");
}

void action_of(const json& entry) {
    if (!entry.is_object()) throw std::runtime_error("an action that is not an object");
    id_at(entry, "attacker");
    id_at(entry, "entry");
    auto at = entry.find("at");
    if (at == entry.end() || !at->is_number() || !std::isfinite(at->get<double>()))
        throw std::runtime_error("an action at no time");
    flag_at(entry, "taken");
}

std::string punished_text(Snowflake actor, const Punished& how) {
    return json{{"actor", actor}, {"nuker", how.nuker}, {"caught_at", how.caught_at}, {"unpunished", how.unpunished}}
        .dump();
}

std::string attacker_text(Snowflake attacker, const RunLedger::Attacker& who) {
    return json{{"attacker", attacker}, {"covered_until", who.covered_until}, {"last_seen", who.last_seen}}.dump();
}

std::string action_text(Snowflake attacker, Snowflake entry, double at, bool taken) {
    return json{{"attacker", attacker}, {"entry", entry}, {"at", at}, {"taken", taken}}.dump();
}

// How each kind of entry is named: in a journal line, and as a list of the whole file.
struct ListName {
    List list;
    const char* line;
    const char* file;
};
constexpr ListName kLists[] = {{List::punished, "punished", "punished"},
                               {List::loss, "loss", "losses"},
                               {List::attacker, "attacker", "ledger"},
                               {List::action, "action", "actions"}};

const ListName& names_of(List list) {
    for (const ListName& name : kLists)
        if (name.list == list) return name;
    return kLists[0];
}

// The key of a sound entry of `list`; std::runtime_error for one no run could have written.
Key judge_entry(List list, const json& value) {
    switch (list) {
        case List::punished: punished_of(value); return Key{list, id_at(value, "actor")};
        case List::loss: return Key{list, loss_of(value).deleted_id};
        case List::attacker: attacker_of(value); return Key{list, id_at(value, "attacker")};
        case List::action:
            action_of(value);
            return Key{list, id_at(value, "attacker"), id_at(value, "entry")};
    }
    throw std::runtime_error("an entry of no known list");
}

// The key of a refused entry, where it can be told.
std::optional<Key> key_told(List list, const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = [&](const char* name) -> Snowflake {
        auto it = value.find(name);
        return it != value.end() && it->is_number_unsigned() ? it->get<Snowflake>() : 0;
    };
    Key key{list, 0, 0};
    switch (list) {
        case List::punished: key.id = id("actor"); break;
        case List::loss: key.id = id("deleted_id"); break;
        case List::attacker: key.id = id("attacker"); break;
        case List::action:
            key.id = id("attacker");
            key.entry = id("entry");
            if (key.entry == 0) return std::nullopt;
            break;
    }
    if (key.id == 0) return std::nullopt;
    return key;
}

// The first and past-the-last keys of an attacker's actions.
std::pair<Key, Key> actions_of(Snowflake attacker) {
    return {Key{List::action, attacker, 0}, Key{List::action, attacker, std::numeric_limits<Snowflake>::max()}};
}

// A guild's files judged: what the file (or its copy) holds, with its journal on top when the
// journal was written after it.
struct Judged : JudgedEntries<Key, json> {
    std::uint64_t generation = 0;  // the whole file's
    bool journal_read = false;
};

void refuse(Judged& out, List list, const json& value, std::string why) {
    if (const std::optional<Key> key = key_told(list, value))
        out.refused[*key] = std::move(why);
    else
        out.unkeyed.push_back(std::move(why));
}

// An entry of the whole file: two of one key are both refused.
void take_entry(Judged& out, List list, const json& value) {
    try {
        const Key key = judge_entry(list, value);
        if (out.sound.count(key) || out.refused.count(key)) {
            out.sound.erase(key);
            out.refused[key] = list == List::loss ? fmt::format("{} is lost twice", key.id)
                                                  : fmt::format("{} is written twice", key.id);
            return;
        }
        out.sound.emplace(key, value);
    } catch (const std::exception& e) {
        refuse(out, list, value, e.what());
    }
}

// A ledger entry as the files before the journal wrote it: the attacker's actions inside it.
void take_whole_attacker(Judged& out, const json& entry) {
    try {
        const Snowflake attacker = id_at(entry, "attacker");
        json who = {{"attacker", attacker},
                    {"covered_until", time_at(entry, "covered_until")},
                    {"last_seen", time_at(entry, "last_seen")}};
        std::vector<json> actions;
        for (const auto& [list, taken] : {std::pair{"uncovered", false}, std::pair{"taken_up", true}})
            for (const auto& [entry_id, at] : times_at(entry, list))
                actions.push_back(json::parse(action_text(attacker, entry_id, at, taken)));
        take_entry(out, List::attacker, who);
        for (const json& action : actions) take_entry(out, List::action, action);
    } catch (const std::exception& e) {
        refuse(out, List::attacker, entry, e.what());
    }
}

void take_whole_file(Judged& out, const json& file, Snowflake guild_id) {
    if (!file.is_object()) throw std::runtime_error("the file is not a JSON object");
    if (file.value("guild_id", json()) != json(guild_id)) throw std::runtime_error("the file names another guild");
    if (auto generation = file.find("generation"); generation != file.end()) {
        if (!generation->is_number_unsigned()) throw std::runtime_error("\"generation\" is not a count");
        out.generation = generation->get<std::uint64_t>();
    }
    for (const ListName& name : kLists) {
        auto list = file.find(name.file);
        // The actions were kept inside the ledger before the journal.
        if (list == file.end() && name.list == List::action) continue;
        if (list == file.end() || !list->is_array())
            throw std::runtime_error(fmt::format("\"{}\" is not a list", name.file));
    }
    for (const ListName& name : kLists) {
        auto list = file.find(name.file);
        if (list == file.end()) continue;
        for (const json& entry : *list) {
            if (name.list == List::attacker && entry.is_object() && entry.contains("uncovered"))
                take_whole_attacker(out, entry);
            else
                take_entry(out, name.list, entry);
        }
    }
}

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

Journal::Line line_of(const json& value) {
    if (!value.is_object() || value.size() != 1) throw std::runtime_error("a journal line that is not one entry");
    const std::string name = value.begin().key();
    for (const ListName& list : kLists) {
        if (name == list.line) return Journal::Line{list.list, false, value.begin().value()};
        if (name == std::string(list.line) + "_gone") return Journal::Line{list.list, true, value.begin().value()};
    }
    throw std::runtime_error(fmt::format("a journal line of no known kind \"{}\"", name));
}

// The key an entry's going names.
Key gone_key(List list, const json& value) {
    if (list == List::action) {
        if (!value.is_object()) throw std::runtime_error("an action gone that names none");
        return Key{list, id_at(value, "attacker"), id_at(value, "entry")};
    }
    if (!value.is_number_unsigned() || value.get<Snowflake>() == 0) throw std::runtime_error("an entry gone that names none");
    return Key{list, value.get<Snowflake>(), 0};
}

// Throws FileError when the journal is there but cannot be read; a journal that names another
// guild, or whose first line is cut short, is not there.
Journal read_journal(const fs::path& path, Snowflake guild_id, const Logger& log, const std::string& name) {
    Journal out;
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    const std::string text = read_text_file(path);
    out.bytes = text.size();
    std::size_t at = 0;
    bool header = true;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // Cut short by a crash mid-append: what came before it stands.
        if (end == std::string::npos) break;
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        out.kept_bytes = at;
        try {
            const json value = parse_bounded_json(line);
            if (header) {
                if (!value.is_object() || value.value("guild_id", json()) != json(guild_id))
                    throw std::runtime_error("the journal names another guild");
                if (!value.value("generation", json()).is_number_unsigned())
                    throw std::runtime_error("the journal's first line names no whole file");
                out.generation = value["generation"].get<std::uint64_t>();
                out.there = true;
                header = false;
                continue;
            }
            out.lines.emplace_back(line_of(value));
        } catch (const std::exception& e) {
            if (header) {
                log->error("Error reading what guild {} is owed from {}: {}", guild_id, name, e.what());
                return Journal{};
            }
            out.lines.emplace_back(std::string(e.what()));
        }
    }
    if (header) out.kept_bytes = 0;
    return out;
}

// The journal's lines on top of what the whole file holds. A refused line leaves its entry as it
// was before it.
void replay(Judged& out, const Journal& journal) {
    for (const auto& read : journal.lines) {
        if (const std::string* why = std::get_if<std::string>(&read)) {
            out.unkeyed.push_back(*why);
            continue;
        }
        const Journal::Line& line = std::get<Journal::Line>(read);
        try {
            if (line.gone) {
                const Key key = gone_key(line.list, line.value);
                out.sound.erase(key);
                out.refused.erase(key);
                if (key.list == List::attacker) {
                    const auto [first, last] = actions_of(key.id);
                    out.sound.erase(out.sound.lower_bound(first), out.sound.upper_bound(last));
                }
                continue;
            }
            const Key key = judge_entry(line.list, line.value);
            out.sound[key] = line.value;
            out.refused.erase(key);
        } catch (const std::exception& e) {
            refuse(out, line.list, line.value, e.what());
        }
    }
}

// Owed to nobody punished, a loss would be made for nobody's repair.
bool owed_by_nobody(const json& loss, const Judged& judged) {
    return loss.value("state", json()) == "owed" &&
           !judged.sound.count(Key{List::punished, loss.value("actor", json(0)).get<Snowflake>(), 0});
}

void refuse_owed_by_nobody(Judged& out) {
    for (auto it = out.sound.lower_bound(Key{List::loss, 0, 0}); it != out.sound.end() && it->first.list == List::loss;) {
        if (!owed_by_nobody(it->second, out)) {
            ++it;
            continue;
        }
        out.refused[it->first] = fmt::format("the loss of {} is owed by {}, who is not punished", it->first.id,
                                             it->second["actor"].get<Snowflake>());
        it = out.sound.erase(it);
    }
}

DebtFiles::Kept kept_of(Snowflake guild_id, const Judged& judged) {
    DebtFiles::Kept kept{std::make_shared<RepairDebt>(guild_id), std::make_shared<RunLedger>()};
    std::map<Snowflake, RunLedger::Attacker> attackers;
    for (const auto& [key, value] : judged.sound) {
        switch (key.list) {
            case List::punished: kept.debt->put_back(key.id, punished_of(value)); break;
            case List::loss: kept.debt->put_back(loss_of(value)); break;
            case List::attacker:
                attackers[key.id].covered_until = value["covered_until"].get<double>();
                attackers[key.id].last_seen = value["last_seen"].get<double>();
                break;
            case List::action: {
                RunLedger::Attacker& who = attackers[key.id];
                (value["taken"].get<bool>() ? who.taken_up : who.uncovered)[key.entry] = value["at"].get<double>();
                break;
            }
        }
    }
    for (auto& [attacker, who] : attackers) kept.ledger->restore(attacker, std::move(who));
    return kept;
}

std::string set_line(const Key& key, const std::string& text) {
    return fmt::format("{{\"{}\":{}}}\n", names_of(key.list).line, text);
}

std::string gone_line(const Key& key) {
    if (key.list == List::action)
        return fmt::format("{{\"action_gone\":{{\"attacker\":{},\"entry\":{}}}}}\n", key.id, key.entry);
    return fmt::format("{{\"{}_gone\":{}}}\n", names_of(key.list).line, key.id);
}

std::string journal_header(Snowflake guild_id, std::uint64_t generation) {
    return fmt::format("{{\"guild_id\":{},\"generation\":{}}}\n", guild_id, generation);
}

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
    std::string out = fmt::format("{{\"guild_id\":{},\"generation\":{}", guild_id, guild.generation);
    out.reserve(guild.bytes + 128);
    for (const ListName& name : kLists) {
        out += fmt::format(",\"{}\":[", name.file);
        bool first = true;
        for (auto it = guild.entries.lower_bound(Key{name.list, 0, 0});
             it != guild.entries.end() && it->first.list == name.list; ++it) {
            if (!first) out += ',';
            first = false;
            out += it->second;
        }
        out += ']';
    }
    out += "}\n";
    return out;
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
                                   loss ? std::optional<std::string>(loss_json(*loss).dump()) : std::nullopt});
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
