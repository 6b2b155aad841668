/*
 * Turns the files of a backups folder into data for the history, guild by guild. The scan in
 * read() first sorts names by pattern into a tally for each guild, and only then are contents
 * loaded, so a file, its copy and its journal lead to one load and not three. A backup version,
 * span list or made record that fails to load is logged and costs only itself. The files read()
 * lists are not touched by it: set_aside() renames them, and must run only after what they held is
 * committed, since a renamed file no longer matches a pattern.
 */
#include "dovaraze/history/legacy_files.hpp"

#include "dovaraze/core/bounded_json.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/history/history_checks.hpp"
#include "host/json.hpp"
#include "host/snowflake.hpp"
#include "host/time_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <system_error>

namespace dovaraze::legacy_files {

namespace fs = std::filesystem;
using host::json;

namespace {

// The fraction of a second is kept, so moments taken from names with microseconds stay distinct
// when compared.
double seconds_of(host::TimePoint when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

// The patterns in read() let through digits of any length, so the range is checked here: a number
// too large for a Snowflake sets `parsed` to an error.
std::optional<Snowflake> guild_id_of(const std::string& digits) {
    Snowflake id = 0;
    const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The check on `end` refuses text with a tail: "123x" parses as 123 but stops at the x. Zero
    // is refused because it names no guild or item.
    if (parsed != std::errc() || end != digits.data() + digits.size() || id == 0) return std::nullopt;
    return id;
}

// The moment an older version's name holds, read strictly: a name that does not read back as the
// same text (an hour 25, a day 32) names no moment.
std::optional<double> moment_named(const std::string& stamp) {
    const std::optional<host::TimePoint> when = host::try_parse_compact_utc(stamp);
    if (!when || host::format_compact_utc_micros(*when) != stamp) return std::nullopt;
    return seconds_of(*when);
}

// A span as the `.repairs` file holds it, read at `now`; std::runtime_error for anything it never
// held (a moment that is none, or ahead of now, among them).
RepairSpan span_of(const json& entry, double now) {
    // Checked first because value() on a json that is not an object throws an error of its own,
    // with a less telling text.
    if (!entry.is_object()) throw std::runtime_error("a span that is not an object");
    RepairSpan span;
    // A missing key reads as null here and below. Null equals neither kind and is neither an id
    // nor a number, so a missing "what", "who" or "from" is refused by the same checks as a wrong
    // one.
    const json what = entry.value("what", json());
    if (what == "attack")
        span.what = RepairSpan::What::attack;
    else if (what == "restoration")
        span.what = RepairSpan::What::restoration;
    else
        throw std::runtime_error(fmt::format("a span of no known kind {}", what.dump()));
    const json who = entry.value("who", json());
    const json from = entry.value("from", json());
    const json to = entry.value("to", json());
    if (!who.is_number_unsigned()) throw std::runtime_error("a span whose \"who\" is no id");
    if (!from.is_number() || !std::isfinite(from.get<double>())) throw std::runtime_error("a span with no start");
    // Only the end may be null or missing: that is a span still open, which read_spans() closes. A
    // number must be finite here too, before it is compared with `now`.
    if (!to.is_null() && (!to.is_number() || !std::isfinite(to.get<double>())))
        throw std::runtime_error("a span whose end is no time");
    span.who = who.get<Snowflake>();
    span.from = history_checks::moment(from.get<double>(), now, "from");
    if (!to.is_null()) span.to = history_checks::moment(to.get<double>(), now, "to");
    return span;
}

// Loads one guild's spans and gives every one an end. A failure is logged, through the callback or
// the catch, and yields an empty list, so the guild's other files are still imported.
std::vector<RepairSpan> read_spans(KeptJsonFiles& files, const fs::path& path, Snowflake guild_id, const Logger& log,
                                   double now) {
    const std::string name = path.filename().string();
    std::optional<std::vector<RepairSpan>> spans;
    try {
        spans = files.load(
            path,
            [guild_id, now](const json& value) {
                // The guild id inside must equal the one in the file's name, as a number: a file
                // copied under another guild's name is refused, and so is an id held as a string.
                if (!value.is_object() || value.value("guild_id", json()) != json(guild_id) ||
                    !value.value("spans", json()).is_array())
                    throw std::runtime_error("the file is not a list of the guild's attacks and repairs");
                std::vector<RepairSpan> out;
                // A throw from span_of() leaves the lambda, so it returns the whole list or none
                // of it, not the part read before a bad entry.
                for (const json& entry : value["spans"]) out.push_back(span_of(entry, now));
                return out;
            },
            [&](const std::string& error) {
                log->error("Error reading the attacks and repairs of guild {} from {}: {}", guild_id, name, error);
            },
            host::time_point_at(now));
    } catch (const std::exception& e) {
        log->error("Error reading the attacks and repairs of guild {} from {}: {}", guild_id, name, e.what());
    }
    // Past this point an open span gets `now` as its end, but no earlier than its start: with now
    // at 1000 and a start read as 1003, the end is 1003, so no span runs backwards.
    if (!spans) return {};
    // One still open was cut short by the stop: nothing was backed up while the bot was away.
    for (RepairSpan& span : *spans)
        if (!span.to) span.to = std::max(now, span.from);
    return std::move(*spans);
}

// Loads the pairs of backed-up id and made id from a `.restored` file. A record of the wrong shape
// throws and is refused whole, while a bad pair inside a sound one is skipped alone.
std::vector<history_rows::Made> read_made(KeptJsonFiles& files, const fs::path& path, Snowflake guild_id,
                                          const Logger& log, double now) {
    const std::string name = path.filename().string();
    std::optional<std::vector<history_rows::Made>> made;
    auto judge = [](const json& record) {
        if (!record.is_object() || !record.value("made", json()).is_object())
            throw std::runtime_error("the record has no \"made\" object");
        std::vector<history_rows::Made> out;
        // Counts how many backed-up ids claim each made id, which can be judged only once all the
        // pairs are read. For {"11": 90, "12": 90, "13": 91} the count of 90 is 2, so the rows of
        // 11 and 12 are erased and only 13 with 91 stays.
        std::map<Snowflake, int> uses;
        for (const auto& [key, value] : record["made"].items()) {
            const std::optional<Snowflake> old_id = guild_id_of(key);
            // Skipped before the count, so a malformed pair cannot make a sound one look like a
            // duplicate.
            if (!old_id || !value.is_number_unsigned() || value.get<Snowflake>() == 0) continue;
            const Snowflake made_id = value.get<Snowflake>();
            ++uses[made_id];
            // The pairs carry no time, so it is taken from the made id itself, which as a Discord
            // snowflake holds its moment of creation. MadeRecords::versions_kept() later compares
            // this time with the oldest kept version.
            const double made_at = seconds_of(host::snowflake_time(made_id));
            // The last field is the loss paid. The pairs name none, so it is 0, as for a
            // restoration.
            out.push_back(history_rows::Made{*old_id, made_id, made_at, 0});
        }
        // One item made again for two backed-up ones stands for neither.
        std::erase_if(out, [&uses](const history_rows::Made& row) { return uses[row.made_id] > 1; });
        return out;
    };
    try {
        made = files.load(
            path, judge,
            [&](const std::string& error) {
                log->error("Error reading the record of what was made again {}: {}", name, error);
            },
            host::time_point_at(now));
    } catch (const std::exception& e) {
        log->error("Error reading the record of what was made again {}: {}", name, e.what());
    }
    (void)guild_id;
    return made ? std::move(*made) : std::vector<history_rows::Made>{};
}

// When the newest file's snapshot was read: the moment its document holds (the local time its
// backup began, as the bot wrote it), else its modification time, where those files kept the
// moment. A folder copied without its files' times dates the file at the copy: the document's
// moment stands. One that reads later than the file's time (the local time read in another zone)
// does not. None ahead of `now`.
double newest_moment(const std::string& text, const fs::path& path, double now) {
    // Read outside the try below: when the file's time cannot be had, the exception reaches
    // read(), which logs it and leaves this backup out.
    const double written = seconds_of(std::chrono::time_point_cast<host::TimePoint::duration>(
        std::chrono::file_clock::to_sys(fs::last_write_time(path))));
    std::optional<double> held;
    // A document that does not parse only loses its say about the moment. The text is still kept
    // as a version, dated by the file's time.
    try {
        const json document = parse_bounded_json(text);
        if (document.is_object() && document.value("timestamp", json()).is_string())
            if (const auto when = host::try_parse_local_iso8601(document["timestamp"].get<std::string>()))
                held = seconds_of(*when);
    } catch (const std::exception&) {
    }
    // The document's moment is taken only between Discord's epoch and the file's time plus the
    // allowed clock skew. A missing, earlier or later one gives way to the file's time.
    const bool held_sound = held && *held >= history_checks::kDiscordEpoch &&
                            *held <= written + history_checks::kClockSkewSeconds;
    // With now at T, no usable moment in the document and a file time of T+50, the result is T: a
    // version dated ahead would pass for newer than anything written next.
    return std::min(held_sound ? *held : written, now);
}

}  // namespace

// An absent or unreadable folder gives an empty Found without an error. What is returned is still
// only in memory.
Found read(const fs::path& backups, const Logger& log, double now, const DebtReader& read_debt) {
    // regex_match needs the whole name, so a name fits at most one pattern, and
    // `backup_42.json.owed.imported` fits none: what was set aside is not read again. With no
    // leading zero allowed, an id has one spelling, so the path rebuilt from the number below is
    // the name that was matched.
    static const std::regex newest_name(R"(backup_([1-9][0-9]*)\.json)");
    static const std::regex older_name(R"(backup_([1-9][0-9]*)\.json\.([0-9]{8}T[0-9]{6}\.[0-9]{6}Z))");
    static const std::regex kept_name(R"(backup_([1-9][0-9]*)\.json\.(repairs|owed|restored)(\.prev|\.journal)?)");
    Found found;
    KeptJsonFiles files(log, MissingFile::load_copy);
    // What the scan saw of one guild, filled in whatever order the folder lists its files.
    struct Guild {
        std::optional<fs::path> newest;
        std::vector<std::pair<fs::path, double>> older;
        std::set<std::string> kinds;  // "repairs", "owed", "restored"
    };
    std::map<Snowflake, Guild> guilds;
    std::error_code ec;
    // The error_code forms do not throw. An error at the start or between two entries ends the
    // loop, and what was found until then is still imported.
    for (fs::directory_iterator it(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, newest_name)) {
            // Not added to `found.files`, unlike the other kinds: set_aside() would otherwise
            // rename the backup that has to stay in place.
            if (const std::optional<Snowflake> id = guild_id_of(match[1].str())) guilds[*id].newest = it->path();
        } else if (std::regex_match(name, match, older_name)) {
            const std::optional<Snowflake> id = guild_id_of(match[1].str());
            const std::optional<double> moment = moment_named(match[2].str());
            if (!id) continue;
            // A refused name is not listed in `found.files` either, so the file stays where it is
            // under its own name.
            if (!moment) {
                log->warn("{} names no moment; it is not taken for a backup of guild {}", name, *id);
                continue;
            }
            // Never the newest on a moment no run could have written it at.
            if (*moment < history_checks::kDiscordEpoch || *moment > now + history_checks::kClockSkewSeconds) {
                log->warn("{} names a moment ahead of now (or before Discord's); it is not taken for a backup of "
                          "guild {}",
                          name, *id);
                continue;
            }
            guilds[*id].older.emplace_back(it->path(), *moment);
            // Listed by its name alone, before its text is read, so a version that later fails to
            // load is moved aside too.
            found.files.push_back(it->path());
        } else if (std::regex_match(name, match, kept_name)) {
            if (const std::optional<Snowflake> id = guild_id_of(match[1].str())) {
                // A set, so `.owed`, `.owed.prev` and `.owed.journal` together leave one "owed"
                // and one load. Each is still listed on its own below, to be moved aside with the
                // others.
                guilds[*id].kinds.insert(match[2].str());
                found.files.push_back(it->path());
            }
        }
    }
    for (auto& [guild_id, guild] : guilds) {
        // Makes the guild's entry even when no version follows, as for a guild with only an
        // `.owed` file. That is why the size logged at the end counts every guild seen, and why
        // Found::empty() is false for such a guild.
        auto& versions = found.imported.versions[guild_id];
        for (const auto& [path, moment] : guild.older) {
            try {
                // These arrive in the folder's order, which is not one of time; the moment beside
                // each text is what dates it.
                versions.emplace_back(read_text_file(path), moment);
            } catch (const std::exception& e) {
                log->error("Error importing the backup {}: {}", path.filename().string(), e.what());
            }
        }
        if (guild.newest) {
            try {
                // Each file a version at its own moment, one alike an older one's included: the
                // two names kept it at two moments, and a repair reads the one from before its
                // attack.
                std::string text = read_text_file(*guild.newest);
                // Worked out before the text is moved into the list, since it parses that text.
                const double moment = newest_moment(text, *guild.newest, now);
                versions.emplace_back(std::move(text), moment);
            } catch (const std::exception& e) {
                log->error("Error importing the backup {}: {}", guild.newest->filename().string(), e.what());
            }
        }
        // The loaders get the main file's path even when the scan saw only its `.prev` or
        // `.journal`.
        const fs::path base = backups / fmt::format("backup_{}.json", guild_id);
        if (guild.kinds.count("repairs"))
            found.imported.spans[guild_id] = read_spans(files, fs::path(base.string() + ".repairs"), guild_id, log, now);
        if (guild.kinds.count("restored"))
            found.imported.made[guild_id] = read_made(files, fs::path(base.string() + ".restored"), guild_id, log, now);
        // The reader may find nothing sound and return none; no rows are added then, though the
        // files stay listed to be moved aside.
        if (guild.kinds.count("owed"))
            if (std::optional<history_rows::DebtChanges> rows = read_debt(fs::path(base.string() + ".owed"), guild_id, log, now))
                found.imported.debts.push_back(std::move(*rows));
    }
    if (!found.empty())
        log->info("DovaRaze: Importing what the files of before the history hold: {} guilds", found.imported.versions.size());
    return found;
}

// Handles each file by itself: a failed rename is logged and the next one is still tried.
void set_aside(const std::vector<fs::path>& files, const Logger& log) {
    for (const fs::path& file : files) {
        std::error_code ec;
        // A file already gone is passed over quietly, so calling this again with the same list
        // does no harm.
        if (!fs::exists(file, ec)) continue;
        const fs::path aside = fs::path(file.string() + ".imported");
        fs::rename(file, aside, ec);
        if (ec)
            log->error("Could not move {} aside as {} once imported: {}", file.filename().string(),
                       aside.filename().string(), ec.message());
    }
}

}  // namespace dovaraze::legacy_files
