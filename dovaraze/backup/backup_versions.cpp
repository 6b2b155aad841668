/*
 * Tracks, for each guild, the backup versions on disk and the spans of time in which an attack or
 * a restoration was changing the guild, so that a repair can start from a snapshot read outside
 * them. The first use scans the folder and loads the guild's saved spans; write() then adds
 * versions, describing() chooses among them and prune() drops what is out of reach. A file's
 * modification time stands for the moment its snapshot was read. Spans change in memory at once
 * and are saved on the worker thread, and flush() waits for that work.
 */
#include "dovaraze/backup/backup_versions.hpp"

#include "dovaraze/backup/backup_document.hpp"
#include "host/clock.hpp"
#include "host/time_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <regex>
#include <system_error>

namespace dovaraze {

namespace fs = std::filesystem;
using host::json;

namespace {

// Added to the newest backup's path. A name ending so does not fit the pattern in scan(), so the
// spans' file is not taken for a version.
constexpr const char* kSpansSuffix = ".repairs";

// A fraction finer than the clock's tick is cut off, so a moment taken through here and back need
// not equal the number it started as.
host::TimePoint time_point(double seconds) {
    return host::TimePoint(
        std::chrono::duration_cast<host::TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

double seconds_of(host::TimePoint when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

// When the file's snapshot was read, as its modification time says; none when it cannot be read.
std::optional<double> modified_at(const fs::path& file) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with wall seconds.
    return seconds_of(std::chrono::time_point_cast<host::TimePoint::duration>(std::chrono::file_clock::to_sys(written)));
}

const char* what_name(RepairSpan::What what) { return what == RepairSpan::What::attack ? "attack" : "restoration"; }

json span_json(const RepairSpan& span) {
    json out = {{"what", what_name(span.what)}, {"who", span.who}, {"from", span.from}};
    // A null end marks a span still open; span_of() reads it back as no end.
    out["to"] = span.to ? json(*span.to) : json(nullptr);
    return out;
}

// A span as the file holds it; std::runtime_error for anything this file never holds.
RepairSpan span_of(const json& entry) {
    if (!entry.is_object()) throw std::runtime_error("a span that is not an object");
    RepairSpan span;
    // A missing key becomes null and meets the checks below. For "what", "who" and "from" that is
    // an error; a missing "to" reads as an open span.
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
    if (!to.is_null() && (!to.is_number() || !std::isfinite(to.get<double>())))
        throw std::runtime_error("a span whose end is no time");
    span.who = who.get<Snowflake>();
    span.from = from.get<double>();
    if (!to.is_null()) span.to = to.get<double>();
    return span;
}

}  // namespace

// Rounds to whole microseconds: 1.23456789 becomes 1234567.89, then 1234568, and comes out as
// 1.234568.
double version_moment(double seconds) { return std::round(seconds * 1e6) / 1e6; }

BackupVersions::BackupVersions(const Context& context)
    : context_(context), files_(context.log, MissingFile::load_copy), writer_(&context.clock()), idle_(context.clock()) {}

BackupVersions::~BackupVersions() = default;

fs::path BackupVersions::newest_path(Snowflake guild_id) const {
    return backup_file_path(context_.folders.backups, guild_id);
}

// The moment goes into the name after a dot, and moment_of() reads it back from there. The two
// must change together, along with the pattern in scan().
fs::path BackupVersions::older_version_path(const fs::path& newest, double read_at) {
    return newest.parent_path() /
           (newest.filename().string() + "." + host::format_compact_utc_micros(time_point(read_at)));
}

// With "backup_12.json" as the newest name, 14 characters long, the dot must be at index 14 and
// the moment starts at index 15. A name of 15 characters or fewer has no moment and gives none, as
// does text that does not parse as a time.
std::optional<double> BackupVersions::moment_of(std::string_view file_name, std::string_view newest_name) {
    if (file_name.size() <= newest_name.size() + 1 || !file_name.starts_with(newest_name) ||
        file_name[newest_name.size()] != '.')
        return std::nullopt;
    const std::optional<host::TimePoint> when = host::try_parse_compact_utc(file_name.substr(newest_name.size() + 1));
    if (!when) return std::nullopt;
    return seconds_of(*when);
}

// The way in to a guild's state: the folder is scanned once for all guilds, while the spans are
// loaded guild by guild on first use. An unknown guild gets an entry with no older versions.
BackupVersions::Guild& BackupVersions::guild(Snowflake guild_id) {
    if (!scanned_) scan();
    Guild& kept = guilds_[guild_id];
    if (!kept.loaded) load(guild_id, kept);
    return kept;
}

// Gives the versions oldest first, the newest file included, from a list that is rebuilt only when
// needed. A change of the newest file shows in its modification time; a change to `older` does
// not, so whoever makes one must clear listed_fresh. The reference shows the new content after a
// rebuild, so a caller that changes versions while walking the list needs a copy.
const std::vector<BackupVersion>& BackupVersions::listed(Guild& kept) {
    const std::optional<double> newest_at = modified_at(kept.newest);
    if (kept.listed_fresh && kept.listed_for == newest_at) return kept.listed;
    kept.listed.clear();
    kept.listed.reserve(kept.older.size() + 1);
    for (const BackupVersion& version : kept.older) {
        // The newest kept under its own name too (a write cut short after it was kept): one version.
        if (newest_at && same_moment(version.read_at, *newest_at)) continue;
        kept.listed.push_back(version);
    }
    if (newest_at) kept.listed.push_back(BackupVersion{kept.newest, *newest_at});
    std::stable_sort(kept.listed.begin(), kept.listed.end(),
                     [](const BackupVersion& a, const BackupVersion& b) { return a.read_at < b.read_at; });
    // May be none: the list without a newest file is remembered as well.
    kept.listed_for = newest_at;
    kept.listed_fresh = true;
    return kept.listed;
}

void BackupVersions::scan() {
    // Set before the pass, so a folder that cannot be read is not tried again on each call.
    scanned_ = true;
    // Every guild's older versions in one pass over the folder.
    static const std::regex name(R"(backup_([1-9][0-9]*)\.json\.[0-9T.]+Z)");
    // With an error code the iterator does not throw: a folder that is missing or fails midway
    // ends the loop, and what was found until then is kept.
    std::error_code ec;
    for (fs::directory_iterator it(context_.folders.backups, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string file = it->path().filename().string();
        std::smatch match;
        if (!std::regex_match(file, match, name)) continue;
        Snowflake guild_id = 0;
        const std::string digits = match[1].str();
        const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), guild_id);
        // Digits too large for an id make from_chars report a range error, and the file is passed
        // over.
        if (parsed != std::errc() || end != digits.data() + digits.size()) continue;
        const std::string newest_name = newest_path(guild_id).filename().string();
        if (const std::optional<double> read_at = moment_of(file, newest_name))
            guilds_[guild_id].older.push_back(BackupVersion{it->path(), *read_at});
    }
    // A folder is listed in no particular order, so the versions are sorted here, oldest first.
    for (auto& [guild_id, kept] : guilds_)
        std::sort(kept.older.begin(), kept.older.end(),
                  [](const BackupVersion& a, const BackupVersion& b) { return a.read_at < b.read_at; });
}

void BackupVersions::load(Snowflake guild_id, Guild& kept) {
    // Set first, so that a file that fails to load is reported once and not read again at each
    // use.
    kept.loaded = true;
    kept.newest = newest_path(guild_id);
    const fs::path& newest = kept.newest;
    const fs::path path = fs::path(newest.string() + kSpansSuffix);
    const std::string file = path.filename().string();
    std::optional<std::vector<RepairSpan>> spans;
    try {
        spans = files_.load(
            path,
            [guild_id](const json& value) {
                // The id inside must be the guild's own, so spans copied over from another guild's
                // file are refused.
                if (!value.is_object() || value.value("guild_id", json()) != json(guild_id) ||
                    !value.value("spans", json()).is_array())
                    throw std::runtime_error("the file is not a list of the guild's attacks and repairs");
                std::vector<RepairSpan> out;
                // One bad entry throws out of the whole parse: a list with a span left out could
                // let a version read during an attack pass as good.
                for (const json& entry : value["spans"]) out.push_back(span_of(entry));
                return out;
            },
            [&](const std::string& error) {
                context_.log->error("Error reading the attacks and repairs of guild {} from {}: {}", guild_id, file,
                                    error);
            },
            context_.clock().now());
    } catch (const std::exception& e) {
        context_.log->error("Error reading the attacks and repairs of guild {} from {}: {}", guild_id, file, e.what());
    }
    // With nothing loaded the guild starts with no spans.
    if (!spans) return;
    // One still open was cut short by a stop: nothing was backed up while the bot was away, and
    // whatever goes on now opens a span of its own.
    const double now = context_.clock().time();
    bool closed = false;
    for (RepairSpan& span : *spans) {
        if (!span.to) {
            // The clock may have been set back since the span began: with a start of 1000 and a
            // present of 990 it ends at 1000, not before its start.
            span.to = std::max(now, span.from);
            closed = true;
        }
        // Ids are not in the file; each load gives out new ones, good for this run only.
        kept.spans.push_back(Span{span, next_span_++});
    }
    if (closed) save_spans(guild_id, kept);
}

// Returns a copy, which stays as it is while the guild's lists change.
std::vector<BackupVersion> BackupVersions::versions(Snowflake guild_id) { return listed(guild(guild_id)); }

// Tells whether a span holds the moment, and puts the first such span in `by`. A nonzero
// `attacker` leaves out that one's own attacks; attacks by others and all restorations still
// count.
bool BackupVersions::overlapped(const Guild& kept, double read_at, RepairSpan* by, Snowflake attacker) const {
    for (const Span& span : kept.spans) {
        if (attacker != 0 && span.span.what == RepairSpan::What::attack && span.span.who == attacker) continue;
        if (span.span.holds(read_at)) {
            if (by) *by = span.span;
            return true;
        }
    }
    return false;
}

// Takes the newest version, read before `before` if that is given, that no span holds. With
// versions at 100, 200 and 300 and an open attack from 150, it passes over 300 and 200 and chooses
// 100. With only 200 and 300 there is no such version; if the attacker is named, the second pass
// then goes from the oldest up and gives 200, marked as read after the attack began.
BackupVersions::Choice BackupVersions::describing(Snowflake guild_id, std::optional<double> before,
                                                 Snowflake attacker) {
    Guild& kept = guild(guild_id);
    const std::vector<BackupVersion>& all = listed(kept);
    Choice choice;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (before && it->read_at >= *before) continue;
        RepairSpan span;
        if (!overlapped(kept, it->read_at, &span)) {
            choice.version = *it;
            break;
        }
        // Only the newest version passed over is reported, with the span that ruled it out.
        if (!choice.passed_over) {
            choice.passed_over = *it;
            choice.because = span;
        }
    }
    if (choice.version || attacker == 0) return choice;
    // Every version was read after the attack began: the earliest one no other attack or repair
    // holds is the nearest to the guild before it.
    for (const BackupVersion& version : all)
        if (!overlapped(kept, version.read_at, nullptr, attacker)) {
            choice.version = version;
            choice.after_attack_began = true;
            break;
        }
    return choice;
}

std::optional<BackupVersion> BackupVersions::locate(Snowflake guild_id, double read_at) {
    for (const BackupVersion& version : listed(guild(guild_id)))
        if (same_moment(version.read_at, read_at)) return version;
    return std::nullopt;
}

// Replaces the guild's newest backup in a fixed order: the present one gets its second name, the
// new text is written, the lists are brought up to date, and the new file is given its snapshot's
// time. A failure in the first two steps throws, and leaves the newest file's place in the lists
// as it was.
fs::path BackupVersions::write(Snowflake guild_id, std::string_view text, double read_at) {
    Guild& kept = guild(guild_id);
    const fs::path newest = newest_path(guild_id);
    std::error_code ec;
    // The version this one replaces is kept under its own name first: a repair of an attack that
    // began before this snapshot may still need it. Kept only once this one is written.
    std::optional<BackupVersion> replaced;
    bool linked = false;
    if (fs::is_regular_file(newest, ec))
        if (const std::optional<double> before = modified_at(newest)) {
            replaced = BackupVersion{older_version_path(newest, *before), *before};
            // A name already there is left alone, and `linked` stays false, so a failed write
            // below does not remove a version that an earlier call kept.
            if (!fs::exists(replaced->file, ec)) {
                // Both names share one file's data, so this needs write_file_atomic() to put a new
                // file in place; writing into the old one would change the kept version too.
                fs::create_hard_link(newest, replaced->file, ec);
                if (ec) {
                    // No links here: a copy, with the moment of the one it copies.
                    ec.clear();
                    fs::copy_file(newest, replaced->file, ec);
                    if (!ec)
                        fs::last_write_time(replaced->file, std::chrono::file_clock::from_sys(time_point(*before)), ec);
                }
                // Thrown before the newest is touched: a version that cannot be kept is not
                // overwritten.
                if (ec) throw FileError(ec.value(), replaced->file);
                linked = true;
            }
        }
    try {
        write_file_atomic(newest, text);
    } catch (...) {
        // The newest is still the one it was: no second name for it.
        if (linked) fs::remove(replaced->file, ec);
        throw;
    }
    // The file may be listed already, from the scan or an earlier write, and must not appear
    // twice.
    if (replaced && std::none_of(kept.older.begin(), kept.older.end(),
                                 [&](const BackupVersion& version) { return version.file == replaced->file; })) {
        kept.older.push_back(*replaced);
        std::sort(kept.older.begin(), kept.older.end(),
                  [](const BackupVersion& a, const BackupVersion& b) { return a.read_at < b.read_at; });
        kept.listed_fresh = false;
    }
    // The file's time is the moment its snapshot was read: what the schedule counts its age from,
    // and what tells a repair whether it describes the guild before an attack.
    fs::last_write_time(newest, std::chrono::file_clock::from_sys(time_point(read_at)), ec);
    // Only a warning, as the backup itself is written. The file then keeps the time of its
    // writing, and the version counts as read at that time.
    if (ec) context_.log->warn("Could not give {} the time of its snapshot: {}", newest.filename().string(), ec.message());
    return newest;
}

// The source is left with no versions_, so a hold that was moved is let go or ended once, by its
// new owner.
BackupVersions::Held::Held(Held&& other) noexcept
    : versions_(std::exchange(other.versions_, nullptr)),
      alive_(std::move(other.alive_)),
      guild_id_(other.guild_id_),
      id_(other.id_) {}

BackupVersions::Held& BackupVersions::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        // The hold this object had is let go, not ended, before it takes over the other. The check
        // of alive_ comes first because the BackupVersions may already be gone.
        if (versions_ && !alive_.expired()) versions_->let_go(guild_id_, id_);
        versions_ = std::exchange(other.versions_, nullptr);
        alive_ = std::move(other.alive_);
        guild_id_ = other.guild_id_;
        id_ = other.id_;
    }
    return *this;
}

