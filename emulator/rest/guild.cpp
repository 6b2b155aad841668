// The account, DM, guild, bot-authorisation and integration routes.
#include "emulator/events.hpp"
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/features.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"

#include <algorithm>

namespace emulator::rest {

// ---------------------------------------------------------------- users

Answer get_me(Ctx& ctx) {
    json u = ctx.world.user_json(ctx.world.user(ctx.account));
    // These four values are the same for every account; they are not read from the world.
    u["verified"] = true;
    u["mfa_enabled"] = false;
    u["flags"] = 0;
    u["locale"] = "en-US";
    return ok(std::move(u));
}

Answer get_user(Ctx& ctx) {
    return ok(ctx.world.user_json(ctx.world.user(parse_path_id(ctx.params[0], 10013, "User"))));
}

Answer open_dm(Ctx& ctx) {
    const json& body = ctx.body();
    if (!body.contains("recipient_id")) invalid_form("recipient_id", "This field is required", "BASE_TYPE_REQUIRED");
    Snowflake other = parse_id(body["recipient_id"], "recipient_id");
    ctx.world.user(other);
    // Ordering the pair gives both parties one channel: account 7 writing to 3 and account 3
    // writing to 7 both look up (3, 7). The pair holds references, so neither id may change while
    // key is in use.
    auto key = std::minmax(ctx.account, other);
    auto it = ctx.world.dm_channels.find(key);
    if (it == ctx.world.dm_channels.end()) {
        Channel c;
        c.id = ctx.world.next_id();
        c.type = dm;
        c.recipients = {ctx.account};
        // A DM with oneself keeps a single recipient, which the size test further down relies on.
        if (other != ctx.account) c.recipients.push_back(other);
        ctx.world.channels[c.id] = c;
        it = ctx.world.dm_channels.emplace(key, c.id).first;
    }
    // The caller sees the other party as the recipient.
    Channel& c = ctx.world.channels.at(it->second);
    // The recipients are rebuilt for each caller, so the stored channel keeps both parties. When
    // the caller is the only recipient, the size test lets them through, as the list would
    // otherwise be empty.
    json out = ctx.world.channel_json(c);
    json rec = json::array();
    for (Snowflake u : c.recipients)
        if (u != ctx.account || c.recipients.size() == 1) rec.push_back(ctx.world.user_json(u));
    out["recipients"] = rec;
    return ok(std::move(out));
}

// ---------------------------------------------------------------- guild

Answer get_guild(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json out = ctx.world.guild_json(g);
    // Counts are added only on request. The member count is exact; the presence count is a fixed
    // 0.
    if (ctx.query_bool("with_counts").value_or(false)) {
        out["approximate_member_count"] = g.members.size();
        out["approximate_presence_count"] = 0;
    }
    return ok(std::move(out));
}

Answer edit_guild(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_guild);
    const json& body = ctx.body();
    // Taken before any write, since the audit changes and the decision to send an event both come
    // from comparing this snapshot with the one made at the end.
    json before = ctx.world.guild_json(g);
    std::optional<std::string> name;
    if (body.contains("name")) name = text_field(body, "name", 2, 100, true);
    // The outer optional says whether the body names an icon at all, the inner one whether it
    // carries an image. Absent leaves the icon alone, null clears it and a data URI replaces it.
    std::optional<std::optional<std::string>> icon_bytes;
    bool animated = false;
    if (body.contains("icon")) {
        if (body["icon"].is_null())
            icon_bytes.emplace(std::nullopt);
        else if (body["icon"].is_string())
            icon_bytes.emplace(decode_data_uri(body["icon"].get<std::string>(), "icon", &animated));
        else
            invalid_form("icon", "Invalid image data", "IMAGE_INVALID");
        // The flag can be set only while decoding an image, so clearing an icon never asks for
        // boosts.
        if (animated) require_boost_feature(g, "ANIMATED_ICON");
    }
    std::optional<Snowflake> new_owner;
    if (body.contains("owner_id")) {
        new_owner = parse_id(body["owner_id"], "owner_id");
        // Manage-guild permission is not enough to hand over the guild: the caller must own it,
        // and the new owner must already be a member.
        if (!perm::is_owner(g, ctx.account)) missing_permissions();
        if (!g.members.count(*new_owner)) unknown(10007, "Unknown Member");
    }
    // Null skips the check and is stored below as it stands. A channel of another guild is refused
    // just like one that does not exist.
    for (const char* key : {"afk_channel_id", "system_channel_id", "rules_channel_id", "public_updates_channel_id"}) {
        if (body.contains(key) && !body[key].is_null()) {
            Snowflake cid = parse_id(body[key], key);
            auto* c = ctx.world.find_channel(cid);
            if (!c || c->guild_id != g.id) invalid_form(key, "Unknown channel", "CHANNEL_INVALID");
        }
    }
    if (body.contains("verification_level")) int_field(body, "verification_level", 0, 4);
    if (body.contains("afk_timeout")) {
        // Two checks answer differently: 30 fails the range, while 600 is inside the range but
        // fails the list of choices.
        long long t = int_field(body, "afk_timeout", 60, 3600);
        if (t != 60 && t != 300 && t != 900 && t != 1800 && t != 3600)
            invalid_form("afk_timeout", "Value must be one of {60, 300, 900, 1800, 3600}.", "BASE_TYPE_CHOICES");
    }
    // Validated; apply.
    if (name) g.name = *name;
    if (icon_bytes) {
        if (*icon_bytes)
            g.icon = ctx.world.store_asset("icons", g.id, **icon_bytes, animated);
        else
            g.icon.reset();
    }
    if (new_owner) g.owner_id = *new_owner;
    // Values are copied as sent, nulls included. A key missing from the body keeps what the guild
    // already had.
    for (const char* key : {"description", "afk_channel_id", "system_channel_id", "rules_channel_id",
                            "public_updates_channel_id", "verification_level", "afk_timeout",
                            "default_message_notifications", "explicit_content_filter", "preferred_locale",
                            "premium_progress_bar_enabled", "system_channel_flags"}) {
        if (body.contains(key)) g.extra[key] = body[key];
    }
    // The sent list replaces the old one whole, so a feature left out of it is dropped. A value
    // that is not an array is ignored.
    if (body.contains("features") && body["features"].is_array()) g.features = body["features"].get<std::vector<std::string>>();
    json after = ctx.world.guild_json(g);
    // The diff runs on copies because it needs the icon under the name icon_hash, while after must
    // stay in guild form for the event and the answer.
    json b = before, a = after;
    b["icon_hash"] = b["icon"];
    a["icon_hash"] = a["icon"];
    json changes = diff(b, a,
                        {"name", "icon_hash", "description", "owner_id", "afk_channel_id", "system_channel_id",
                         "rules_channel_id", "public_updates_channel_id", "verification_level", "afk_timeout",
                         "default_message_notifications", "explicit_content_filter", "preferred_locale",
                         "premium_progress_bar_enabled", "features"});
    // An edit that changes none of the compared keys sends no event and writes no audit entry, but
    // still answers with the guild.
    if (!changes.empty()) {
        ctx.gateway.to_guild(g, "GUILD_UPDATE", after);
        write_audit(ctx, g, audit::guild_update, g.id, changes);
    }
    return ok(std::move(after));
}

