/*
 * Models a guild's role as plain fields that update() fills from payloads, with coroutines that
 * send changes to Discord. RoleEdit gathers the wanted changes, and edit() sends just the members
 * that are set, then applies the answer to the role itself. The guild is held weakly, so guild()
 * can fail while guild_id() still answers.
 */
#pragma once
#include "host/asset.hpp"
#include "host/color.hpp"
#include "host/models/base.hpp"
#include "host/permissions.hpp"

#include <compare>

namespace host {

struct RoleEdit {
    std::optional<std::string> name;
    std::optional<Permissions> permissions;
    std::optional<Color> color;
    std::optional<bool> hoist;
    std::optional<bool> mentionable;
    std::optional<std::optional<std::string>> icon;  // image bytes; none inside removes it
    std::optional<std::optional<std::string>> unicode_emoji;
    std::optional<int> position;
    std::optional<std::string> reason;
};

class Role : public Object {
public:
    Role(State* state, const GuildPtr& guild, const PayloadObject& data);

    std::string name;
    Color color;
    bool hoist = false;
    int position = 0;
    Permissions permissions;
    bool managed = false;
    bool mentionable = false;
    std::optional<std::string> icon_hash;
    std::optional<std::string> unicode_emoji;
    std::optional<Snowflake> bot_id;          // tags
    std::optional<Snowflake> integration_id;  // tags
    bool premium_subscriber = false;          // tags

    GuildPtr guild() const;
    Snowflake guild_id() const { return guild_id_; }
    std::optional<Asset> icon() const;
    // Discord gives the default role the same id as its guild, so no flag is needed.
    bool is_default() const { return id == guild_id_; }
    bool is_bot_managed() const { return bot_id.has_value(); }
    std::string mention() const;
    std::string to_string() const override { return name; }

    // Applies a role payload in one pass over its keys.
    void update(const PayloadObject& data);

    Async<void> edit(RoleEdit edit);
    Async<void> delete_(std::optional<std::string> reason = std::nullopt);

    // Hierarchy order: position, then id.
    friend std::strong_ordering operator<=>(const Role& a, const Role& b) {
        // Position 2 sorts below position 3 whatever the ids; at equal positions the lower id
        // sorts first.
        if (auto c = a.position <=> b.position; c != 0) return c;
        return a.id <=> b.id;
    }
    // Agrees with the ordering above: names, colors and permissions play no part, so a copy with
    // an older name still compares equal.
    friend bool operator==(const Role& a, const Role& b) { return a.position == b.position && a.id == b.id; }

private:
    State* state_;
    std::weak_ptr<Guild> guild_;
    Snowflake guild_id_ = 0;
};

}  // namespace host
