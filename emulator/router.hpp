// The REST side of the emulated Discord: each request runs as one account under Discord's
// permission and hierarchy rules, changes the world, writes the audit entry, queues the gateway
// dispatches and answers in Discord's JSON shapes. It never waits; pacing lives in the transport.
#pragma once
#include "emulator/gateway.hpp"
#include "emulator/world.hpp"
#include "host/transport.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace emulator {

// Audit-log action types.
namespace audit {
inline constexpr int guild_update = 1;
inline constexpr int channel_create = 10;
inline constexpr int channel_update = 11;
inline constexpr int channel_delete = 12;
inline constexpr int channel_overwrite_create = 13;
inline constexpr int channel_overwrite_update = 14;
inline constexpr int channel_overwrite_delete = 15;
inline constexpr int member_kick = 20;
inline constexpr int member_prune = 21;
inline constexpr int member_ban_add = 22;
inline constexpr int member_ban_remove = 23;
inline constexpr int member_update = 24;
inline constexpr int member_role_update = 25;
inline constexpr int bot_add = 28;
inline constexpr int role_create = 30;
inline constexpr int role_update = 31;
inline constexpr int role_delete = 32;
inline constexpr int invite_create = 40;
inline constexpr int invite_delete = 42;
inline constexpr int webhook_create = 50;
inline constexpr int webhook_update = 51;
inline constexpr int webhook_delete = 52;
inline constexpr int emoji_create = 60;
inline constexpr int emoji_update = 61;
inline constexpr int emoji_delete = 62;
inline constexpr int message_delete = 72;
inline constexpr int message_bulk_delete = 73;
inline constexpr int integration_create = 80;
inline constexpr int integration_update = 81;
inline constexpr int integration_delete = 82;
inline constexpr int sticker_create = 90;
inline constexpr int sticker_update = 91;
inline constexpr int sticker_delete = 92;
inline constexpr int thread_create = 110;
inline constexpr int thread_update = 111;
inline constexpr int thread_delete = 112;
}  // namespace audit

struct Settings {
    // Seconds after an action before its audit entry shows in queries (and its
    // GUILD_AUDIT_LOG_ENTRY_CREATE goes out).
    double audit_visibility_delay = 0;
};

class Router {
public:
    Router(World& world, Gateway& gateway, Settings& settings);

    // Runs one request as `account` (0: no bot authorisation, as for a webhook token route).
    host::RestResponse handle(Snowflake account, const host::RestRequest& request);

    // Route template of a path, e.g. "/guilds/{guild_id}/bans/{user_id}", for rate-limit buckets
    // and journals; the path itself when no route matches.
    static std::string route_of(const std::string& method, const std::string& path);

    // --- effects shared with the fixture API (no permission checks, no audit entries) ---
    Role& add_role(Guild& g, Role role, std::optional<int> position);
    Member& add_member(Guild& g, Snowflake user_id, std::vector<Snowflake> roles);
    // Removes a member and sends what Discord sends (GUILD_MEMBER_REMOVE; GUILD_DELETE and the
    // managed role's removal for a bot).
    void remove_member(Guild& g, Snowflake user_id);
    Channel& add_channel(Guild& g, Channel channel);
    // Installs a bot: integration, managed role, membership; returns the managed role id.
    Snowflake install_bot(Guild& g, Snowflake bot_id, std::uint64_t permissions, std::optional<Snowflake> by,
                          std::optional<int> role_position);
    json post_message(Channel& c, json message);  // stores and dispatches MESSAGE_CREATE
    // A press or submission by `user`, dispatched as INTERACTION_CREATE to the application's bot.
    json create_interaction(Snowflake user, Channel& channel, int type, json data, std::optional<Snowflake> message_id,
                            Snowflake application_id);
    std::string new_invite_code();
    std::string new_token();