Answer authorize_bot(Ctx& ctx) {
    const json& body = ctx.body();
    auto client = ctx.query_id("client_id");
    if (!client) invalid_form("client_id", "This field is required", "BASE_TYPE_REQUIRED");
    if (!body.contains("guild_id")) invalid_form("guild_id", "This field is required", "BASE_TYPE_REQUIRED");
    Guild& g = ctx.world.guild(parse_id(body["guild_id"], "guild_id"));
    // Membership comes before the permission check, so an outsider gets Missing Access whatever
    // the permissions would say.
    if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
    require(ctx, g, perm::manage_guild);
    User* bot = ctx.world.find_user(*client);
    if (!bot || !bot->bot) unknown(10002, "Unknown Application");
    // Leaving permissions out means granting none. On a bot already in the guild this also resets
    // its managed role to 0.
    std::uint64_t perms = body.contains("permissions") ? parse_permissions(body["permissions"], "permissions") : 0;
    // Tested before the membership branch, so a banned bot is never installed.
    if (g.bans.count(*client)) throw ApiError(403, 40007, "The user is banned from this guild.");
    if (!g.members.count(*client)) {
        Snowflake rid = ctx.effects.install_bot(g, *client, perms, ctx.account, std::nullopt);
        // install_bot returns the bot's new role, and that role leads to the integration the audit
        // entry is about.
        Snowflake integration = g.roles.at(rid).integration_id.value_or(0);
        // A discarded JSON value fills the old side, as nothing existed before. delete_integration
        // puts it on the new side.
        write_audit(ctx, g, audit::integration_create, integration,
                    json::array({change("type", json(json::value_t::discarded), "discord"),
                                 change("name", json(json::value_t::discarded), bot->username)}));
        write_audit(ctx, g, audit::bot_add, *client, json::array());
    } else {
        // Authorising a bot that is already in the guild updates its integration: the managed
        // role takes the newly granted permissions.
        for (auto& [iid, integ] : g.integrations) {
            if (integ.bot_id != *client) continue;
            std::uint64_t old_permissions = integ.scopes_permissions;
            integ.scopes_permissions = perms;
            // The role is touched and announced only when it still exists and the permissions
            // differ: going from 8 to 8 sends no role event. The integration event and the audit
            // entry follow either way.
            if (integ.role_id && g.roles.count(*integ.role_id) && old_permissions != perms) {
                Role& role = g.roles.at(*integ.role_id);
                role.permissions = perms;
                emit_role(ctx.gateway, g, role, "GUILD_ROLE_UPDATE");
            }
            ctx.gateway.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
            write_audit(ctx, g, audit::integration_update, iid,
                        json::array({change("scopes", json::array({"bot", "applications.commands"}),
                                            json::array({"bot", "applications.commands"}))}));
            // Stops at the first integration of this bot, so one request updates and logs a single
            // one.
            break;
        }
    }
    return ok({{"location", "https://discord.com/oauth2/authorized"}});
}

// ---------------------------------------------------------------- integrations

Answer list_integrations(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_guild);
    json out = json::array();
    for (const auto& [id, i] : g.integrations) out.push_back(ctx.world.integration_json(i));
    return ok(std::move(out));
}

Answer delete_integration(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_guild);
    Snowflake iid = parse_path_id(ctx.params[1], 10005, "Integration");
    auto it = g.integrations.find(iid);
    if (it == g.integrations.end()) unknown(10005, "Unknown Integration");
    // A copy, because both branches below destroy the map entry and bot_id is still read from it.
    Integration integ = it->second;
    json changes = json::array({change("type", integ.type, json(json::value_t::discarded)),
                                change("name", integ.name, json(json::value_t::discarded))});
    // A bot still in the guild leaves together with its integration. When there is no bot, or it
    // has already left, the entry is erased and announced here.
    if (integ.bot_id && g.members.count(*integ.bot_id)) {
        ctx.effects.remove_member(g, *integ.bot_id);  // also drops the integration and its role
    } else {
        g.integrations.erase(iid);
        ctx.gateway.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
    }
    // Written last, from the id and changes gathered while the integration still existed.
    write_audit(ctx, g, audit::integration_delete, iid, changes);
    return no_content();
}

}  // namespace emulator::rest
