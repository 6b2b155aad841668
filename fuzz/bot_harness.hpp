// A bot on a virtual-time loop behind a scripted gateway, already in a realistic guild (READY,
// GUILD_CREATE and the member chunk delivered), for the targets that feed it hostile input.
// Everything is built per input, so a finding replays from its input alone.
#pragma once
#include "fuzz/quiet_log.hpp"
#include "host/bot.hpp"
#include "host/commands.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/state.hpp"
#include "host/transport.hpp"
#include "tests/host/fakes.hpp"

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The seeded guild's ids.
inline constexpr host::Snowflake kGuild = 1190000000000000001;
// The ids here are also typed out as text inside kReady, kGuildCreate and kMembersChunk, so
// changing a constant means changing the payloads with it. This one is the guild's owner_id; the
// account holds no roles, so its standing comes from ownership alone.
inline constexpr host::Snowflake kOwner = 1190000000000000010;
// Used as the author of echoed messages, and in kReady both as the user id and as the application
// id.
inline constexpr host::Snowflake kBot = 1190000000000000011;
// Holds the Admin role, whose permissions value 8 is Discord's ADMINISTRATOR bit. That role sits
// at position 3, below the bot's own managed role at 4.
inline constexpr host::Snowflake kAdmin = 1190000000000000012;
// Holds the Moderator role at position 2. Its permissions value 1099511636102 is 2^40 + 8192 + 128
// + 4 + 2: moderate members, manage messages, view audit log, ban and kick, without administrator.
inline constexpr host::Snowflake kModerator = 1190000000000000013;
// An ordinary account with awkward state: still pending, and timed out until 13:00 on the day
// whose 12:00 posted_message stamps on its echoes. It also owns the seeded thread.
inline constexpr host::Snowflake kMember = 1190000000000000014;
inline constexpr host::Snowflake kGeneral = 1190000000000000031;  // text channel the commands are typed in

// Discord's answers to what the host sends while handling the input: a message post is echoed
// as the message Discord would create, a member the cache does not know is unknown, and anything
// else is refused as Discord refuses what a bot may not reach.
class ScriptedRest : public host::RestTransport {
public:
    // Picks the answer from the method and the path's shape alone, and never waits on anything.
    // The segments are views into request.path, which stays alive because the request is taken by
    // value.
    host::Async<host::RestResponse> send(host::RestRequest request) override {
        std::vector<std::string_view> parts;
        std::string_view path = request.path;
        while (!path.empty()) {
            // Drops the leading slash, which the path must have. "/channels/42/messages" becomes
            // "channels", "42", "messages": each round cuts up to the next slash and leaves that
            // slash at the front for the next round to drop. A trailing slash adds an empty last
            // segment, and a query string stays attached to its segment.
            path.remove_prefix(1);
            std::size_t slash = path.find('/');
            parts.push_back(path.substr(0, slash));
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
        }
        // The size test comes first so that indexing stays in range. It also has to be exact:
        // deeper routes, such as one naming a single message, fall through to the 403. The channel
        // id is not checked against the seeded guild.
        if (request.method == "POST" && parts.size() == 3 && parts[0] == "channels" && parts[2] == "messages")
            co_return answer(200, posted_message(std::string(parts[1]), request));
        // Four segments means one member is looked up. Listing a guild's members has only three
        // and gets the 403 instead.
        if (request.method == "GET" && parts.size() == 4 && parts[0] == "guilds" && parts[2] == "members")
            co_return answer(404, {{"message", "Unknown Member"}, {"code", 10007}});
        co_return answer(403, {{"message", "Missing Access"}, {"code", 50001}});
    }

private:
    // The one place that shapes what the REST seam carries.
    static host::RestResponse answer(int status, host::json body) {
        host::RestResponse r;
        r.status = status;
        // The body leaves as serialized text, so the receiver gets a string to parse rather than a
        // ready-made JSON value.
        r.body = body.dump();
        return r;
    }

