/*
 * Builds Discord gateway payloads as JSON text and a fixture that feeds them to a bot in process.
 * Small formatters for roles, users, members and channels are joined into lists, which go into one
 * guild payload. The fixture connects the bot, emits READY and then the guild, and drains the
 * loop, so a benchmark starts with the guild already delivered. Ids are computed from the header's
 * constants, so later updates name members and roles the full guild payload contains.
 */
#include "bench/gateway_payloads.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <vector>

namespace bench_support {

namespace {

std::string role_json(std::uint64_t id, int position, const char* permissions) {
    return fmt::format(R"({{"id":"{}","name":"role{}","color":0,"hoist":false,"icon":null,"unicode_emoji":null,)"
                       R"("position":{},"permissions":"{}","managed":false,"mentionable":false,"flags":0}})",
                       id, id, position, permissions);
}

// Wraps items that are already JSON text into an array; an empty list gives [], which is how a
// guild without channels is written.
std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out + "]";
}

std::vector<std::string> roles_list() {
    // The role whose id is the guild's own comes first and counts towards kRoles: the loop adds
    // ids 5001 to 5099, making 100 in all.
    std::vector<std::string> out{role_json(kGuild, 0, "1024")};
    for (int i = 1; i < kRoles; ++i) out.push_back(role_json(kFirstRole + i, i, "0"));
    return out;
}

std::vector<std::string> members_list(bool everyone) {
    std::vector<std::string> out;
    // 999 members here plus the bot make kMembers. The modulo skips the guild's own role: i = 98
    // gets role 5099 and i = 99 starts again at 5001.
    if (everyone)
        for (int i = 0; i < kMembers - 1; ++i)
            out.push_back(member_json(kFirstMember + i, kFirstRole + 1 + i % (kRoles - 1), "", false));
    out.push_back(member_json(kBot, kFirstRole + kRoles - 1, "", false));
    return out;
}

std::vector<std::string> channels_list(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(channel_json(kFirstChannel + i, i));
    return out;
}

std::string guild_create(bool with_members, bool with_channels, bool with_roles) {
    // Doubled braces are literal ones for fmt. member_count stays 1000 even when the list holds
    // only the bot.
    return fmt::format(R"({{"id":"{}","name":"Bench","owner_id":"{}","icon":null,"description":null,)"
                       R"("premium_tier":0,"verification_level":0,"system_channel_id":null,"features":[],)"
                       R"("roles":{},"members":{},"channels":{},"threads":[],"emojis":[],"stickers":[],)"
                       R"("member_count":{},"unavailable":false}})",
                       kGuild, kFirstMember, with_roles ? join(roles_list()) : join({role_json(kGuild, 0, "1024")}),
                       join(members_list(with_members)), join(channels_list(with_channels ? kChannels : 0)),
                       kMembers);
}

}  // namespace

std::string user_json(std::uint64_t id) {
    return fmt::format(R"({{"id":"{}","username":"user{}","global_name":null,"discriminator":"0","avatar":null,)"
                       R"("public_flags":0}})",
                       id, id);
}

std::string member_json(std::uint64_t id, std::uint64_t role, const std::string& nick, bool with_guild) {
    // An empty nick becomes JSON null. Any other is quoted without escaping, so it must hold no
    // quotes or backslashes.
    return fmt::format(R"({{{}"roles":["{}"],"user":{},"nick":{},"avatar":null,)"
                       R"("joined_at":"2025-01-01T00:00:00.000000+00:00","premium_since":null,"deaf":false,)"
                       R"("mute":false,"pending":false,"communication_disabled_until":null,"flags":0}})",
                       with_guild ? fmt::format(R"("guild_id":"{}",)", kGuild) : std::string(), role, user_json(id),
                       nick.empty() ? std::string("null") : "\"" + nick + "\"");
}

std::vector<std::string> member_updates(std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    // 7 shares no factor with 999, so all 999 members are visited before one repeats. Update 1
    // renames member 100007 to nick1 and moves it from role 5008 to 5002. The bot is never
    // updated.
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(member_json(kFirstMember + (i * 7) % (kMembers - 1), kFirstRole + 1 + i % (kRoles - 1),
                                  "nick" + std::to_string(i), true));
    return out;
}

std::string channel_json(std::uint64_t id, int position) {
    // The second overwrite allows 3072, which includes the 2048 the first denies.
    return fmt::format(R"({{"id":"{}","type":0,"guild_id":"{}","name":"channel-{}","position":{},)"
                       R"("parent_id":null,"topic":null,"nsfw":false,"rate_limit_per_user":0,"last_message_id":null,)"
                       R"("flags":0,"permission_overwrites":[{{"id":"{}","type":0,"allow":"0","deny":"2048"}},)"
                       R"({{"id":"{}","type":0,"allow":"3072","deny":"0"}}]}})",
                       id, kGuild, id, position, kGuild, kFirstRole + 1);
}

host::Async<host::RestResponse> NoRest::send(host::RestRequest) {
    ++requests;
    host::RestResponse r;
    r.status = 204;
    co_return r;
}

std::string guild_create_json(bool members, bool channels, bool roles) { return guild_create(members, channels, roles); }

GatewayFixture::GatewayFixture(host::BotOptions options, bool members, bool channels, bool roles)
    : bot(loop, rest, gateway, std::move(options)) {
    spdlog::set_level(spdlog::level::warn);
    // Must precede the emits, which go through the receiver pointer that DirectGateway::connect
    // stores.
    bot.connect();
    gateway.emit({"READY", fmt::format(R"({{"v":10,"user":{},"guilds":[{{"id":"{}","unavailable":true}}],)"
                                       R"("session_id":"bench","application":{{"id":"1"}}}})",
                                       user_json(kBot), kGuild)});
    gateway.emit({"GUILD_CREATE", guild_create(members, channels, roles)});
    loop.run_until_idle();
}

}  // namespace bench_support
