/*
 * Keeps, in memory and per guild, the list of backup versions and the spans of time in which
 * attacks and repairs ran, and chooses from the two which version a repair reads. load() fills
 * both lists. After that the methods that open, widen or close a span, or drop versions, change
 * the lists in place and pass the change to the history database as a note. A span a repair works
 * under is shared through Held objects that name it by guild and id, and it closes when the last
 * of them ends it. Choosing a version and pruning both rest on the same test: whether a span holds
 * the moment the version was read.
 */
#include "dovaraze/history/backup_versions.hpp"

#include "dovaraze/history/history_database.hpp"
#include "host/clock.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace dovaraze {

namespace {

// Returned by reference for a guild with no entry, so it has to outlive the call.
const std::vector<BackupVersion> kNone;

}  // namespace

BackupVersions::BackupVersions(const Context& context, HistoryDatabase& database)
    : context_(context), database_(database) {}

BackupVersions::~BackupVersions() = default;

// The versions are taken in the order given, and the searches below rely on that being oldest
// first. No Held exists for a loaded span, though it starts with a holder count of 1.
void BackupVersions::load(std::map<Snowflake, std::vector<BackupVersion>> versions,
                          std::map<Snowflake, std::vector<history_rows::Span>> spans, std::uint64_t next_span) {
    for (auto& [guild_id, kept] : versions) guild(guild_id).versions = std::move(kept);
    for (auto& [guild_id, rows] : spans)
        for (history_rows::Span& row : rows) guild(guild_id).spans.push_back(Span{row.span, row.id, 1});
    // The counter never moves backwards here, so an id already handed out is not given to a second
    // span.
    next_span_ = std::max(next_span_, next_span);
}

// The reference points into the guild's own list: add() and prune() change it, so it must not be
// held across either.
const std::vector<BackupVersion>& BackupVersions::versions(Snowflake guild_id) const {
    auto it = guilds_.find(guild_id);
    return it == guilds_.end() ? kNone : it->second.versions;
}

std::optional<BackupVersion> BackupVersions::newest(Snowflake guild_id) const {
    const std::vector<BackupVersion>& all = versions(guild_id);
    if (all.empty()) return std::nullopt;
    return all.back();
}

void BackupVersions::add(Snowflake guild_id, const BackupVersion& version) {
    std::vector<BackupVersion>& all = guild(guild_id).versions;
    all.push_back(version);
    // A version read earlier than the newest lands in its place: adding 150 to 100 and 200 gives
    // 100, 150, 200, and newest() still answers 200. The stable sort leaves versions with equal
    // moments in the order they were added.
    std::stable_sort(all.begin(), all.end(),
                     [](const BackupVersion& a, const BackupVersion& b) { return a.read_at < b.read_at; });
}

std::vector<Snowflake> BackupVersions::guilds() const {
    std::vector<Snowflake> out;
    // An entry may exist for its spans alone, as guild() makes one on first use, so guilds without
    // a version are left out.
    for (const auto& [guild_id, kept] : guilds_)
        if (!kept.versions.empty()) out.push_back(guild_id);
    return out;
}

bool BackupVersions::overlapped(const Guild& kept, double read_at, RepairSpan* by, Snowflake attacker) const {
    for (const Span& span : kept.spans) {
        // The exception covers attack spans alone: a restoration confirmed by the same id still
        // rules a version out. An attacker of 0 makes no exception.
        if (attacker != 0 && span.span.what == RepairSpan::What::attack && span.span.who == attacker) continue;
        if (span.span.holds(read_at)) {
            if (by) *by = span.span;
            return true;
        }
    }
    return false;
}

// With versions read at 100, 200 and 300 and a span that holds 300 alone, the walk starts at 300,
// notes it as passed over together with that span, and chooses 200.
BackupVersions::Choice BackupVersions::describing(Snowflake guild_id, std::optional<double> before,
                                                 Snowflake attacker) const {
    Choice choice;
    auto found = guilds_.find(guild_id);
    if (found == guilds_.end()) return choice;
    const Guild& kept = found->second;
    const std::vector<BackupVersion>& all = kept.versions;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        // The limit is exclusive, and a version beyond it is not reported as passed over: it was
        // never a choice.
        if (before && it->read_at >= *before) continue;
        RepairSpan span;
        if (!overlapped(kept, it->read_at, &span)) {
            choice.version = *it;
            break;
        }
        // The walk runs from newest to oldest, so the first one noted is the newest, and later
        // ones must not replace it.
        if (!choice.passed_over) {
            choice.passed_over = *it;
            choice.because = span;
        }
    }
    // The passed-over version and its span stay in the answer when the search below finds another
    // version.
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

