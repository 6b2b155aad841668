// Timeouts: a newly applied timeout is counted against the member who applied it and, at the
// limit, lifted again, reported and its author punished.
#include "dovaraze/revert/revert.hpp"

#include "dovaraze/attribution/audit_guard.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "dovaraze/revert/audit_match.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace dovaraze {

using namespace revert_detail;

namespace {

// Whether the member is silenced at `now`: an end that already passed is no timeout at all, so a
// member timed out again after an earlier timeout ran out is newly timed out.
bool silenced(const std::optional<host::TimePoint>& until, host::TimePoint now) { return until && *until > now; }

}  // namespace

// Follows a fresh timeout from the member update to its consequences. The handler lets through
// only a change from not silenced to silenced, waits for the audit log, and has check_timeout find
// the entry that names who did it. take_timeout charges that author and, at the limit, has
// lift_timeout undo the timeout and report it. The charge is then handed back to check_timeout,
// which decides on the punishment, so lifting comes before punishing.
host::Async<void> Revert::_handle_timeout_change(host::MemberPtr before, host::MemberPtr after) {
    const host::TimePoint now = context_.clock().now();
    // A timeout that is merely extended stops here: if the end moves from 10 to 20 minutes ahead,
    // the member was already silenced before.
    if (!silenced(after->timed_out_until(), now) || silenced(before->timed_out_until(), now)) co_return;
    // Read before the pause, because check_timeout matches audit entries by how near they lie to
    // this time; read afterwards, it would be late by kSettlePause.
    const double arrived = context_.clock().time();
    co_await context_.clock().sleep(kSettlePause);
    co_await audit_guarded(context_, after->guild(), "Error in timeout change monitoring: ",
                           check_timeout(after, arrived));
}

host::Async<void> Revert::check_timeout(host::MemberPtr after, double arrived) {
    host::GuildPtr guild = after->guild();
    const Snowflake member_id = after->id;
    // The new value must not be null: an entry that ends a timeout records the same key, and its
    // author must not be charged.
    EntryFilter about = [=](const host::AuditLogEntry& entry) {
        return entry.target_id == member_id && near_event(arrived, Attribution::entry_time(entry)) &&
               records_key(entry, "communication_disabled_until") &&
               !side_value(entry.after, "communication_disabled_until").is_null();
    };
    auto entry = co_await attribution_.find_entry(guild, host::AuditLogAction::member_update, member_id, std::move(about));
    if (!entry) co_return;
    Charge charged = co_await take_timeout(guild, after, std::move(entry));
    if (charged.at_limit) co_await enforcement_.apply_punishment(guild, charged.actor);
}

host::Async<Charge> Revert::take_timeout(host::GuildPtr guild, host::MemberPtr member, AuditEntryPtr entry) {
    Charge charged = co_await attribution_.charge(guild, entry, "mass_timeout");
    // Without a member there is nothing to lift, but the charge still counts and is still
    // returned.
    if (charged.at_limit && member) co_await lift_timeout(guild, member, charged.actor);
    co_return charged;
}

host::Async<void> Revert::lift_timeout(host::GuildPtr guild, host::MemberPtr member, host::AccountPtr actor) {
    const Snowflake member_id = member->id;
    // C++ forbids co_await inside a catch block, so the handler just sets this flag and the report
    // is sent after it.
    bool refused = false;
    try {
        host::MemberEdit edit;
        edit.timed_out_until = std::optional<host::TimePoint>();
        edit.reason = "DovaRaze: Reversing mass timeout attack";
        co_await host::with_priority(kRepairing, member->edit(std::move(edit)));
        std::vector<host::EmbedField> fields;
        fields.push_back({"Target User", fmt::format("{} ({})", member->mention(), member_id), true});
        fields.push_back({"Action Taken", "Timeout removed and attacker will be punished.", false});
        co_await enforcement_.log_action(
            guild, fmt::format("{} DovaRaze: Mass Timeout Attack Detected", kFireball),
            fmt::format("User {} was detected making rapid timeout/mute actions and has been stopped.",
                        actor->mention()),
            host::Color::red(), std::move(fields), actor);
        context_.log->info("DovaRaze: Reversed timeout for user {} in guild {}", member_id, guild->id);
    } catch (const host::Forbidden&) {
        refused = true;
    }
    // A refused edit is reported and not rethrown, so the caller still gets its charge and
    // check_timeout still punishes the author.
    if (refused) {
        context_.log->error("DovaRaze: Failed to remove timeout - insufficient permissions");
        std::vector<host::EmbedField> fields;
        fields.push_back({"Critical Alert", "Bot lacks permissions to remove timeouts. Immediate action required!", false});
        co_await enforcement_.log_action(
            guild, "🚨 DovaRaze: Mass Timeout Attack - Cannot Reverse",
            fmt::format("User {} is conducting a mass timeout attack but bot cannot reverse it!", actor->mention()),
            host::Color::red(), std::move(fields), actor);
    }
}

}  // namespace dovaraze
