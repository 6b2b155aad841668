#include "dovaraze/recovery/debt_files.hpp"

#include "host/clock.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;

namespace {

constexpr const char* kSuffix = ".owed";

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

json text_of_times(const std::map<Snowflake, double>& times) {
    json out = json::object();
    for (const auto& [entry_id, at] : times) out[std::to_string(entry_id)] = at;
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

// A file's entries judged one by one: what is sound, and why each other one was refused.
struct Judged {
    std::map<Snowflake, Loss> losses;  // by deletion
    std::map<Snowflake, Punished> punished;
    std::map<Snowflake, RunLedger::Attacker> ledger;
    std::vector<std::string> refused;
    std::set<Snowflake> refused_losses;  // by deletion, where it could be told
};

Judged judge(const json& file, Snowflake guild_id) {
    if (!file.is_object()) throw std::runtime_error("the file is not a JSON object");
    if (file.value("guild_id", json()) != json(guild_id)) throw std::runtime_error("the file names another guild");
    for (const char* list : {"losses", "punished", "ledger"})
        if (!file.value(list, json()).is_array()) throw std::runtime_error(fmt::format("\"{}\" is not a list", list));
    Judged out;
    for (const json& entry : file["punished"]) {
        try {
            if (!entry.is_object()) throw std::runtime_error("a punishment that is not an object");
            Punished how;
            how.nuker = flag_at(entry, "nuker");
            how.unpunished = flag_at(entry, "unpunished");
            how.caught_at = time_at(entry, "caught_at");
            out.punished[id_at(entry, "actor")] = how;
        } catch (const std::exception& e) {
            out.refused.push_back(e.what());
        }
    }
    for (const json& entry : file["losses"]) {
        try {
            Loss loss = loss_of(entry);
            // Owed to nobody punished, it would be made for nobody's repair.
            if (loss.state == Loss::State::owed && !out.punished.count(loss.actor))
                throw std::runtime_error(fmt::format("the loss of {} is owed by {}, who is not punished",
                                                     loss.deleted_id, loss.actor));
            if (!out.losses.emplace(loss.deleted_id, loss).second)
                throw std::runtime_error(fmt::format("{} is lost twice", loss.deleted_id));
        } catch (const std::exception& e) {
            out.refused.push_back(e.what());
            if (entry.is_object() && entry.value("deleted_id", json()).is_number_unsigned())
                out.refused_losses.insert(entry["deleted_id"].get<Snowflake>());
        }
    }
    for (Snowflake twice : out.refused_losses) out.losses.erase(twice);
    for (const json& entry : file["ledger"]) {
        try {
            if (!entry.is_object()) throw std::runtime_error("a ledger entry that is not an object");
            RunLedger::Attacker who;
            who.uncovered = times_at(entry, "uncovered");
            who.taken_up = times_at(entry, "taken_up");
            who.covered_until = time_at(entry, "covered_until");
            who.last_seen = time_at(entry, "last_seen");
            out.ledger[id_at(entry, "attacker")] = std::move(who);
        } catch (const std::exception& e) {
            out.refused.push_back(e.what());
        }
    }
    return out;
}

// The guild a file of the folder is for; none when the name is no debt file's.
std::optional<Snowflake> guild_of(const fs::path& file) {
    static const std::regex name(R"(backup_([1-9][0-9]*)\.json\.owed)");
    std::smatch match;
    const std::string text = file.filename().string();
    if (!std::regex_match(text, match, name)) return std::nullopt;
    try {
        return id_text(match[1].str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

DebtFiles::DebtFiles(const Context& context)
    : context_(context), files_(context.log, MissingFile::load_copy), writer_(&context.clock()) {}

DebtFiles::~DebtFiles() = default;

fs::path DebtFiles::path_for(const fs::path& backup_file) {
    return backup_file.parent_path() / (backup_file.filename().string() + kSuffix);
}

std::map<Snowflake, DebtFiles::Kept> DebtFiles::load_all() {
    std::map<Snowflake, Kept> out;
    std::error_code ec;
    std::set<Snowflake> guilds;
    for (const auto& file : fs::directory_iterator(context_.folders.backups, ec)) {
        std::string name = file.path().filename().string();
        // A file gone with only its copy left is brought back from the copy.
        if (name.ends_with(".prev")) name.resize(name.size() - 5);
        if (const std::optional<Snowflake> guild_id = guild_of(name)) guilds.insert(*guild_id);
    }
    for (Snowflake guild_id : guilds) {
        const fs::path path = context_.folders.backups / fmt::format("backup_{}.json{}", guild_id, kSuffix);
        const std::string name = path.filename().string();
        std::optional<Judged> judged;
        try {
            judged = files_.load(
                path, [guild_id](const json& file) { return judge(file, guild_id); },
                [&](const std::string& error) {
                    context_.log->error("Error reading what guild {} is owed from {}: {}", guild_id, name, error);
                },
                context_.clock().now());
        } catch (const std::exception& e) {
            context_.log->error("Error reading what guild {} is owed from {}: {}", guild_id, name, e.what());
        }
        if (!judged) continue;
        if (!judged->refused.empty()) {
            context_.log->error("Error reading what guild {} is owed from {}: {} entries refused ({})", guild_id, name,
                                judged->refused.size(), fmt::join(judged->refused, "; "));
            // The copy of the last good save may hold a sound form of a refused loss.
            try {
                const Judged copy = judge(read_json_file(previous_copy_path(path)), guild_id);
                for (Snowflake deleted_id : judged->refused_losses) {
                    auto sound = copy.losses.find(deleted_id);
                    if (sound == copy.losses.end() || judged->losses.count(deleted_id)) continue;
                    if (sound->second.state == Loss::State::owed && !judged->punished.count(sound->second.actor))
                        continue;
                    judged->losses.insert(*sound);
                    context_.log->info("The loss of {} owed to guild {} is taken from the last good copy of {}",
                                       deleted_id, guild_id, name);
                }
            } catch (const std::exception&) {
                // No copy, or none that reads: the refused entries are gone.
            }
        }
        Kept kept{std::make_shared<RepairDebt>(guild_id), std::make_shared<RunLedger>()};
        for (auto& [actor, how] : judged->punished) kept.debt->put_back(actor, how);
        for (auto& [deleted_id, loss] : judged->losses) kept.debt->put_back(std::move(loss));
        for (auto& [attacker, who] : judged->ledger) kept.ledger->restore(attacker, std::move(who));
        out.emplace(guild_id, std::move(kept));
        // Written over, or removed, by the first change.
        written_[guild_id] = "(as read)";
    }
    return out;
}

void DebtFiles::save(Snowflake guild_id, const RepairDebt& debt, const RunLedger& ledger) {
    json losses = json::array();
    for (const auto& [deleted_id, loss] : debt.losses()) losses.push_back(loss_json(loss));
    json punished = json::array();
    for (const auto& [actor, how] : debt.punished())
        punished.push_back(
            json{{"actor", actor}, {"nuker", how.nuker}, {"caught_at", how.caught_at}, {"unpunished", how.unpunished}});
    // The ledgers of the punished alone: what a run after a restart reaches back to.
    json runs = json::array();
    for (const auto& [attacker, who] : ledger.attackers()) {
        if (!debt.punished(attacker)) continue;
        runs.push_back(json{{"attacker", attacker},
                            {"uncovered", text_of_times(who.uncovered)},
                            {"taken_up", text_of_times(who.taken_up)},
                            {"covered_until", who.covered_until},
                            {"last_seen", who.last_seen}});
    }
    std::string text;
    if (!losses.empty() || !punished.empty())
        text = to_json_text(json{{"guild_id", guild_id}, {"losses", std::move(losses)},
                                 {"punished", std::move(punished)}, {"ledger", std::move(runs)}});
    auto [last, fresh] = written_.try_emplace(guild_id);
    // Nothing to write: the same text again, or no file for a guild that never had one.
    if (!fresh && last->second == text) return;
    if (fresh && text.empty()) {
        written_.erase(last);
        return;
    }
    last->second = text;
    const fs::path path = context_.folders.backups / fmt::format("backup_{}.json{}", guild_id, kSuffix);
    if (text.empty()) written_.erase(last);
    context_.start(write(path, std::move(text)), "writing what a guild is owed");
}

host::Async<void> DebtFiles::write(fs::path path, std::string text) {
    std::optional<std::string> error;
    if (text.empty()) {
        // Nothing is owed any more: neither the file nor its copy may bring it back.
        auto remove = [path] {
            std::error_code ec;
            fs::remove(path, ec);
            fs::remove(previous_copy_path(path), ec);
        };
        co_await writer_.run(std::move(remove));
    } else {
        error = co_await files_.save_on(writer_, path, std::move(text), context_.clock().now());
    }
    // What is owed is still in memory and made; only a restart before the next write forgets it.
    if (error) context_.log->error("Error writing what is owed to {}: {}", path.filename().string(), *error);
}

host::Async<void> DebtFiles::flush() {
    auto nothing = [] {};
    co_await writer_.run(std::move(nothing));
}

}  // namespace dovaraze