BackupVersions::Held::~Held() {
    // Dropped without being ended: the loop is going (a stop, or its teardown), and nothing of the
    // bot may be touched. The span stays open; the next start closes it.
    BackupVersions* versions = std::exchange(versions_, nullptr);
    // Takes this hold off the count when others share the span, so that their end() calls can
    // still close it.
    if (versions && !alive_.expired()) versions->let_go(guild_id_, id_);
}

void BackupVersions::Held::reaches_back_to(double from) {
    if (versions_ && !alive_.expired()) versions_->widen(guild_id_, id_, from);
}

void BackupVersions::Held::end() {
    // Cleared before the call, so a second end() or the destructor afterwards does nothing.
    BackupVersions* versions = std::exchange(versions_, nullptr);
    if (versions && !alive_.expired()) versions->end(guild_id_, id_);
}

// Opens a span for the attack or joins the one this attacker already has open, so that each
// attacker has one open span in a guild. The span stays open until end() has been called for every
// hold on it.
BackupVersions::Held BackupVersions::attack(Snowflake guild_id, Snowflake attacker, double from) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.span.what == RepairSpan::What::attack && span.span.who == attacker && !span.span.to) {
            widen(guild_id, span.id, from);
            // Held by one more: it ends once every holder has let go.
            ++span.holders;
            return Held(*this, guild_id, span.id);
        }
    RepairSpan span{RepairSpan::What::attack, attacker, from, std::nullopt};
    kept.spans.push_back(Span{span, next_span_++});
    context_.log->info("DovaRaze: Backups of guild {} read from {} on describe the attack by {} and its repair",
                       guild_id, host::format_iso8601(time_point(from)), attacker);
    save_spans(guild_id, kept);
    // The hold carries the span's id, not its address: spans can move as others are added or
    // pruned.
    return Held(*this, guild_id, kept.spans.back().id);
}

