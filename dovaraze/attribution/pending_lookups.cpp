#include "dovaraze/attribution/pending_lookups.hpp"

#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace dovaraze {

namespace {

// When a lookup reads the log, in seconds after it began to look, while no pushes arrive: soon at
// first (the entry is usually a moment late), then backing off. The last read is at its patience.
constexpr std::array kReadsWithoutPushes{0.25, 0.5, 1.0, 2.0, 4.0, 7.0};
// The same while pushes are flowing: reads only cover a missed push or a reconnect.
constexpr std::array kReadsWithPushes{2.0, 5.0};
// A read begun this shortly before a lookup's scheduled one serves as its own (so that lookups
// begun a moment apart share their reads). Between later scheduled reads, one begun in the second
// half of the gap will do. The last read must begin at the patience itself: one begun earlier may
// miss an entry that became readable in between, and nothing reads for the lookup after it.
constexpr double kReadShareWindow = 0.25;
// Slack for comparing elapsed times with the schedule on a real clock.
constexpr double kScheduleSlack = 0.001;
// The driver goes over all of a guild's lookups at most this often; entries that reach the feed
// are handed to the lookups about their object at once.
constexpr double kScanGap = 0.01;
// While someone else's read is in flight, how soon the driver looks whether it ended.
constexpr double kForeignReadPoll = 0.05;
// The longest the driver sleeps without looking over its lookups.
constexpr double kLongestWait = 60;
constexpr double kNever = std::numeric_limits<double>::infinity();

// The first scheduled read after `last_read` (seconds since the lookup began; none yet: 0).
template <std::size_t N>
std::optional<double> next_read(const std::array<double, N>& schedule, double last_read) {
    for (double at : schedule)
        if (at > last_read + kScheduleSlack) return at;
    return std::nullopt;
}

}  // namespace

PendingLookups::PendingLookups(const Context& context, AuditFeed& feed, Pick pick)
    : context_(context), feed_(feed), pick_(std::move(pick)) {
    feed_.set_arrival_listener(
        [this](Snowflake guild_id, const host::AuditLogEntry& entry) { arrived(guild_id, entry); });
}

PendingLookups::~PendingLookups() { feed_.set_arrival_listener(nullptr); }

PendingLookups::Guild& PendingLookups::state_of(Snowflake guild_id) {
    auto& slot = guilds_[guild_id];
    if (!slot) slot = std::make_unique<Guild>(context_.clock());
    return *slot;
}

std::size_t PendingLookups::size(Snowflake guild_id) const {
    auto it = guilds_.find(guild_id);
    return it == guilds_.end() ? 0 : it->second->records.size();
}

void PendingLookups::add(host::GuildPtr guild, LookupRequest request, LookupDone done) {
    if (stopped_) {
        if (done) done(nullptr, std::make_exception_ptr(host::Cancelled{}));
        return;
    }
    host::Clock& clock = context_.clock();
    const Snowflake guild_id = guild->id;
    Guild& g = state_of(guild_id);
    g.guild = std::move(guild);
    if (g.records.size() >= kPerGuild) make_room(g);

    const double settle = std::max(request.settle.count(), 0.0);
    Lookup lookup;
    lookup.action = request.action;
    lookup.target = request.target;
    lookup.about = std::move(request.about);
    lookup.done = std::move(done);
    lookup.began = clock.monotonic() + settle;
    lookup.fresh_since = clock.time() + settle - kFreshSeconds;
    lookup.patience = request.patience.count();
    // One that looks at once has just been answered "not yet" by the feed.
    lookup.looking = settle == 0;
    const Key key{static_cast<int>(lookup.action), lookup.target.value_or(0)};
    g.records.push_back(Record{std::move(lookup), {}, ++g.asked});
    const auto at = std::prev(g.records.end());
    at->indexed = g.by_key.emplace(key, at);
    ++g.per_action[key.first];
    ++total_;

    const double began = at->lookup.began;
    if (!g.driving) {
        g.driving = true;
        g.next_scan = began;
        g.waiting_until = 0;
        context_.start(drive(guild_id), "audit lookups");
        return;
    }
    g.next_scan = std::min(g.next_scan, began);
    if (began < g.waiting_until) g.wake.notify_all();
}

void PendingLookups::stop() {
    stopped_ = true;
    const auto cancelled = std::make_exception_ptr(host::Cancelled{});
    for (auto& [guild_id, g] : guilds_)
        while (!g->records.empty()) finish(*g, g->records.begin(), nullptr, cancelled);
}