std::vector<BackupVersions::Candidate> BackupVersions::candidates(Snowflake guild_id, std::optional<double> before,
                                                                 Snowflake attacker) const {
    std::vector<Candidate> out;
    auto found = guilds_.find(guild_id);
    if (found == guilds_.end()) return out;
    const Guild& kept = found->second;
    const std::vector<BackupVersion>& all = kept.versions;
    // With versions at 100, 200, 300 and 400, `before` at 250 and the attacker's span the only
    // one, the order is 200, 100, then 300 and 400 marked as read after the attack began. Without
    // `before` the second group stays empty.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((!before || it->read_at < *before) && !overlapped(kept, it->read_at)) out.push_back(Candidate{*it, false});
    if (attacker == 0) return out;
    for (const BackupVersion& version : all)
        if (before && version.read_at >= *before && !overlapped(kept, version.read_at, nullptr, attacker))
            out.push_back(Candidate{version, true});
    return out;
}

std::optional<BackupVersion> BackupVersions::locate(Snowflake guild_id, std::int64_t id) const {
    for (const BackupVersion& version : versions(guild_id))
        if (version.id == id) return version;
    return std::nullopt;
}

// The hold moves without a change to the holder count: the source is left with no object to call,
// so its destructor does nothing.
BackupVersions::Held::Held(Held&& other) noexcept
    : versions_(std::exchange(other.versions_, nullptr)),
      alive_(std::move(other.alive_)),
      guild_id_(other.guild_id_),
      id_(other.id_) {}

BackupVersions::Held& BackupVersions::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        // The hold this object had is dropped, not ended: its span stays open even when this was
        // the last holder.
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
    // bot may be touched. The span stays open; the next start closes it at the stop.
    BackupVersions* versions = std::exchange(versions_, nullptr);
    // The weak pointer expires with the BackupVersions object, so the raw pointer is followed only
    // while that object still stands.
    if (versions && !alive_.expired()) versions->let_go(guild_id_, id_);
}

void BackupVersions::Held::reaches_back_to(double from) {
    if (versions_ && !alive_.expired()) versions_->widen(guild_id_, id_, from);
}

void BackupVersions::Held::end() {
    // Clearing the pointer first makes a second end(), or the destructor after it, do nothing, so
    // one Held lowers the count once at most.
    BackupVersions* versions = std::exchange(versions_, nullptr);
    if (versions && !alive_.expired()) versions->end(guild_id_, id_);
}

// The holder count is not part of the row, so a change to the count alone needs no save. A change
// to the span itself has to be followed by one.
void BackupVersions::save(Snowflake guild_id, const Span& span) {
    database_.note_span(history_rows::Span{span.id, guild_id, span.span});
}

BackupVersions::Held BackupVersions::attack(Snowflake guild_id, Snowflake attacker, double from) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.span.what == RepairSpan::What::attack && span.span.who == attacker && !span.span.to) {
            widen(guild_id, span.id, from);
            if (span.span.unrepaired) {
                // A repair follows it after all: it ends with the repair.
                span.span.unrepaired = false;
                // Set rather than raised: an unrepaired span has a count of 0 when attacked() made
                // it and 1 when load() did, and in both cases the Held returned here is its one
                // holder.
                span.holders = 1;
                save(guild_id, span);
                return Held(*this, guild_id, span.id);
            }
            // Held by one more: it ends once every holder has let go.
            ++span.holders;
            // Two runs for one attacker bring the count to 2. The first end() leaves 1 and the
            // span open, the second reaches 0 and closes it.
            return Held(*this, guild_id, span.id);
        }
    RepairSpan span{RepairSpan::What::attack, attacker, from, std::nullopt};
    kept.spans.push_back(Span{span, next_span_++});
    context_.log->info("DovaRaze: Backups of guild {} read from {} on describe the attack by {} and its repair",
                       guild_id, host::format_iso8601(host::time_point_at(from)), attacker);
    save(guild_id, kept.spans.back());
    return Held(*this, guild_id, kept.spans.back().id);
}

