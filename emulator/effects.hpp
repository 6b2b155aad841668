// World changes that REST routes and the fixture API share, carried out as Discord carries them
// out: the state updated and the gateway dispatches queued. No permission checks and no audit
// entries: callers decide those.
#pragma once
#include "emulator/world.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace emulator {

class Gateway;

class Effects {
public:
    Effects(World& world, Gateway& gateway);

    Role& add_role(Guild& g, Role role, std::optional<int> position);
    Member& add_member(Guild& g, Snowflake user_id, std::vector<Snowflake> roles);
    // Removes a member and sends what Discord sends (GUILD_MEMBER_REMOVE; GUILD_DELETE and the
    // managed role's removal for a bot).
    void remove_member(Guild& g, Snowflake user_id);
    Channel& add_channel(Guild& g, Channel channel);
    // Deletes a channel with its threads, webhooks and invites.
    void remove_channel(Guild& g, Channel& c);
    // Installs a bot: integration, managed role, membership; returns the managed role id.
    Snowflake install_bot(Guild& g, Snowflake bot_id, std::uint64_t permissions, std::optional<Snowflake> by,
                          std::optional<int> role_position);
    // Stores the message and dispatches MESSAGE_CREATE. A `nonce` the create carried is in the event
    // and the message returned, never in the message stored (reads of it later do not show it).
    json post_message(Channel& c, json message, const json& nonce = nullptr);
    // A press or submission by `user`, dispatched as INTERACTION_CREATE to the application's bot.
    json create_interaction(Snowflake user, Channel& channel, int type, json data, std::optional<Snowflake> message_id,
                            Snowflake application_id);
    std::string new_invite_code();
    std::string new_token();

private:
    World& world_;
    Gateway& gateway_;
    std::mt19937_64 rng_{0x5eed};
};

// The kind-specific fields (Discord's defaults) a new channel of `type` starts with.
json default_extra(int type);

}  // namespace emulator