void PendingLookups::arrived(Snowflake guild_id, const host::AuditLogEntry& entry) {
    auto it = guilds_.find(guild_id);
    if (it == guilds_.end() || it->second->records.empty()) return;
    Guild& g = *it->second;
    g.arrived.emplace(static_cast<int>(entry.action), entry.target_id.value_or(0));
    g.wake.notify_all();
}

host::Async<void> PendingLookups::drive(Snowflake guild_id) {
    Guild& g = *guilds_.at(guild_id);
    host::Clock& clock = context_.clock();
    struct Stop {
        Guild& g;
        ~Stop() { g.driving = false; }
    } stop{g};
    while (!g.records.empty()) {
        take_arrivals(g);
        if (g.read_done) after_read(g);
        const double now = clock.monotonic();
        if (now + kScheduleSlack >= g.next_scan) {
            const double ready = g.reading ? kNever : read_ready_at(g, now);
            const Scan outcome = scan(g, now, ready <= now + kScheduleSlack);
            if (outcome == Scan::read) {
                g.reading = true;
                g.budget = std::max(g.budget - 1, 0.0);
                context_.start(read_for(guild_id, now), "audit log read");
            } else if (outcome == Scan::blocked && !g.reading) {
                g.next_scan = std::min(g.next_scan, ready);
            }
        }
        if (g.records.empty()) break;
        if (!g.arrived.empty() || g.read_done) continue;
        g.waiting_until = g.next_scan;
        co_await g.wake.wait_for(host::Duration(std::clamp(g.next_scan - clock.monotonic(), 0.0, kLongestWait)));
        g.waiting_until = 0;
    }
}

host::Async<void> PendingLookups::read_for(Snowflake guild_id, double not_before) {
    Guild& g = *guilds_.at(guild_id);
    // However the read ends, its lookups hear of it.
    struct Done {
        Guild& g;
        std::exception_ptr error;
        ~Done() {
            g.read_error = error;
            g.read_done = true;
            g.wake.notify_all();
        }
    } done{g, nullptr};
    auto wanted = feed_.want(guild_id, AuditFeed::Want{oldest_wanted(g), [this, &g] {
                                 for (const Record& r : g.records)
                                     if (r.lookup.looking && !pick_(*g.guild, r.lookup)) return false;
                                 return true;
                             }});
    try {
        co_await feed_.refresh(g.guild, not_before);
    } catch (const host::Cancelled&) {
        throw;
    } catch (...) {
        done.error = std::current_exception();
    }
}

double PendingLookups::read_ready_at(Guild& g, double now) {
    g.budget = std::min(kReadBurst, g.budget + (now - g.budget_at) * kReadsPerSecond);
    g.budget_at = now;
    if (g.records.size() <= kCrowd || g.budget >= 1) return now;
    return now + (1 - g.budget) / kReadsPerSecond;
}

void PendingLookups::take_arrivals(Guild& g) {
    std::vector<Records::iterator> hits;
    for (const Key& key : std::exchange(g.arrived, {})) {
        // Those in their settle pause too: the pause spares a read that would come too soon, and
        // an entry that came needs none. A self-rename shown so ends at once, holding no place
        // that a rename by someone else may need.
        auto collect = [&](const Key& k) {
            auto [first, last] = g.by_key.equal_range(k);
            for (auto it = first; it != last; ++it) hits.push_back(it->second);
        };
        collect(key);
        if (key.second != 0) collect(Key{key.first, 0});
    }
    // A lookup about one object is listed under its key once; one about any object may be listed
    // under several keys that arrived together. They end in the order they were asked, so when
    // two users' actions come in one burst the first to act is the first judged.
    std::sort(hits.begin(), hits.end(), [](auto a, auto b) { return a->asked < b->asked; });
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    for (auto at : hits)
        if (auto entry = pick_(*g.guild, at->lookup)) finish(g, at, std::move(entry));
}