    host::json posted_message(const std::string& channel_id, const host::RestRequest& request) {
        // With exceptions turned off, malformed text parses to a discarded value instead of
        // throwing. The next line turns that, and any array or scalar, into an empty object,
        // because value() below throws on anything but an object. Its defaults stand in only for
        // absent keys.
        host::json body = request.body ? host::json::parse(*request.body, nullptr, false) : host::json::object();
        if (!body.is_object()) body = host::json::object();
        // The counter is raised before it is added, so the first message gets 1190000000000100001
        // and each later one the next number. These ids are above the general channel's seeded
        // last_message_id, 1190000000000050000, so echoes count as newer.
        return {{"id", std::to_string(1190000000000100000 + ++sent_)},
                {"type", 0},
                {"channel_id", channel_id},
                {"author", {{"id", std::to_string(kBot)}, {"username", "Guardian"}, {"discriminator", "0"},
                            {"global_name", nullptr}, {"avatar", nullptr}, {"bot", true}}},
                {"content", body.value("content", std::string())},
                {"embeds", body.value("embeds", host::json::array())},
                {"components", body.value("components", host::json::array())},
                {"attachments", host::json::array()},
                {"mentions", host::json::array()},
                {"mention_roles", host::json::array()},
                {"mention_everyone", false},
                {"pinned", false},
                {"tts", false},
                {"timestamp", "2026-01-01T12:00:00.000000+00:00"},
                {"edited_timestamp", nullptr},
                {"flags", 0}};
    }
    // Starts at zero with each transport, so the same input produces the same message ids every
    // time.
    unsigned sent_ = 0;
};

// Payloads as Discord sends them on connect to a bot with the members intent.
inline constexpr std::string_view kReady =
    R"j({"v":10,"user":{"id":"1190000000000000011","username":"Guardian","discriminator":"0","global_name":null,)j"
    R"j("avatar":null,"bot":true,"verified":true,"mfa_enabled":false,"flags":0,"email":null},)j"
    R"j("guilds":[{"id":"1190000000000000001","unavailable":true}],"session_id":"fuzz-session",)j"
    R"j("resume_gateway_url":"wss://gateway.discord.gg","shard":[0,1],"application":{"id":"1190000000000000011","flags":0},)j"
    R"j("private_channels":[],"relationships":[],"presences":[],"guild_join_requests":[],"geo_ordered_rtc_regions":[]})j";