// Records an attack that gets no repair, so there is no hold to return and the span is closed at
// once. If the attacker's span is already open, only its start may move back; its holders still
// decide when it ends.
void BackupVersions::attacked(Snowflake guild_id, Snowflake attacker, double from) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.span.what == RepairSpan::What::attack && span.span.who == attacker && !span.span.to) {
            widen(guild_id, span.id, from);
            return;
        }
    const double now = context_.clock().time();
    // A start later than now is brought back to now, so the span does not end before it begins.
    kept.spans.push_back(Span{RepairSpan{RepairSpan::What::attack, attacker, std::min(from, now), now}, next_span_++});
    context_.log->info("DovaRaze: Backups of guild {} read from {} until now describe the attack by {}, which no "
                       "repair follows",
                       guild_id, host::format_iso8601(time_point(from)), attacker);
    save_spans(guild_id, kept);
}

// Each call opens a span of its own, even for the same `by`, where attack() would join one.
BackupVersions::Held BackupVersions::restoration(Snowflake guild_id, Snowflake by) {
    Guild& kept = guild(guild_id);
    RepairSpan span{RepairSpan::What::restoration, by, context_.clock().time(), std::nullopt};
    kept.spans.push_back(Span{span, next_span_++});
    save_spans(guild_id, kept);
    return Held(*this, guild_id, kept.spans.back().id);
}

