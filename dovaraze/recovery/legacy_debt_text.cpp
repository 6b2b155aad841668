/*
 * Judges the JSON of a guild's older debt file and journal entry by entry, and builds a debt and a
 * ledger from what passes. `take_whole_file` fills a `Judged` with sound entries by key and with
 * reasons for the refused ones; `replay` then applies the journal's lines in order, and
 * `refuse_owed_by_nobody` runs last, once the punished are settled. `kept_of` reads the sound
 * entries without checking them again, so entries must pass `judge_entry` before they are put in
 * `sound`. Checks report by throwing, and the functions that take entries catch this, so one bad
 * entry does not stop the rest.
 */
#include "dovaraze/recovery/legacy_debt_text.hpp"

#include "dovaraze/core/bounded_json.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace dovaraze::legacy_debt_text {

namespace fs = std::filesystem;
using host::json;

namespace {

// A value read back: an id (a whole number above 0), a time, a flag; std::runtime_error naming the
// key otherwise.

Snowflake id_at(const json& object, const char* key, bool zero_too = false) {
    // Negative numbers, fractions and ids written as text are refused. `zero_too` is for fields
    // where 0 means none, such as the actor of a loss or its `made_id`.
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned() || (!zero_too && it->get<Snowflake>() == 0))
        throw std::runtime_error(fmt::format("\"{}\" is not an id", key));
    return it->get<Snowflake>();
}

// Zero passes; a negative or non-finite number does not.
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

}  // namespace

Snowflake id_text(const std::string& text) {
    Snowflake id = 0;
    // The parse must end exactly at the end of the text: "12" gives 12, while "12x" stops early
    // and is refused. A number too large for the type is reported through `ec`.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id == 0)
        throw std::runtime_error(fmt::format("\"{}\" is not an id", text));
    return id;
}

// JSON object keys are text, so the ids go through `id_text`. One bad id or time throws for the
// whole map, and the caller gets no part of it.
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
    // The type is checked before the text is taken, so a missing kind or one of another type ends
    // in the error below, which names the problem, and not in a JSON type error.
    const std::string kind = entry.value("kind", json()).is_string() ? entry["kind"].get<std::string>() : "";
    const std::optional<LostKind> known_kind = kind_named(kind);
    if (!known_kind) throw std::runtime_error(fmt::format("a loss of no known kind \"{}\"", kind));
    loss.form.kind = *known_kind;
    loss.form.backed_up_id = id_at(entry, "backed_up_id");
    loss.deleted_id = id_at(entry, "deleted_id");
    // A file written before a loss knew its item or its backup's moment: the backed-up item, of a
    // backup of no known moment.
    loss.item = entry.contains("item") ? id_at(entry, "item") : loss.form.backed_up_id;
    loss.form.read_at = entry.contains("read_at") ? time_at(entry, "read_at") : 0;
    // An actor of 0 is let through here because a loss in another state may have none; the check
    // on owed losses further down refuses it for those.
    loss.actor = id_at(entry, "actor", true);
    loss.lost_at = time_at(entry, "lost_at");
    // The record must carry the same id as `backed_up_id`, or the item would be made again from
    // the backup of another one. Its name must be text.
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
        // Both masks must be there as unsigned numbers; 0 is a valid mask with no permission set.
        if (!place.value("allow", json()).is_number_unsigned() || !place.value("deny", json()).is_number_unsigned())
            throw std::runtime_error("a place without its permissions");
        kept.allow = place["allow"].get<std::uint64_t>();
        kept.deny = place["deny"].get<std::uint64_t>();
        loss.form.places.push_back(kept);
    }
    const std::string state = entry.value("state", json()).is_string() ? entry["state"].get<std::string>() : "";
    const std::optional<Loss::State> known_state = state_named(state);
    if (!known_state) throw std::runtime_error(fmt::format("a loss in no known state \"{}\"", state));
    loss.state = *known_state;
    loss.made_id = id_at(entry, "made_id", true);
    // The two sides must agree: made with `made_id` 55 passes, and so does owed with 0, while made
    // with 0 or owed with 55 is refused.
    if ((loss.state == Loss::State::made) != (loss.made_id != 0))
        throw std::runtime_error(fmt::format("the loss of {} is {} with \"made_id\" {}", loss.deleted_id, state,
                                             loss.made_id));
    if (loss.state == Loss::State::owed && loss.actor == 0)
        throw std::runtime_error(fmt::format("the loss of {} is owed by nobody", loss.deleted_id));
    // A missing key and a null both mean that the loss waits for nothing; a value that is there
    // must be an id.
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
    // Checked and dropped: `Punished` does not hold its actor, which `judge_entry` reads again for
    // the key.
    id_at(entry, "actor");
    return how;
}

