/*
 * Turns the emulator's JSON answers into plain containers and numbers that tests can compare
 * directly. Ids arrive as decimal strings and are parsed to integers, so they compare and sort by
 * value rather than as text.
 */
#include "tests/support/discord_read.hpp"

#include <algorithm>

namespace testing_support {

Snowflake id_of(const json& object) { return std::stoull(object.at("id").get<std::string>()); }

std::vector<json> embeds(emulator::Discord& discord, Snowflake channel) {
    std::vector<json> out;
    json messages = discord.messages(channel);
    // Walking the message list from its end gives the oldest-first order the header promises,
    // while the embeds inside one message keep their own order.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->contains("embeds"))
            for (const auto& e : (*it)["embeds"]) out.push_back(e);
    return out;
}

std::vector<std::string> embed_titles(emulator::Discord& discord, Snowflake channel) {
    std::vector<std::string> out;
    for (const auto& e : embeds(discord, channel)) out.push_back(e.value("title", ""));
    return out;
}

std::map<std::string, std::string> fields(const json& embed) {
    std::map<std::string, std::string> out;
    // An embed without fields gives an empty map. Two fields of the same name collapse into one
    // entry, and the later value wins.
    if (embed.contains("fields"))
        for (const auto& f : embed["fields"]) out[f["name"].get<std::string>()] = f["value"].get<std::string>();
    return out;
}

std::vector<Snowflake> role_ids(emulator::Discord& discord, Snowflake guild, Snowflake user) {
    std::vector<Snowflake> out;
    const json member = discord.member(guild, user);
    for (const auto& r : member["roles"]) out.push_back(std::stoull(r.get<std::string>()));
    std::sort(out.begin(), out.end());
    return out;
}

bool is_banned(emulator::Discord& discord, Snowflake guild, Snowflake user) {
    for (const auto& ban : discord.bans(guild))
        if (id_of(ban.at("user")) == user) return true;
    return false;
}

}  // namespace testing_support