void BackupVersions::attacked(Snowflake guild_id, Snowflake attacker, double from) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.span.what == RepairSpan::What::attack && span.span.who == attacker && !span.span.to) {
            // A span a repair already holds is widened and nothing more: it is not marked
            // unrepaired, so it still ends with that repair.
            widen(guild_id, span.id, from);
            return;
        }
    const double now = context_.clock().time();
    // A start ahead of the clock is pulled back to now.
    RepairSpan span{RepairSpan::What::attack, attacker, std::min(from, now), std::nullopt};
    span.unrepaired = true;
    // No Held is given out for this span, hence 0 holders. It is closed by attack_over(),
    // restored() or prune(), unless attack() takes it over.
    kept.spans.push_back(Span{span, next_span_++, 0});
    context_.log->info("DovaRaze: Backups of guild {} read from {} on describe the attack by {}, which no repair "
                       "follows, until the server is restored",
                       guild_id, host::format_iso8601(host::time_point_at(from)), attacker);
    save(guild_id, kept.spans.back());
}

void BackupVersions::attacked_between(Snowflake guild_id, Snowflake attacker, double from, double to) {
    Guild& kept = guild(guild_id);
    // The start is capped at the end, so the span cannot run backwards. It is closed from the
    // outset and never joined to one that is open.
    RepairSpan span{RepairSpan::What::attack, attacker, std::min(from, to), to};
    kept.spans.push_back(Span{span, next_span_++, 0});
    context_.log->info("DovaRaze: Backups of guild {} read from {} to {} describe the attack by {}", guild_id,
                       host::format_iso8601(host::time_point_at(span.from)), host::format_iso8601(host::time_point_at(to)),
                       attacker);
    save(guild_id, kept.spans.back());
}

std::vector<Snowflake> BackupVersions::unrepaired(Snowflake guild_id) const {
    std::vector<Snowflake> out;
    if (auto it = guilds_.find(guild_id); it != guilds_.end())
        for (const Span& span : it->second.spans)
            if (span.span.unrepaired && !span.span.to) out.push_back(span.span.who);
    return out;
}

void BackupVersions::attack_over(Snowflake guild_id, Snowflake attacker) {
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end()) return;
    for (Span& span : it->second.spans)
        if (span.span.unrepaired && !span.span.to && span.span.who == attacker) {
            // The end is never put before the start, should the clock read earlier than it: from
            // 1000 with the clock at 990 ends at 1000.
            span.span.to = std::max(span.span.from, context_.clock().time());
            context_.log->info("DovaRaze: The attack by {} in guild {} is over: nothing of it is missing any more",
                               attacker, guild_id);
            save(guild_id, span);
        }
}

void BackupVersions::restored(Snowflake guild_id) {
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end()) return;
    for (Span& span : it->second.spans)
        if (span.span.unrepaired && !span.span.to) {
            span.span.to = std::max(span.span.from, context_.clock().time());
            save(guild_id, span);
        }
}

BackupVersions::Held BackupVersions::restoration(Snowflake guild_id, Snowflake by) {
    Guild& kept = guild(guild_id);
    RepairSpan span{RepairSpan::What::restoration, by, context_.clock().time(), std::nullopt};
    // Each restoration gets a span of its own, even while another is open, so ending one leaves
    // the other standing.
    kept.spans.push_back(Span{span, next_span_++});
    save(guild_id, kept.spans.back());
    return Held(*this, guild_id, kept.spans.back().id);
}

std::vector<RepairSpan> BackupVersions::spans(Snowflake guild_id) const {
    std::vector<RepairSpan> out;
    if (auto it = guilds_.find(guild_id); it != guilds_.end())
        for (const Span& span : it->second.spans) out.push_back(span.span);
    return out;
}