namespace {

// An attacker's cover and last action; their actions are entries of their own.

void attacker_of(const json& entry) {
    // Nothing is returned because this is a check alone. `kept_of` later reads these times
    // straight from the JSON, relying on it.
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

}  // namespace

namespace {

// An action as the journal wrote one.
json action_json(Snowflake attacker, Snowflake entry, double at, bool taken) {
    // Gives the actions of an older ledger entry the shape of a journal's, so that `take_entry`
    // judges both the same way.
    return json{{"attacker", attacker}, {"entry", entry}, {"at", at}, {"taken", taken}};
}

}  // namespace

// How each kind of entry is named: in a journal line, and as a list of the whole file.

namespace {

struct ListName {
    List list;
    const char* line;
    const char* file;
};

// The two names differ for some lists: an attacker is "attacker" in a journal line but sits under
// "ledger" in the whole file. Journal lines for an entry gone add "_gone" to the line name.
constexpr ListName kLists[] = {{List::punished, "punished", "punished"},
                               {List::loss, "loss", "losses"},
                               {List::attacker, "attacker", "ledger"},
                               {List::action, "action", "actions"}};


// The key of a sound entry of `list`; std::runtime_error for one no run could have written.

Key judge_entry(List list, const json& value) {
    // The entry is judged in full, but what it was parsed into is dropped and its key alone
    // returned; the JSON is what `sound` keeps. Outside the actions, `entry` stays 0 in the key.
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
    // Has to work on values that failed their checks, so it tests types itself and does not throw.
    // An id that cannot be read becomes 0, which means that the key is unknown.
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
            // An action is told by its attacker and entry together; with one of them missing, the
            // key could point at something else.
            if (key.entry == 0) return std::nullopt;
            break;
    }
    if (key.id == 0) return std::nullopt;
    return key;
}

// The first and past-the-last keys of an attacker's actions.

}  // namespace

std::pair<Key, Key> actions_of(Snowflake attacker) {
    // Keys compare by list, then id, then entry, so an attacker's actions lie side by side. The
    // last key is the highest possible one and belongs to the range, so callers pair it with
    // `upper_bound`. Entry 0 is no id, so the first key comes before any real action.
    return {Key{List::action, attacker, 0}, Key{List::action, attacker, std::numeric_limits<Snowflake>::max()}};
}

namespace {

// Leaves `sound` alone, which is why a refused journal line does not remove the entry it meant to
// replace.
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
        // With three losses of `deleted_id` 7, the first is taken, the second removes it and marks
        // the key refused, and the third meets that mark. Looking in `refused` as well is what
        // keeps the third from passing as sound.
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
    // Everything is read before anything is taken, so a bad time in `taken_up` refuses the whole
    // ledger entry and leaves none of its actions behind. With action 100 in `uncovered` and 90 in
    // `taken_up`, a sound one becomes three entries: the attacker and two actions. An id in both
    // maps counts as written twice.
    try {
        const Snowflake attacker = id_at(entry, "attacker");
        json who = {{"attacker", attacker},
                    {"covered_until", time_at(entry, "covered_until")},
                    {"last_seen", time_at(entry, "last_seen")}};
        std::vector<json> actions;
        for (const auto& [list, taken] : {std::pair{"uncovered", false}, std::pair{"taken_up", true}})
            for (const auto& [entry_id, at] : times_at(entry, list))
                actions.push_back(action_json(attacker, entry_id, at, taken));
        take_entry(out, List::attacker, who);
        for (const json& action : actions) take_entry(out, List::action, action);
    } catch (const std::exception& e) {
        refuse(out, List::attacker, entry, e.what());
    }
}

}  // namespace

void take_whole_file(Judged& out, const json& file, Snowflake guild_id) {
    if (!file.is_object()) throw std::runtime_error("the file is not a JSON object");
    if (file.value("guild_id", json()) != json(guild_id)) throw std::runtime_error("the file names another guild");
    // A file without a generation keeps the default of 0, so a journal is not taken as older than
    // it.
    if (auto generation = file.find("generation"); generation != file.end()) {
        if (!generation->is_number_unsigned()) throw std::runtime_error("\"generation\" is not a count");
        out.generation = generation->get<std::uint64_t>();
    }
    // The lists are all checked before the first entry is taken, so a file of the wrong shape
    // throws without leaving half of its entries in `out`.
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
            // The key "uncovered" marks the older form, with the actions inside the ledger entry;
            // without it the entry is judged like those of the other lists.
            if (name.list == List::attacker && entry.is_object() && entry.contains("uncovered"))
                take_whole_attacker(out, entry);
            else
                take_entry(out, name.list, entry);
        }
    }
}