    struct Ctx;
    using Handler = host::RestResponse (Router::*)(Ctx&);

private:
    // helpers
    Guild& guild_for(Ctx& ctx, const std::string& segment);
    Channel& channel_for(Ctx& ctx, const std::string& segment);
    Guild& guild_of(Channel& channel);
    void require(const Guild& g, Snowflake account, std::uint64_t perms);
    void require_in(const Guild& g, const Channel& c, Snowflake account, std::uint64_t perms);
    void require_above(const Guild& g, Snowflake actor, Snowflake target);
    void require_role_below(const Guild& g, Snowflake actor, const Role& role);
    void require_grantable(const Guild& g, Snowflake actor, std::uint64_t perms);
    void require_grantable_in(const Guild& g, const Channel& c, Snowflake actor, std::uint64_t perms);
    AuditEntry& write_audit(Ctx& ctx, Guild& g, int action, std::optional<Snowflake> target, json changes,
                            json options = nullptr);
    void flush_audit_events();
    json message_json(Channel& c, Snowflake author, json body, std::optional<Snowflake> webhook_id, Snowflake actor);
    void validate_embeds(const json& embeds);
    // Applies an edit's content, embeds and components to a stored message and stamps the edit.
    void apply_message_edit(json& msg, const json& body);
    void apply_channel_fields(Ctx& ctx, Guild& g, Channel& c, const json& body, bool creating);
    std::vector<Overwrite> parse_overwrites(const json& value);
    void remove_channel(Guild& g, Channel& c);
    void update_overwrites(Ctx& ctx, Guild& g, Channel& c, std::vector<Overwrite> wanted);
    void emit_channel(const Channel& c, const std::string& verb);
    void emit_member_update(const Guild& g, const Member& m);
    void emit_role(const Guild& g, const Role& r, const std::string& name);
    void delete_messages_of(Guild& g, Snowflake user_id, double since);

public:
    // Route handlers (public only so the route table can name them).
    // users, guild
    host::RestResponse get_me(Ctx&);
    host::RestResponse get_user(Ctx&);
    host::RestResponse open_dm(Ctx&);
    host::RestResponse get_guild(Ctx&);
    host::RestResponse edit_guild(Ctx&);
    host::RestResponse authorize_bot(Ctx&);
    // roles
    host::RestResponse list_roles(Ctx&);
    host::RestResponse create_role(Ctx&);
    host::RestResponse move_roles(Ctx&);
    host::RestResponse edit_role(Ctx&);
    host::RestResponse delete_role(Ctx&);
    // members, bans
    host::RestResponse list_members(Ctx&);
    host::RestResponse get_member(Ctx&);
    host::RestResponse edit_member(Ctx&);
    host::RestResponse edit_me(Ctx&);
    host::RestResponse kick_member(Ctx&);
    host::RestResponse add_member_role(Ctx&);
    host::RestResponse remove_member_role(Ctx&);
    host::RestResponse list_bans(Ctx&);
    host::RestResponse get_ban(Ctx&);
    host::RestResponse create_ban(Ctx&);
    host::RestResponse remove_ban(Ctx&);
    // audit log, integrations
    host::RestResponse get_audit_log(Ctx&);
    host::RestResponse list_integrations(Ctx&);
    host::RestResponse delete_integration(Ctx&);
    // channels
    host::RestResponse list_channels(Ctx&);
    host::RestResponse create_channel(Ctx&);
    host::RestResponse move_channels(Ctx&);
    host::RestResponse get_channel(Ctx&);
    host::RestResponse edit_channel(Ctx&);
    host::RestResponse delete_channel(Ctx&);
    host::RestResponse put_overwrite(Ctx&);
    host::RestResponse delete_overwrite(Ctx&);
    host::RestResponse create_thread(Ctx&);
    host::RestResponse list_active_threads(Ctx&);
    // messages
    host::RestResponse list_messages(Ctx&);
    host::RestResponse get_message(Ctx&);
    host::RestResponse create_message(Ctx&);
    host::RestResponse edit_message(Ctx&);
    host::RestResponse delete_message(Ctx&);
    host::RestResponse bulk_delete(Ctx&);
    // webhooks
    host::RestResponse list_channel_webhooks(Ctx&);
    host::RestResponse list_guild_webhooks(Ctx&);
    host::RestResponse create_webhook(Ctx&);
    host::RestResponse get_webhook(Ctx&);
    host::RestResponse edit_webhook(Ctx&);
    host::RestResponse delete_webhook(Ctx&);
    host::RestResponse delete_webhook_token(Ctx&);
    host::RestResponse execute_webhook(Ctx&);
    // interactions
    host::RestResponse interaction_callback(Ctx&);
    host::RestResponse get_token_message(Ctx&);
    host::RestResponse edit_token_message(Ctx&);
    host::RestResponse delete_token_message(Ctx&);

    // invites
    host::RestResponse list_channel_invites(Ctx&);
    host::RestResponse list_guild_invites(Ctx&);
    host::RestResponse create_invite(Ctx&);
    host::RestResponse get_invite(Ctx&);
    host::RestResponse delete_invite(Ctx&);
    // emojis, stickers
    host::RestResponse list_emojis(Ctx&);
    host::RestResponse get_emoji(Ctx&);
    host::RestResponse create_emoji(Ctx&);
    host::RestResponse edit_emoji(Ctx&);
    host::RestResponse delete_emoji(Ctx&);
    host::RestResponse list_stickers(Ctx&);
    host::RestResponse get_sticker(Ctx&);
    host::RestResponse create_sticker(Ctx&);
    host::RestResponse edit_sticker(Ctx&);
    host::RestResponse delete_sticker(Ctx&);

private:
    InteractionRecord* interaction_by_token(const std::string& application, const std::string& token);
    json* token_message(InteractionRecord& i, const std::string& ref, Channel** channel);
    json interaction_message(InteractionRecord& i, json body);
    host::RestResponse followup(Ctx& ctx, InteractionRecord& i);
    World& world_;
    Gateway& gateway_;
    Settings& settings_;
    std::mt19937_64 rng_{0x5eed};
    struct PendingAudit {
        Snowflake guild;
        json data;
    };
    std::vector<PendingAudit> pending_audit_;
};

// Builds an audit change record; absent sides are left out.
json change(const std::string& key, const json& old_value, const json& new_value);
// Changes between two JSON objects on the given keys (those whose values differ).
json diff(const json& before, const json& after, const std::vector<std::string>& keys);
// A path's segments, empty ones (doubled or trailing slashes) dropped.
std::vector<std::string> split_path(const std::string& path);

}  // namespace emulator