void BackupVersions::widen(Snowflake guild_id, std::uint64_t id, double from) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.id == id && from < span.span.from) {
            span.span.from = from;
            save(guild_id, span);
        }
}

void BackupVersions::end(Snowflake guild_id, std::uint64_t id) {
    Guild& kept = guild(guild_id);
    for (Span& span : kept.spans)
        if (span.id == id && !span.span.to && --span.holders == 0) {
            span.span.to = std::max(span.span.from, context_.clock().time());
            save(guild_id, span);
        }
}

void BackupVersions::let_go(Snowflake guild_id, std::uint64_t id) {
    auto kept = guilds_.find(guild_id);
    if (kept == guilds_.end()) return;
    for (Span& span : kept->second.spans)
        if (span.id == id && !span.span.to && span.holders > 1) --span.holders;
}

// With now at 20000 the reach is 20000 - 7200 = 12800. Of versions read at 5000, 9000, 12000 and
// 15000 with no spans, 12000 becomes the base, and 5000 and 9000 go unless they are needed.
void BackupVersions::prune(Snowflake guild_id, const std::set<std::int64_t>& needed) {
    auto found = guilds_.find(guild_id);
    if (found == guilds_.end()) return;
    Guild& kept = found->second;
    const double now = context_.clock().time();
    const double reach = now - kReachSeconds;
    std::vector<BackupVersion>& all = kept.versions;
    // The newest version no span holds from before the reach: no repair reads an older one. Nor
    // an older one than the newest clean version from before an attack still open.
    std::optional<double> base;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->read_at < reach && !overlapped(kept, it->read_at)) {
            base = it->read_at;
            break;
        }
    for (const Span& span : kept.spans) {
        if (span.span.to || !base) continue;
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->read_at < span.span.from && !overlapped(kept, it->read_at)) {
                // An open span can only lower the base, so it may keep more versions but never
                // fewer.
                base = std::min(*base, it->read_at);
                break;
            }
    }
    std::vector<std::int64_t> gone;
    // Without a base nothing is removed, and the loop stops short of the last entry, so the newest
    // version stays whatever its age.
    if (base && all.size() > 1)
        for (auto it = all.begin(); it != all.end() && it + 1 != all.end();) {
            if (it->read_at >= *base || needed.count(it->id)) {
                ++it;
                continue;
            }
            gone.push_back(it->id);
            it = all.erase(it);
        }
    // An attack no repair followed and nobody restored for a day is taken for the guild as it is.
    std::vector<std::uint64_t> spans_gone;
    // The day is counted from the start of the attack, not from when it was noted. A span closed
    // here ends at now, which is later than the reach, so the step below does not drop it in the
    // same run.
    for (Span& span : kept.spans)
        if (span.span.unrepaired && !span.span.to && span.span.from < now - kUnrepairedSeconds) {
            span.span.to = now;
            save(guild_id, span);
        }
    // A span that ended before every version kept, and before the reach, holds none of them now.
    double oldest = all.empty() ? now : all.front().read_at;
    std::erase_if(kept.spans, [&](const Span& span) {
        const bool over = span.span.to && *span.span.to < std::min(oldest, reach);
        if (over) spans_gone.push_back(span.id);
        return over;
    });
    // Spans closed above were saved as they were closed, so returning here loses no change.
    if (gone.empty() && spans_gone.empty()) return;
    for (std::int64_t id : gone)
        context_.log->info("DovaRaze: The backup of guild {} with id {} is no longer needed by any repair; removed",
                           guild_id, id);
    database_.note_pruned(gone, spans_gone);
}

void BackupVersions::prune_all(const std::map<Snowflake, std::set<std::int64_t>>& needed) {
    static const std::set<std::int64_t> kNothing;
    std::vector<Snowflake> ids;
    // Taken from the whole map rather than from guilds(), so a guild left with spans and no
    // versions is pruned too.
    for (const auto& [guild_id, kept] : guilds_) ids.push_back(guild_id);
    for (Snowflake guild_id : ids) {
        auto it = needed.find(guild_id);
        prune(guild_id, it == needed.end() ? kNothing : it->second);
    }
}

}  // namespace dovaraze