namespace {

// A line is an object with a single member, as in {"loss": {...}} or {"loss_gone": 7}. Only the
// name is judged here; the value waits for `replay`, where a refusal can be tied to its key.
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
    // An action gone needs an object with both of its ids, while the other lists give a bare
    // number.
    if (list == List::action) {
        if (!value.is_object()) throw std::runtime_error("an action gone that names none");
        return Key{list, id_at(value, "attacker"), id_at(value, "entry")};
    }
    if (!value.is_number_unsigned() || value.get<Snowflake>() == 0) throw std::runtime_error("an entry gone that names none");
    return Key{list, value.get<Snowflake>(), 0};
}

// Throws FileError when the journal is there but cannot be read; a journal that names another
// guild, or whose first line is cut short, is not there.

}  // namespace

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
        // Moves past the line before it is parsed, so a refused line that is complete still counts
        // as kept.
        out.kept_bytes = at;
        try {
            const json value = parse_bounded_json(line);
            // The first line decides whether the rest can be used: if it is refused, the whole
            // journal is given up, since its lines could belong to another guild or follow an
            // unknown file.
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
            // A later line that fails keeps its place in the list as the reason it was refused,
            // and reading goes on with the next.
            out.lines.emplace_back(std::string(e.what()));
        }
    }
    if (header) out.kept_bytes = 0;
    return out;
}

// The journal's lines on top of what the whole file holds. A refused line leaves its entry as it
// was before it.

void replay(Judged& out, const Journal& journal) {
    // Lines are applied in the order they were appended, so the last sound word on an entry
    // stands. A line refused at reading has no key, and only its reason is kept.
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
                // An entry that is gone needs no error either, so an earlier refusal of it is
                // dropped too.
                out.refused.erase(key);
                // The actions go with their attacker, because the journal may name the attacker
                // alone. Left in, they would come back in `kept_of` as a ledger with no cover.
                if (key.list == List::attacker) {
                    const auto [first, last] = actions_of(key.id);
                    out.sound.erase(out.sound.lower_bound(first), out.sound.upper_bound(last));
                }
                continue;
            }
            const Key key = judge_entry(line.list, line.value);
            // Replaces what the file held, or adds it, and the refusal of an earlier version is
            // lifted: a loss damaged in the file but written soundly in the journal counts as
            // sound.
            out.sound[key] = line.value;
            out.refused.erase(key);
        } catch (const std::exception& e) {
            refuse(out, line.list, line.value, e.what());
        }
    }
}

// Owed to nobody punished, a loss would be made for nobody's repair.

bool owed_by_nobody(const json& loss, const Judged& judged) {
    // Expects a loss that has passed `loss_of`, whose actor is known to be an id. Losses in other
    // states are not held to this rule.
    return loss.value("state", json()) == "owed" &&
           !judged.sound.count(Key{List::punished, loss.value("actor", json(0)).get<Snowflake>(), 0});
}

void refuse_owed_by_nobody(Judged& out) {
    // Losses lie together in the map because the list comes first in the key, so the walk starts
    // at the first possible loss and stops at the first key of another list. Removing losses does
    // not change who is punished, so one pass is enough.
    for (auto it = out.sound.lower_bound(Key{List::loss, 0, 0}); it != out.sound.end() && it->first.list == List::loss;) {
        if (!owed_by_nobody(it->second, out)) {
            ++it;
            continue;
        }
        // The reason is written before the erase, since it reads the entry; the erase then gives
        // the next position to go on from.
        out.refused[it->first] = fmt::format("the loss of {} is owed by {}, who is not punished", it->first.id,
                                             it->second["actor"].get<Snowflake>());
        it = out.sound.erase(it);
    }
}

Kept kept_of(Snowflake guild_id, const Judged& judged) {
    Kept kept{std::make_shared<RepairDebt>(guild_id), std::make_shared<RunLedger>()};
    // An attacker's cover and actions are separate entries that come at different points of the
    // walk, so they are put together here and restored whole at the end. Actions without an
    // attacker entry get a ledger with the default cover.
    std::map<Snowflake, RunLedger::Attacker> attackers;
    for (const auto& [key, value] : judged.sound) {
        switch (key.list) {
            case List::punished: kept.debt->put_back(key.id, punished_of(value)); break;
            case List::loss: kept.debt->put_back(loss_of(value)); break;
            case List::attacker:
                attackers[key.id].covered_until = value["covered_until"].get<double>();
                attackers[key.id].last_action = value["last_seen"].get<double>();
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

}  // namespace dovaraze::legacy_debt_text