std::vector<RepairSpan> BackupVersions::spans(Snowflake guild_id) {
    std::vector<RepairSpan> out;
    for (const Span& span : guild(guild_id).spans) out.push_back(span.span);
    return out;
}

// The start only moves back: for a span from 500, a `from` of 450 makes it 450, while 520 changes
// nothing and saves nothing.
void BackupVersions::widen(Snowflake guild_id, std::uint64_t id, double from) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.id == id && from < span.span.from) {
            span.span.from = from;
            save_spans(guild_id, kept);
        }
}

// Closes the span when the last hold on it ends. The test for an open span comes before the count
// is lowered, so a span already closed keeps both its count and its end.
void BackupVersions::end(Snowflake guild_id, std::uint64_t id) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.id == id && !span.span.to && --span.holders == 0) {
            span.span.to = std::max(span.span.from, context_.clock().time());
            save_spans(guild_id, kept);
        }
}

// Lowers the count in memory only, and looks the guild up directly so that a destructor does not
// set off a scan or a load. The last hold is not taken off: with two, one dropped leaves 1, and
// the other's end() brings it to 0 and closes the span.
void BackupVersions::let_go(Snowflake guild_id, std::uint64_t id) {
    auto kept = guilds_.find(guild_id);
    if (kept == guilds_.end()) return;
    for (Span& span : kept->second.spans)
        if (span.id == id && !span.span.to && span.holders > 1) --span.holders;
}

