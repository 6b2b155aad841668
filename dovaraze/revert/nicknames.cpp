// Nickname changes: counted against the member who made them and, at the limit, set back, with
// a per-member throttle so that the bot never fights over one member's nickname: a fixed cooldown
// after a revert or a refusal, a growing back-off after failed requests.
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/attribution/audit_guard.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/revert/audit_match.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

using namespace revert_detail;

namespace {

constexpr double kCooldownAfterRevert = 10.0;
constexpr double kCooldownAfterRefusal = 60.0;
constexpr double kBackoffFloor = 1.5;      // the base a successful revert halves towards
constexpr double kBackoffFirstError = 2.0;  // the base before the first failed request
constexpr double kBackoffCeiling = 300.0;
constexpr double kLongestDelay = 30.0;      // a back-off delay without Discord's retry-after
constexpr double kRetryAfterMargin = 1.25;
constexpr const char* kNicknameErrorPrefix = "Error in nickname change monitoring: ";

double read_or(const Revert::MemberTable& table, Snowflake guild_id, Snowflake member_id, double fallback) {
    auto g = table.find(guild_id);
    if (g == table.end()) return fallback;
    auto m = g->second.find(member_id);
    return m == g->second.end() ? fallback : m->second;
}

// The entry that records this very change: about the member, near the event, changing the
// nickname away from the one it had.
EntryFilter nickname_entry(Snowflake member_id, const std::optional<std::string>& old_nick, double arrived) {
    return [member_id, old_value = optional_json(old_nick), arrived](const host::AuditLogEntry& entry) {
        return entry.target_id == member_id && near_event(arrived, Attribution::entry_time(entry)) &&
               records_change_from(entry, "nick", old_value);
    };
}

}  // namespace

void Revert::watch_nickname(const host::MemberPtr& before, host::MemberPtr after) {
    const double arrived = context_.clock().time();
    host::GuildPtr guild = after->guild();
    std::optional<std::string> old_nick = before->nick();
    LookupRequest request{host::AuditLogAction::member_update, after->id, nickname_entry(after->id, old_nick, arrived)};
    request.settle = kSettlePause;
    attribution_.await_entry(
        std::move(guild), std::move(request),
        [this, member = std::move(after), old_nick = std::move(old_nick)](AuditEntryPtr entry,
                                                                           std::exception_ptr error) {
            if (!entry && !error) return;  // not found: nothing to count, no task to start
            context_.start(audit_guarded(context_, member->guild(), kNicknameErrorPrefix,
                                         count_nickname(member, old_nick, std::move(entry), error)),
                           "nickname change monitoring");
        });
}

host::Async<void> Revert::_handle_nickname_change(host::MemberPtr before, host::MemberPtr after) {
    const double arrived = context_.clock().time();
    std::optional<std::string> old_nick = before->nick();
    co_await context_.clock().sleep(kSettlePause);
    co_await audit_guarded(context_, after->guild(), kNicknameErrorPrefix,
                           check_nickname(after, std::move(old_nick), arrived));
}

host::Async<void> Revert::check_nickname(host::MemberPtr member, std::optional<std::string> old_nick,
                                         double arrived) {
    auto entry = co_await attribution_.find_entry(member->guild(), host::AuditLogAction::member_update, member->id,
                                                  nickname_entry(member->id, old_nick, arrived));
    if (entry) co_await count_nickname(member, std::move(old_nick), std::move(entry), nullptr);
}

host::Async<void> Revert::count_nickname(host::MemberPtr member, std::optional<std::string> old_nick,
                                         AuditEntryPtr entry, std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    host::GuildPtr guild = member->guild();
    Charge charged = co_await take_nickname_change(guild, member, std::move(old_nick), std::move(entry));
    if (charged.at_limit) co_await enforcement_.apply_punishment(guild, charged.actor);
}

