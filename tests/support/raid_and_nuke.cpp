/*
 * Plays out a channel nuke under cover of a message raid on virtual time and measures how the bot
 * copes. The guild is filled first, then the bot is started, protected and given a backup; the
 * raid then runs in fixed steps around three deletions by the admin, and goes on until a deleted
 * channel is back or the bound is reached. The times come from the emulator's journal after the
 * run, all taken relative to the third deletion or to the admin's ban.
 */
#include "tests/support/raid_and_nuke.hpp"

#include "dovaraze/core/config.hpp"
#include "emulator/rate_limits.hpp"
#include "tests/support/harness.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Each raider posts this often: 50 of them make 200 messages a second.
constexpr auto kRaidStep = 250ms;

// Starts from the defaults so that the global limit stays as it is, then clears the listed routes
// and raises the other limits to a million, far beyond what a run sends, so they never bind.
emulator::RateLimits global_limit_only() {
    emulator::RateLimits limits = emulator::RateLimits::discord_defaults();
    limits.routes.clear();
    limits.per_route = 1'000'000;
    limits.emoji_per_guild = {1'000'000, 1.0};
    return limits;
}

}  // namespace

RaidAndNuke raid_and_nuke(const RaidAndNukeOptions& options) {
    HarnessOptions harness;
    harness.rest_over_wire = true;
    Harness h(harness);
    auto& d = h.discord;
    d.rate_limits() = options.route_limits ? emulator::RateLimits::discord_defaults() : global_limit_only();
    // The raid gets a channel of its own that is not among the doomed ones, so its messages can
    // still be counted at the end.
    const Snowflake raided = d.create_channel(h.g.guild, emulator::ChannelSpec("general"));
    std::vector<Snowflake> doomed;
    std::set<std::string> doomed_names;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "doomed-" + std::to_string(i);
        doomed.push_back(d.create_channel(h.g.guild, emulator::ChannelSpec(name)));
        // Names are kept because a channel made again has a new id; its name is what ties it to
        // the deleted one.
        doomed_names.insert(name);
    }
    std::vector<Snowflake> raiders;
    for (int i = 0; i < options.raiders; ++i) {
        raiders.push_back(d.create_user("raider-" + std::to_string(i)));
        d.add_member(h.g.guild, raiders.back(), {h.g.member_role});
    }
    h.start();
    protect(h, "ban").auto_recover = true;
    // Must come before the first deletion, so that the doomed channels are in the backup the
    // recovery works from.
    take_backup(h);

    RaidAndNuke out;
    std::set<Snowflake> banned;
    const host::json post = {{"content", "@everyone free nitro, claim it now"}};
    const std::string messages = "/channels/" + std::to_string(raided) + "/messages";
    // One round of the raid: each raider not known to be banned tries one post, then the loop runs
    // for 250 ms so the bot can react. A ban is noticed at the raider's next turn and remembered,
    // and a post counts only when answered with 200, so refused ones are left out. With no raiders
    // a round just moves time on.
    auto raid_step = [&] {
        for (Snowflake raider : raiders) {
            if (banned.count(raider)) continue;
            if (is_banned(d, h.g.guild, raider)) {
                banned.insert(raider);
                continue;
            }
            if (h.actor(raider).request("POST", messages, post).status == 200) ++out.raid_messages;
        }
        h.loop.run_for(kRaidStep);
    };

    // The default lead of 1 s gives four rounds, at 0, 250, 500 and 750 ms.
    for (auto lead = 0ms; lead < std::chrono::duration<double>(options.raid_lead); lead += kRaidStep) raid_step();
    for (Snowflake channel : doomed) {
        h.actor(h.g.admin).delete_channel(channel);
        // Two rounds put 500 ms between deletions. None follows the last one, so the wait below
        // starts right at it.
        if (channel != doomed.back()) raid_step(), raid_step();
    }
    const auto deletions = d.journal().find("DELETE", "/channels/{channel_id}");
    // Read before the loop runs again, while the last deletion in the journal is still the admin's
    // third.
    const double third_deletion = deletions.back()->time;

    const std::string nuker_ban = "/guilds/" + std::to_string(h.g.guild) + "/bans/" + std::to_string(h.g.admin);
    // Entries of the journal, in the order Discord answered them.
    auto first_recreation_entry = [&]() -> const emulator::JournalEntry* {
        for (const auto* made : d.journal().find("POST", "/guilds/{guild_id}/channels"))
            if (made->from_bot && made->status == 201 && doomed_names.count(made->response.value("name", "")))
                return made;
        return nullptr;
    };
    auto first_recreation = [&]() -> std::optional<double> {
        const emulator::JournalEntry* made = first_recreation_entry();
        return made ? std::optional<double>(made->time) : std::nullopt;
    };
    while (!first_recreation() && h.loop.clock().monotonic() - third_deletion < options.bound) raid_step();
    // Runs on for the extra time whether or not a channel came back; with `after` at 0 the body is
    // not entered.
    for (const double end = h.loop.clock().monotonic() + options.after; h.loop.clock().monotonic() < end;) raid_step();

    // The bot deletes no message of the nuker's (they posted none): each deletion it made was the
    // raid's clean-up.
    std::optional<double> first_cleanup;
    // Virtual times can be equal, so entries are ordered by address, which is taken as their place
    // in the journal.
    const emulator::JournalEntry* first_cleanup_entry = nullptr;
    const std::pair<const char*, const char*> message_deletions[] = {
        {"POST", "/channels/{channel_id}/messages/bulk-delete"},
        {"DELETE", "/channels/{channel_id}/messages/{message_id}"},
    };
    // Clean-up may use either route, so both are searched and the earlier success is kept across
    // them.
    for (const auto& [method, route] : message_deletions)
        for (const auto* deleted : d.journal().find(method, route))
            if (deleted->from_bot && deleted->status == 204 && (!first_cleanup_entry || deleted < first_cleanup_entry)) {
                first_cleanup_entry = deleted;
                first_cleanup = deleted->time;
            }
    // With no ban of the admin the results in this block keep their defaults. Otherwise, with the
    // third deletion at 10.0, the ban at 10.4 and the first channel back at 12.0, they read 0.4 to
    // the ban and 1.6 to the recreation.
    if (const auto ban = d.journal().find("PUT", nuker_ban); !ban.empty()) {
        out.deletion_to_ban = ban.front()->time - third_deletion;
        if (const auto made = first_recreation()) out.ban_to_recreation = *made - ban.front()->time;
        if (first_cleanup) out.ban_to_raid_cleanup = *first_cleanup - ban.front()->time;
        const emulator::JournalEntry* made = first_recreation_entry();
        out.raid_cleanup_after_recreation = made && first_cleanup_entry && first_cleanup_entry > made;
    }
    const std::set<Snowflake> raider_ids(raiders.begin(), raiders.end());
    for (const auto& message : d.messages(raided))
        if (raider_ids.count(id_of(message["author"]))) ++out.raid_messages_left;
    out.raiders_banned = banned.size();
    // The break counts a raider once, however many audit log reads the bot made for that id.
    for (Snowflake raider : raiders)
        for (const auto* read : d.journal().find("GET", "/guilds/{guild_id}/audit-logs"))
            if (read->from_bot && read->query.count("user_id") && read->query.at("user_id") == std::to_string(raider)) {
                ++out.raider_recoveries;
                break;
            }
    return out;
}

}  // namespace testing_support