// Fills in the guild that kReady lists as unavailable. It has one channel for each of several
// types plus an active thread, and a mod-log that denies view (1024) to @everyone and gives it
// back to the Moderator role. The @everyone role and its overwrite reuse the guild's id, as
// Discord does. member_count is 5 while the members array holds only the bot; the others arrive
// with kMembersChunk.
inline constexpr std::string_view kGuildCreate =
    R"j({"id":"1190000000000000001","name":"Night Owls","icon":"a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6","description":null,)j"
    R"j("owner_id":"1190000000000000010","premium_tier":2,"member_count":5,"verification_level":2,)j"
    R"j("system_channel_id":"1190000000000000031","features":["COMMUNITY","NEWS"],"unavailable":false,"large":false,)j"
    R"j("joined_at":"2025-11-02T08:15:30.123000+00:00","afk_timeout":300,"mfa_level":1,"nsfw_level":0,)j"
    R"j("roles":[)j"
    R"j({"id":"1190000000000000001","name":"@everyone","color":0,"hoist":false,"icon":null,"unicode_emoji":null,)j"
    R"j("position":0,"permissions":"1071698660929","managed":false,"mentionable":false,"flags":0},)j"
    R"j({"id":"1190000000000000020","name":"Admin","color":15158332,"hoist":true,"icon":null,"unicode_emoji":null,)j"
    R"j("position":3,"permissions":"8","managed":false,"mentionable":false,"flags":0},)j"
    R"j({"id":"1190000000000000021","name":"Moderator","color":3447003,"hoist":true,"icon":null,"unicode_emoji":"🛡️",)j"
    R"j("position":2,"permissions":"1099511636102","managed":false,"mentionable":true,"flags":0},)j"
    R"j({"id":"1190000000000000022","name":"Member","color":0,"hoist":false,"icon":null,"unicode_emoji":null,)j"
    R"j("position":1,"permissions":"0","managed":false,"mentionable":false,"flags":0},)j"
    R"j({"id":"1190000000000000023","name":"Guardian","color":0,"hoist":false,"icon":null,"unicode_emoji":null,)j"
    R"j("position":4,"permissions":"8","managed":true,"mentionable":false,"flags":0,)j"
    R"j("tags":{"bot_id":"1190000000000000011"}}],)j"
    R"j("channels":[)j"
    R"j({"id":"1190000000000000030","type":4,"guild_id":"1190000000000000001","name":"Text Channels","position":0,)j"
    R"j("permission_overwrites":[],"flags":0},)j"
    R"j({"id":"1190000000000000031","type":0,"guild_id":"1190000000000000001","name":"general","position":1,)j"
    R"j("parent_id":"1190000000000000030","topic":"Say hi","nsfw":false,"rate_limit_per_user":0,)j"
    R"j("last_message_id":"1190000000000050000","default_auto_archive_duration":1440,"flags":0,)j"
    R"j("permission_overwrites":[{"id":"1190000000000000022","type":0,"allow":"2048","deny":"0"}]},)j"
    R"j({"id":"1190000000000000032","type":0,"guild_id":"1190000000000000001","name":"mod-log","position":2,)j"
    R"j("parent_id":"1190000000000000030","topic":null,"nsfw":false,"rate_limit_per_user":0,"flags":0,)j"
    R"j("permission_overwrites":[{"id":"1190000000000000001","type":0,"allow":"0","deny":"1024"},)j"
    R"j({"id":"1190000000000000021","type":0,"allow":"1024","deny":"0"},)j"
    R"j({"id":"1190000000000000013","type":1,"allow":"8192","deny":"0"}]},)j"
    R"j({"id":"1190000000000000033","type":2,"guild_id":"1190000000000000001","name":"Lounge","position":3,)j"
    R"j("parent_id":null,"bitrate":64000,"user_limit":10,"rtc_region":null,"permission_overwrites":[],"flags":0},)j"
    R"j({"id":"1190000000000000034","type":5,"guild_id":"1190000000000000001","name":"announcements","position":4,)j"
    R"j("parent_id":"1190000000000000030","topic":"News","nsfw":false,"permission_overwrites":[],"flags":0},)j"
    R"j({"id":"1190000000000000035","type":15,"guild_id":"1190000000000000001","name":"help","position":5,)j"
    R"j("parent_id":null,"topic":"Ask here","default_forum_layout":1,"available_tags":[{"id":"1190000000000000036",)j"
    R"j("name":"solved","moderated":false,"emoji_id":null,"emoji_name":"✅"}],"permission_overwrites":[],"flags":0},)j"
    R"j({"id":"1190000000000000037","type":13,"guild_id":"1190000000000000001","name":"Town Hall","position":6,)j"
    R"j("parent_id":null,"bitrate":64000,"user_limit":0,"permission_overwrites":[],"flags":0}],)j"
    R"j("threads":[{"id":"1190000000000000040","type":11,"guild_id":"1190000000000000001",)j"
    R"j("parent_id":"1190000000000000031","owner_id":"1190000000000000014","name":"weekend plans",)j"
    R"j("message_count":12,"member_count":3,"rate_limit_per_user":0,"flags":0,)j"
    R"j("thread_metadata":{"archived":false,"auto_archive_duration":1440,"archive_timestamp":)j"
    R"j("2025-12-30T18:00:00.000000+00:00","locked":false,"create_timestamp":"2025-12-30T18:00:00.000000+00:00"}}],)j"
    R"j("members":[{"user":{"id":"1190000000000000011","username":"Guardian","discriminator":"0",)j"
    R"j("global_name":null,"avatar":null,"bot":true},"nick":null,"roles":["1190000000000000023"],)j"
    R"j("joined_at":"2025-11-02T08:15:30.123000+00:00","premium_since":null,"deaf":false,"mute":false,)j"
    R"j("pending":false,"flags":0,"communication_disabled_until":null,"avatar":null}],)j"
    R"j("emojis":[{"id":"1190000000000000050","name":"blobwave","roles":[],"require_colons":true,"managed":false,)j"
    R"j("animated":true,"available":true}],)j"
    R"j("stickers":[{"id":"1190000000000000060","name":"owl","tags":"owl","type":2,"format_type":1,)j"
    R"j("description":"A sleepy owl","available":true,"guild_id":"1190000000000000001"}]})j";