host::Async<Charge> Revert::take_nickname_change(host::GuildPtr guild, host::MemberPtr member,
                                                 std::optional<std::string> old_nick, AuditEntryPtr entry) {
    // Members renaming themselves are no attack, however often they do it.
    if (entry->target_id == audit_actor(*entry)->id) co_return Charge();
    Charge charged = co_await attribution_.charge(guild, entry, "nickname_change");
    if (!charged.at_limit) co_return charged;
    // The member gone, there is no nickname to set back; the actor is punished all the same.
    if (!member) co_return charged;
    const bool reverted = co_await revert_nickname(guild, member, std::move(old_nick), charged.actor);
    charged.at_limit = reverted;
    co_return charged;
}

host::Async<bool> Revert::revert_nickname(host::GuildPtr guild, host::MemberPtr member,
                                          std::optional<std::string> nick, host::AccountPtr actor) {
    const Snowflake gid = guild->id;
    const Snowflake member_id = member->id;
    host::Clock& clock = context_.clock();
    const double now = clock.monotonic();
    const double next_ok = read_or(_nick_revert_cooldowns, gid, member_id, 0);
    if (now < next_ok) co_return false;  // cooling down: counted, nothing more
    // Claimed before the edit is awaited, so an overlapping update of the same member finds the
    // throttle closed instead of editing too.
    _nick_revert_cooldowns[gid][member_id] = now + kCooldownAfterRevert;

    enum class Outcome { reverted, refused, failed } outcome = Outcome::reverted;
    std::optional<double> retry_after;
    try {
        host::MemberEdit edit;
        edit.nick = std::move(nick);
        edit.reason = "DovaRaze: Reverting mass nickname changes";
        co_await host::with_priority(kRepairing, member->edit(std::move(edit)));
    } catch (const host::Forbidden&) {
        outcome = Outcome::refused;
    } catch (const host::HTTPException& e) {
        outcome = Outcome::failed;
        retry_after = e.retry_after();
    } catch (...) {
        // Not a refused request: the throttle is left as it was and no punishment follows.
        _nick_revert_cooldowns[gid][member_id] = next_ok;
        throw;
    }

    switch (outcome) {
        case Outcome::reverted: {
            const double back = read_or(_nick_revert_backoff, gid, member_id, kBackoffFloor);
            _nick_revert_backoff[gid][member_id] = std::max(back / 2, kBackoffFloor);
            _nick_revert_cooldowns[gid][member_id] = now + kCooldownAfterRevert;
            std::vector<host::EmbedField> fields;
            fields.push_back({"Target User", fmt::format("{} ({})", member->mention(), member_id), true});
            fields.push_back({"Action Taken", "Nickname reverted and user will be punished for mass changes.", false});
            co_await enforcement_.log_action(
                guild, fmt::format("{} DovaRaze: Mass Nickname Changes Detected", kFireball),
                fmt::format("User {} was detected making rapid nickname changes and has been stopped.",
                            actor->mention()),
                host::Color::orange(), std::move(fields), actor);
            context_.log->info("DovaRaze: Reverted nickname change for user {} in guild {}", member_id, gid);
            break;
        }
        case Outcome::refused:
            context_.log->error("DovaRaze: Failed to revert nickname change - insufficient permissions");
            _nick_revert_cooldowns[gid][member_id] = clock.monotonic() + kCooldownAfterRefusal;
            break;
        case Outcome::failed: {
            const double at = clock.monotonic();
            const double base = read_or(_nick_revert_backoff, gid, member_id, kBackoffFirstError);
            const double delay = retry_after ? *retry_after * kRetryAfterMargin : std::min(base, kLongestDelay);
            _nick_revert_backoff[gid][member_id] = std::min(base * 2.0, kBackoffCeiling);
            _nick_revert_cooldowns[gid][member_id] = at + delay;
            context_.log->warn("DovaRaze: nickname revert HTTP error for {}; backing off {:.1f}s", member_id, delay);
            break;
        }
    }
    co_return true;
}

}  // namespace dovaraze
