// Invites: the creator of each invite is weighed by what they did in the guild over the last
// five minutes and by their invite count; a suspicious invite is deleted and reported, and a
// creator over the limit (or very suspicious) is punished.
#include "dovaraze/detection/detection.hpp"

#include "dovaraze/core/config_store.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace dovaraze {

namespace {

// Slept between taking the arrival time and looking for the audit entry, so this wait does not eat
// into kInviteEntryWindow.
constexpr std::chrono::seconds kInviteEventPause{1};
// An invite entry is only about this invite when it was written this close to the event (however
// late the log made it readable).
constexpr double kInviteEntryWindow = 10;
// Seconds, compared strictly: an action exactly 300 s old no longer weighs.
constexpr double kSuspicionWindow = 300;
// Compared with the summed score, so mixed evidence adds up: one webhook creation (3) and one
// channel deletion (2) reach it, two channel deletions (4) do not.
constexpr int kDeleteScore = 5;
// Kept above kDeleteScore: judge_invite returns early below that one, so a lower value here would
// have no effect on its own. Two @everyone pings (4 each) reach it.
constexpr int kPunishScore = 8;

struct Suspicion {
    int score = 0;
    std::vector<std::string> lines;  // one per kind of evidence, in the table's order
};

// What the actor did in the guild over the last five minutes, as points.
Suspicion weigh_history(const ActionHistory* history, double current_time) {
    Suspicion out;
    // No history scores 0 with no lines, which leaves the invite count alone to decide.
    if (!history) return out;
    // Counts the entries of one kind still inside the window. A kind with no list gives -1 and one
    // with only old entries gives 0; both fall below every threshold used here.
    auto recent = [&](const char* key) -> long {
        const TimestampList* list = find_timestamps(*history, key);
        if (!list) return -1;
        return std::count_if(list->begin(), list->end(),
                             [current_time](double t) { return current_time - t < kSuspicionWindow; });
    };
    for (const char* key : {"channel_delete", "channel_create", "role_delete", "role_create"}) {
        long n = recent(key);
        if (n < 1) continue;
        // Points grow with each action: three channel deletions and one role creation give 6 + 2 =
        // 8.
        out.score += static_cast<int>(2 * n);
        std::string words = key;
        std::replace(words.begin(), words.end(), '_', ' ');
        out.lines.push_back(fmt::format("{} {} actions", n, words));
    }
    if (long n = recent("webhook_create"); n >= 1) {
        out.score += static_cast<int>(3 * n);
        out.lines.push_back(fmt::format("{} webhook creations", n));
    }
    if (long n = recent("everyone_pings"); n >= 1) {
        out.score += static_cast<int>(4 * n);
        out.lines.push_back(fmt::format("{} @everyone pings", n));
    }
    // Mentions count from five on and add a flat 2 however many there are, so they cannot reach
    // kDeleteScore by themselves.
    if (long n = recent("mentions"); n >= 5) {
        out.score += 2;
        out.lines.push_back(fmt::format("{} mass mentions", n));
    }
    return out;
}

// The separator goes between lines and the prefix before each one: "a" and "b" with a newline and
// "• " become two bulleted lines. No lines give an empty string.
std::string joined(const std::vector<std::string>& lines, const char* separator, const char* prefix = "") {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += separator;
        out += prefix;
        out += line;
    }
    return out;
}

}  // namespace

host::Async<void> Detection::on_invite_create(host::InvitePtr invite) {
    host::GuildPtr guild = invite ? invite->guild() : nullptr;
    if (!guild) co_return;
    if (!configs_.get_guild_config(guild->id).enabled) co_return;
    // Taken before the pause, because check_invite measures the entry's time against the event's
    // arrival and not against the moment of the lookup.
    const double arrived = context_.clock().time();
    co_await context_.clock().sleep(kInviteEventPause);
    co_await guarded(guild, "Error in invite creation monitoring: ", check_invite(guild, invite, arrived));
}

host::Async<void> Detection::check_invite(host::GuildPtr guild, host::InvitePtr invite, double arrived) {
    const std::string code = invite->code;
    // Holds its own copies of the code and the arrival time, as it is handed on to the lookup. An
    // entry whose target is not an invite is turned down by the cast. The distance counts both
    // ways: for an arrival at 1000, entries at 991 and 1009 pass and one at 990 does not.
    EntryFilter about = [arrived, code](const host::AuditLogEntry& entry) {
        auto target = std::dynamic_pointer_cast<host::Invite>(entry.target);
        return target && target->code == code &&
               std::abs(arrived - Attribution::entry_time(entry)) < kInviteEntryWindow;
    };
    auto entry = co_await attribution_.find_entry(guild, host::AuditLogAction::invite_create, std::move(about));
    if (!entry) co_return;
    host::AccountPtr actor = co_await attribution_.countable_actor(guild, entry);
    if (!actor) co_return;
    // The invite is judged, and deleted if need be, before its creator is punished.
    if (co_await judge_invite(guild, invite, actor, entry)) co_await enforcement_.apply_punishment(guild, actor);
}

