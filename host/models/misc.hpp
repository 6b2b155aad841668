// Smaller Discord objects: webhooks, invites, emojis, stickers, bans, integrations, audit entries.
#pragma once
#include "host/asset.hpp"
#include "host/embed.hpp"
#include "host/models/base.hpp"

#include <optional>
#include <string>
#include <vector>

namespace host {

struct WebhookSend {
    std::optional<std::string> content;
    std::optional<std::string> username;
    std::optional<std::string> avatar_url;
    std::vector<Embed> embeds;
    std::optional<json> allowed_mentions;
    bool wait = false;  // with wait the posted message is returned
};

class Webhook : public Object {
public:
    Webhook(State* state, const json& data);
    int type = 1;  // 1 incoming, 2 channel follower, 3 application
    std::optional<std::string> name;
    std::optional<Snowflake> channel_id;
    std::optional<Snowflake> guild_id;
    UserPtr user;  // creator, when Discord tells
    std::optional<std::string> avatar_hash;
    std::optional<Snowflake> application_id;

    ChannelPtr channel() const;
    std::string to_string() const override { return name.value_or(""); }

    Async<MessagePtr> send(WebhookSend message);
    Async<void> delete_(std::optional<std::string> reason = std::nullopt);

private:
    State* state_;
    std::optional<std::string> token_;  // never logged
};

class Invite : public Object {
public:
    Invite(State* state, const json& data);
    std::string code;
    std::optional<Snowflake> guild_id;
    std::optional<Snowflake> channel_id;
    UserPtr inviter;
    int uses = 0;
    int max_uses = 0;
    int max_age = 0;
    bool temporary = false;
    std::optional<TimePoint> created_at_time;
    std::optional<TimePoint> expires_at;

    GuildPtr guild() const;
    ChannelPtr channel() const;
    std::string url() const { return "https://discord.gg/" + code; }
    std::string to_string() const override { return url(); }

    Async<void> delete_(std::optional<std::string> reason = std::nullopt);

private:
    State* state_;
};

class Emoji : public Object {
public:
    Emoji(State* state, std::optional<Snowflake> guild_id, const json& data);
    std::string name;
    bool animated = false;
    bool available = true;
    bool managed = false;
    bool require_colons = true;
    std::vector<Snowflake> role_ids;
    UserPtr user;
    std::optional<Snowflake> guild_id;

    std::string url() const;
    // "<:name:id>" or "<a:name:id>".
    std::string to_string() const override;

private:
    State* state_;
};

class Sticker : public Object {
public:
    Sticker(State* state, const json& data);
    std::string name;
    std::string description;
    std::string tags;
    int format_type = 1;  // 1 png, 2 apng, 3 lottie, 4 gif
    bool available = true;
    std::optional<Snowflake> guild_id;
    UserPtr user;

    std::string url() const;
    std::string to_string() const override { return name; }

private:
    State* state_;
};

struct BanEntry {
    UserPtr user;
    std::optional<std::string> reason;
};

struct Integration {
    Snowflake id = 0;
    std::string name;
    std::string type;
    bool enabled = true;
    UserPtr user;
    json account;
};

// Discord's audit-log action numbers.
enum class AuditLogAction : int {
    guild_update = 1,
    channel_create = 10,
    channel_update = 11,
    channel_delete = 12,
    overwrite_create = 13,
    overwrite_update = 14,
    overwrite_delete = 15,
    kick = 20,
    member_kick = 20,
    member_prune = 21,
    ban = 22,
    member_ban_add = 22,
    unban = 23,
    member_ban_remove = 23,
    member_update = 24,
    member_role_update = 25,
    member_move = 26,
    member_disconnect = 27,
    bot_add = 28,
    role_create = 30,
    role_update = 31,
    role_delete = 32,
    invite_create = 40,
    invite_update = 41,
    invite_delete = 42,
    webhook_create = 50,
    webhook_update = 51,
    webhook_delete = 52,
    emoji_create = 60,
    emoji_update = 61,
    emoji_delete = 62,
    message_delete = 72,
    message_bulk_delete = 73,
    message_pin = 74,
    message_unpin = 75,
    integration_create = 80,
    integration_update = 81,
    integration_delete = 82,
    stage_instance_create = 83,
    stage_instance_update = 84,
    stage_instance_delete = 85,
    sticker_create = 90,
    sticker_update = 91,
    sticker_delete = 92,
    scheduled_event_create = 100,
    scheduled_event_update = 101,
    scheduled_event_delete = 102,
    thread_create = 110,
    thread_update = 111,
    thread_delete = 112,
    app_command_permission_update = 121,
    automod_rule_create = 140,
    automod_rule_update = 141,
    automod_rule_delete = 142,
    automod_block_message = 143,
    automod_flag_message = 144,
    automod_timeout_member = 145,
    creator_monetization_request_created = 150,
    creator_monetization_terms_accepted = 151,
};

// "channel_delete" for 12 and so on; "unknown" for numbers without a name.
std::string audit_action_name(AuditLogAction action);
std::optional<AuditLogAction> audit_action_from_name(std::string_view name);

struct AuditLogChange {
    std::string key;
    std::optional<json> old_value;
    std::optional<json> new_value;
};

class AuditLogEntry : public Object {
public:
    AuditLogAction action = AuditLogAction::guild_update;
    std::optional<Snowflake> user_id;
    // A Member when the actor is in the guild's cache, else a User, else none.
    AccountPtr user;
    std::optional<Snowflake> target_id;
    // The resolved object (channel, role, member or user, webhook, invite, emoji, sticker,
    // thread, guild) or a bare Object with the id when nothing better is known.
    ObjectPtr target;
    std::optional<std::string> reason;
    std::vector<AuditLogChange> changes;
    // Changed keys with their old (before) and new (after) values; absent when the entry
    // carries no change list, and a key is missing when its side carried no value.
    std::optional<json> before;
    std::optional<json> after;
    json options;  // "extra" data (counts, channel id, overwrite id and type...)
    GuildPtr guild;
};

// One audit-log entry payload of `guild`: its actor is the cached member, else the cached user,
// else none (`user_id` still tells who); its target is resolved from the cache, or from the
// lists of the audit-log page it came in (webhooks, threads) when given.
std::shared_ptr<AuditLogEntry> parse_audit_log_entry(State* state, const GuildPtr& guild, const PayloadObject& entry,
                                                     const PayloadObject* page = nullptr);

}  // namespace host