// Writes the guild's whole list each time, from a copy made now, so later changes to the spans do
// not touch a save under way. Saves queue on one worker thread, and the last one run decides what
// the file holds.
void BackupVersions::save_spans(Snowflake guild_id, const Guild& kept) {
    std::vector<RepairSpan> spans;
    spans.reserve(kept.spans.size());
    for (const Span& span : kept.spans) spans.push_back(span.span);
    const fs::path path = fs::path(newest_path(guild_id).string() + kSpansSuffix);
    // Made into text on the file thread: an attack's start costs the loop a copy of the spans.
    auto save = [](BackupVersions& self, Snowflake guild_id, fs::path path,
                   std::vector<RepairSpan> spans) -> host::Async<void> {
        // Holds a reference to files_ but owns the rest. The time is taken here, on the loop's
        // side, not on the worker.
        auto job = [&files = self.files_, guild_id, path, spans = std::move(spans), now = self.context_.clock().now()] {
            if (spans.empty()) {
                std::error_code ec;
                // The previous copy goes first: the other way round, a stop between the two would
                // leave a copy of spans that no longer count.
                fs::remove(previous_copy_path(path), ec);
                fs::remove(path, ec);
                return;
            }
            json list = json::array();
            for (const RepairSpan& span : spans) list.push_back(span_json(span));
            files.save(path, to_json_text(json{{"guild_id", guild_id}, {"spans", std::move(list)}}), now);
        };
        try {
            // A failed write is logged and goes no further; the spans in memory still apply, and
            // the next save writes them all again.
            co_await self.writer_.run(std::move(job));
        } catch (const std::exception& e) {
            self.context_.log->error("Error writing the attacks and repairs of {}: {}", path.filename().string(),
                                     e.what());
        }
    };
    // The guild, path and spans are passed as parameters because the coroutine keeps those in its
    // own frame, while captures would go with the lambda at the end of this function.
    in_background(save(*this, guild_id, path, std::move(spans)), "writing a guild's attacks and repairs");
}