// The whole member list in a single chunk, index 0 of 1, with the bot repeated from kGuildCreate.
// The text must open with a brace directly followed by a key, because the FuzzBot constructor
// splices the nonce in at offset 1.
inline constexpr std::string_view kMembersChunk =
    R"j({"guild_id":"1190000000000000001","chunk_index":0,"chunk_count":1,"members":[)j"
    R"j({"user":{"id":"1190000000000000011","username":"Guardian","discriminator":"0","global_name":null,)j"
    R"j("avatar":null,"bot":true},"nick":null,"roles":["1190000000000000023"],)j"
    R"j("joined_at":"2025-11-02T08:15:30.123000+00:00","deaf":false,"mute":false,"pending":false,"flags":0,)j"
    R"j("communication_disabled_until":null,"avatar":null},)j"
    R"j({"user":{"id":"1190000000000000010","username":"nightowl","discriminator":"0","global_name":"Night Owl",)j"
    R"j("avatar":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"},"nick":null,"roles":[],)j"
    R"j("joined_at":"2024-03-14T15:09:26.535000+00:00","premium_since":"2025-01-01T00:00:00.000000+00:00",)j"
    R"j("deaf":false,"mute":false,"pending":false,"flags":0,"communication_disabled_until":null,"avatar":null},)j"
    R"j({"user":{"id":"1190000000000000012","username":"ada","discriminator":"0","global_name":"Ada",)j"
    R"j("avatar":null},"nick":"Ada (admin)","roles":["1190000000000000020","1190000000000000022"],)j"
    R"j("joined_at":"2024-04-01T09:00:00.000000+00:00","deaf":false,"mute":false,"pending":false,"flags":0,)j"
    R"j("communication_disabled_until":null,"avatar":null},)j"
    R"j({"user":{"id":"1190000000000000013","username":"mo","discriminator":"4821","global_name":null,)j"
    R"j("avatar":null},"nick":"Mo","roles":["1190000000000000021","1190000000000000022"],)j"
    R"j("joined_at":"2024-05-20T20:20:20.000000+00:00","deaf":false,"mute":false,"pending":false,"flags":0,)j"
    R"j("communication_disabled_until":null,"avatar":null},)j"
    R"j({"user":{"id":"1190000000000000014","username":"sam","discriminator":"0","global_name":"Sam",)j"
    R"j("avatar":null},"nick":null,"roles":["1190000000000000022"],)j"
    R"j("joined_at":"2025-12-24T23:59:59.999999+00:00","deaf":false,"mute":false,"pending":true,"flags":0,)j"
    R"j("communication_disabled_until":"2026-01-01T13:00:00.000000+00:00","avatar":null}]})j";

// Owns the loop, both fake transports and the bot wired to them. Once constructed, a target passes
// payloads to deliver() and drives the loop through loop(), since deliver() does not run it.
class FuzzBot {
public:
    // The order of the steps matters: connect, then READY naming the guild, then GUILD_CREATE
    // filling it, and only then the chunk, which needs the nonce of a request the bot has made by
    // that point.
    FuzzBot() {
        host::BotOptions options;
        options.prefixes = {"!", "?"};
        // The last two are privileged on Discord and so are not part of the unprivileged set: one
        // covers the member list, the other the text of messages that prefix commands are read
        // from.
        options.intents = host::intents::unprivileged | host::intents::guild_members | host::intents::message_content;
        options.loggers["host"] = log_;
        bot_ = std::make_unique<host::Bot>(loop_, rest_, gateway_, std::move(options));
        bot_->connect();
        deliver("READY", kReady);
        deliver("GUILD_CREATE", kGuildCreate);
        // The answer to the bot's request for the member list carries the request's nonce.
        std::string chunk(kMembersChunk);
        // Yields {"nonce":"abc","guild_id":... for a request with nonce abc, or an empty nonce if
        // the request had none. back() needs at least one recorded request, so the bot must have
        // asked for members by the time the GUILD_CREATE delivery returns. The nonce goes in
        // unescaped and must not contain quotes or backslashes.
        chunk.insert(1, "\"nonce\":\"" + gateway_.member_requests.back().nonce.value_or("") + "\",");
        deliver("GUILD_MEMBERS_CHUNK", chunk);
        // Finishes the work the seeding queued, so that it does not mix with the handling of the
        // input.
        loop_.run_until_idle();
    }

    // One gateway dispatch as the transport hands it over: the payload's text as it is, JSON or not.
    void deliver(std::string name, std::string_view payload) { gateway_.emit_text(std::move(name), std::string(payload)); }

    host::Bot& bot() { return *bot_; }
    // For running the work that a delivered payload leaves queued.
    host::EventLoop& loop() { return loop_; }

private:
    // Declared ahead of loop_, whose initializer takes it; members are initialized in declaration
    // order.
    std::shared_ptr<spdlog::logger> log_ = quiet_logger("host");
    // On virtual time, timers and delays do not depend on the real clock.
    host::EventLoop loop_{host::EventLoop::Mode::virtual_time, host::VirtualStart{}, log_};
    ScriptedRest rest_;
    host_test::FakeGateway gateway_;
    // Declared last so that it is destroyed first, while the loop, transport and gateway it was
    // given still exist. It is a pointer because its options are put together in the constructor's
    // body.
    std::unique_ptr<host::Bot> bot_;
};

}  // namespace fuzz