host::Async<bool> Detection::judge_invite(host::GuildPtr guild, host::InvitePtr invite, host::AccountPtr actor,
                                          AuditEntryPtr entry) {
    const Snowflake guild_id = guild->id;
    const Snowflake user_id = actor->id;
    const double current_time = context_.clock().time();
    const ActionHistory* history = nullptr;
    if (auto* users = enforcement_.recent_actions().get(guild_id)) history = users->get(user_id);
    // Weighed before the next co_await: `history` points into the shared record, which other
    // handlers may change while this one is suspended. The result holds its own numbers and
    // strings.
    const Suspicion suspicion = weigh_history(history, current_time);
    // Counted whatever the score, so an invite deleted for suspicion still moves its creator
    // towards the limit.
    const bool invite_threshold_exceeded = co_await attribution_.count(*guild, *actor, *entry, "invite_create");

    std::string action_reason;
    // The score comes before the limit: when both hold, the reason given is the suspicion.
    if (suspicion.score >= kDeleteScore) {
        action_reason = fmt::format("malicious user creating invites (suspicion score: {})", suspicion.score);
        context_.log->warn("DovaRaze: Deleting invite from malicious user {} in guild {} - {}", user_id, guild_id,
                           joined(suspicion.lines, ", "));
    } else if (invite_threshold_exceeded) {
        action_reason = "mass invite creation threshold exceeded";
        context_.log->warn("DovaRaze: User {} exceeded invite creation threshold in guild {}", user_id, guild_id);
    } else {
        context_.log->info("DovaRaze: User {} created invite in guild {} - no malicious activity detected, "
                           "allowing invite",
                           user_id, guild_id);
        co_return false;
    }

    // Carries the refusal out of the handler, since C++ allows no co_await inside a catch block
    // and the alert has to be awaited.
    bool refused = false;
    try {
        bool removed = true;
        // Takes only the invite that no longer exists; a refusal passes on to the outer handler.
        try {
            co_await invite->delete_("DovaRaze: " + action_reason);
        } catch (const host::NotFound&) {
            removed = false;  // already gone: nothing to report, the punishment still follows
        }
        if (removed) {
            // Worked out again from the score, so the title and colour agree with the reason
            // chosen above, also when the limit was exceeded too.
            const bool malicious = suspicion.score >= kDeleteScore;
            host::ChannelPtr channel = invite->channel();
            std::vector<host::EmbedField> fields;
            fields.push_back({"Invite Details",
                              fmt::format("Channel: {}\nCode: {}", channel ? channel->mention() : "Unknown",
                                          invite->code),
                              true});
            fields.push_back({"Action Taken", fmt::format("Invite deleted due to {}.", action_reason), false});
            // May also appear in a mass creation report: a single channel deletion scores 2, too
            // little to delete for, yet is still listed.
            if (!suspicion.lines.empty())
                fields.push_back({"Other Malicious Activity", joined(suspicion.lines, "\n", "• "), false});
            co_await enforcement_.log_action(
                guild,
                fmt::format("{} DovaRaze: {}", kFireball,
                            malicious ? "Malicious Invite Deleted" : "Mass Invite Creation Detected"),
                fmt::format("User {} had their invite deleted due to suspicious behavior.", actor->mention()),
                malicious ? host::Color::red() : host::Color::orange(), std::move(fields), actor);
            context_.log->info("DovaRaze: Deleted suspicious invite {} from user {} in guild {}", invite->code,
                               user_id, guild_id);
        }
    } catch (const host::Forbidden&) {
        refused = true;
    }
    // A refused deletion only changes what is reported; the decision below is reached all the
    // same.
    if (refused) {
        context_.log->error("DovaRaze: Failed to delete invite - insufficient permissions");
        std::vector<host::EmbedField> fields;
        fields.push_back(
            {"Critical Alert", "Bot lacks permissions to delete invites. Immediate action required!", false});
        co_await enforcement_.log_action(
            guild, "🚨 DovaRaze: Suspicious Invite Creation - Cannot Delete",
            fmt::format("User {} is creating suspicious invites but bot cannot delete them!", actor->mention()),
            host::Color::red(), std::move(fields), actor);
    }
    // A score of 5 to 7 within the limit costs the creator the invite but brings no punishment.
    co_return invite_threshold_exceeded || suspicion.score >= kPunishScore;
}

}  // namespace dovaraze