void BackupVersions::in_background(host::Async<void> job, const char* what) {
    // Counted before the task starts, so a flush() called right after this already waits for it.
    ++background_;
    auto counted = [](BackupVersions& self, std::weak_ptr<bool> alive, host::Async<void> job) -> host::Async<void> {
        struct Done {
            BackupVersions& self;
            std::weak_ptr<bool> alive;
            ~Done() {
                // Runs however the job ends, by an exception too, so the count cannot stick. If
                // the BackupVersions is gone, `self` must not be touched, hence the check first.
                if (!alive.expired() && --self.background_ == 0) self.idle_.notify_all();
            }
        } done{self, alive};
        co_await std::move(job);
    };
    context_.start(counted(*this, alive_, std::move(job)), what);
}

// Finds the newest version before the reach that no span holds, and drops the older versions read
// before it. With a reach of 1000, versions at 700, 800, 900 and 1200 and a span over 900, the
// base is 800: only 700 goes, and 900 stays though it is held. With no base, nothing is dropped
// for its age.
void BackupVersions::prune(Snowflake guild_id) {
    Guild& kept = guild(guild_id);
    const double now = context_.clock().time();
    const double reach = now - kReachSeconds;
    const std::vector<BackupVersion> all = versions(guild_id);
    // The newest version no span holds from before the reach: no repair reads an older one.
    std::optional<double> base;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->read_at < reach && !overlapped(kept, it->read_at)) {
            base = it->read_at;
            break;
        }
    const fs::path newest = newest_path(guild_id);
    const std::optional<double> newest_at = modified_at(newest);
    std::vector<fs::path> gone;
    for (auto it = kept.older.begin(); it != kept.older.end();) {
        const bool older_than_base = base && it->read_at < *base;
        // The same snapshot is there as the newest file, so its second name is not needed.
        const bool same_as_newest = newest_at && same_moment(it->read_at, *newest_at);
        if (!older_than_base && !same_as_newest) {
            ++it;
            continue;
        }
        // The version leaves the lists now and the file goes later on the worker, so nobody is
        // offered a version about to be removed.
        gone.push_back(it->file);
        it = kept.older.erase(it);
        kept.listed_fresh = false;
    }
    // A span that ended before every version kept, and before the reach, holds none of them now.
    double oldest = newest_at.value_or(now);
    for (const BackupVersion& version : kept.older) oldest = std::min(oldest, version.read_at);
    const std::size_t spans_before = kept.spans.size();
    // With the oldest version at 800 and the reach at 1000, a span that ended at 750 goes and one
    // that ended at 900 stays. Open spans stay whatever their start.
    std::erase_if(kept.spans, [&](const Span& span) { return span.span.to && *span.span.to < std::min(oldest, reach); });
    if (kept.spans.size() != spans_before) save_spans(guild_id, kept);
    if (gone.empty()) return;
    for (const fs::path& file : gone)
        context_.log->info("DovaRaze: Backup {} is no longer needed by any repair; removed", file.filename().string());
    auto remove = [](BackupVersions& self, std::vector<fs::path> files) -> host::Async<void> {
        auto job = [files] {
            std::error_code ec;
            // One error code serves all the files: a failed removal does not stop the others. A
            // file left behind is found again by the scan at the next start.
            for (const fs::path& file : files) fs::remove(file, ec);
        };
        co_await self.writer_.run(std::move(job));
    };
    in_background(remove(*this, std::move(gone)), "removing backups no repair needs");
}

void BackupVersions::prune_all() {
    // The ids are copied first, so the loop does not walk guilds_ while prune() goes back into it.
    // A guild known only from the scan has its spans loaded on the way.
    std::vector<Snowflake> ids;
    for (const auto& [guild_id, kept] : guilds_) ids.push_back(guild_id);
    for (Snowflake guild_id : ids) prune(guild_id);
}

// Returns when no background work is left, work started during the wait included. The count is
// looked at again after each wake and at least once a minute.
host::Async<void> BackupVersions::flush() {
    while (background_ > 0) co_await idle_.wait_for(std::chrono::minutes{1});
}

}  // namespace dovaraze
