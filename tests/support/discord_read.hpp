// Reading back what the emulated Discord holds, in the shapes tests compare.
#pragma once
#include "emulator/discord.hpp"
#include "host/json.hpp"

#include <map>
#include <string>
#include <vector>

namespace testing_support {

using host::json;
using host::Snowflake;

// An object's "id" as a number.
Snowflake id_of(const json& object);
// Every embed posted to the channel, oldest first.
std::vector<json> embeds(emulator::Discord& discord, Snowflake channel);
// The titles of those embeds, oldest first.
std::vector<std::string> embed_titles(emulator::Discord& discord, Snowflake channel);
// name -> value of an embed's fields.
std::map<std::string, std::string> fields(const json& embed);
// The member's role ids, sorted.
std::vector<Snowflake> role_ids(emulator::Discord& discord, Snowflake guild, Snowflake user);
// Whether the user is banned from the guild.
bool is_banned(emulator::Discord& discord, Snowflake guild, Snowflake user);

}  // namespace testing_support