PendingLookups::Scan PendingLookups::scan(Guild& g, double now, bool can_read) {
    const Snowflake guild_id = g.guild->id;
    const AuditFeed::Read* last = feed_.last_read(guild_id);
    const bool pushes = feed_.pushes_flowing(guild_id);
    Scan outcome = Scan::none;
    double next = now + kLongestWait;
    for (auto it = g.records.begin(); it != g.records.end();) {
        const auto here = it++;
        Lookup& l = here->lookup;
        if (l.reading) continue;
        if (!l.looking) {
            if (now + kScheduleSlack < l.began) {
                next = std::min(next, l.began);
                continue;
            }
            l.looking = true;
            if (auto entry = pick_(*g.guild, l)) {
                finish(g, here, std::move(entry));
                continue;
            }
        }
        const double elapsed = now - l.began;
        if (!l.overdue && elapsed + kScheduleSlack >= l.patience) {
            l.overdue = true;
            ++g.overdue;
        }
        const double due = next_due(pushes, l);
        if (elapsed + kScheduleSlack < due) {
            next = std::min(next, l.began + due);
            continue;
        }
        const bool last_chance = due >= l.patience;
        // Another read will do, but only one begun after the lookup began (and after its own
        // previous read); for the last, only one begun at its patience.
        const double not_before =
            last_chance ? l.began + l.patience - kScheduleSlack
                        : std::max(now - std::max(kReadShareWindow, (due - l.last_read) / 2),
                                   l.began + l.last_read + kScheduleSlack);
        if (last && last->started >= not_before) {
            if (!last->finished) {
                next = std::min(next, now + kForeignReadPoll);
                continue;
            }
            l.last_read = elapsed;
            if (last->error) {
                finish(g, here, nullptr, last->error);
            } else if (auto entry = pick_(*g.guild, l)) {
                finish(g, here, std::move(entry));
            } else if (last_chance) {
                finish(g, here, nullptr);
            } else {
                next = std::min(next, l.began + next_due(pushes, l));
            }
            continue;
        }
        if (can_read) {
            l.reading = true;
            l.last_read = elapsed;
            outcome = Scan::read;
        } else if (outcome == Scan::none) {
            outcome = Scan::blocked;
        }
    }
    g.next_scan = std::max(next, now + kScanGap);
    return outcome;
}

void PendingLookups::after_read(Guild& g) {
    g.read_done = false;
    g.reading = false;
    const std::exception_ptr error = std::exchange(g.read_error, nullptr);
    for (auto it = g.records.begin(); it != g.records.end();) {
        const auto here = it++;
        Lookup& l = here->lookup;
        if (!l.reading) continue;
        l.reading = false;
        if (error) {
            finish(g, here, nullptr, error);
        } else if (auto entry = pick_(*g.guild, l)) {
            finish(g, here, std::move(entry));
        } else if (l.last_read + kScheduleSlack >= l.patience) {
            finish(g, here, nullptr);
        }
    }
    // The others are due again on their schedules.
    g.next_scan = context_.clock().monotonic();
}

void PendingLookups::finish(Guild& g, Records::iterator at, AuditEntryPtr entry, std::exception_ptr error) {
    LookupDone done = std::move(at->lookup.done);
    const int action = at->indexed->first.first;
    g.by_key.erase(at->indexed);
    if (auto count = g.per_action.find(action); count != g.per_action.end() && --count->second == 0)
        g.per_action.erase(count);
    if (at->lookup.overdue) --g.overdue;
    g.records.erase(at);
    --total_;
    if (g.crowded && g.records.size() < kPerGuild / 2) g.crowded = false;
    if (done) done(std::move(entry), std::move(error));
}

void PendingLookups::make_room(Guild& g) {
    const auto victim = least_at_stake(g);
    if (victim == g.records.end()) return;
    if (!g.crowded) {
        g.crowded = true;
        context_.log->warn(
            "DovaRaze: {} audit lookups are waiting in guild {}; those least likely to be an attack are given up "
            "to make room",
            kPerGuild, g.guild->id);
    }
    finish(g, victim, nullptr);
}

PendingLookups::Records::iterator PendingLookups::least_at_stake(Guild& g) {
    if (g.overdue > 0)
        for (auto it = g.records.begin(); it != g.records.end(); ++it)
            if (it->lookup.overdue) return it;
    auto busiest = std::max_element(g.per_action.begin(), g.per_action.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    if (busiest == g.per_action.end()) return g.records.end();
    const int action = busiest->first;
    // Newest first: a flood that follows an attack makes room among itself. One a finished read
    // found nothing for goes before one no read has answered yet, whose entry may be in the log
    // already: that keeps an attack that came a moment after the flood began.
    auto unread = g.records.end();
    for (auto it = g.records.end(); it != g.records.begin();) {
        --it;
        const Lookup& l = it->lookup;
        if (static_cast<int>(l.action) != action) continue;
        if (l.last_read > 0 && !l.reading) return it;
        if (unread == g.records.end()) unread = it;
    }
    return unread;
}

double PendingLookups::next_due(bool pushes, const Lookup& lookup) {
    auto due = pushes ? next_read(kReadsWithPushes, lookup.last_read) : next_read(kReadsWithoutPushes, lookup.last_read);
    return due && *due < lookup.patience ? *due : lookup.patience;
}

double PendingLookups::oldest_wanted(const Guild& g) {
    double oldest = kNever;
    for (const Record& r : g.records)
        if (r.lookup.looking) oldest = std::min(oldest, r.lookup.fresh_since);
    return oldest;
}

}  // namespace dovaraze
