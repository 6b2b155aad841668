// Webhook routes: listing, creation, edits, deletion (by account or by token) and execution.
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"
#include "emulator/rest/interactions.hpp"
#include "emulator/rest/message_build.hpp"
#include "host/text.hpp"

namespace emulator::rest {

namespace {

const std::vector<std::string> webhook_audit_keys = {"name", "type", "channel_id", "avatar_hash"};

// Adds the avatar under the key the audit list uses, or null when there is none; the "avatar" key
// stays in the copy.
json webhook_audit_view(const json& w) {
    json v = w;
    v["avatar_hash"] = w.value("avatar", json(nullptr));
    return v;
}

// One rule for two fields: "name" on creation and edit, "username" on execution, with `key` naming
// the field in the error. The lower-cased copy serves the search alone, so "My DISCORD Bot" is
// refused, and callers read the name from the body themselves.
void check_webhook_name(const json& body, const std::string& key) {
    std::string name = text_field(body, key, 1, 80, true);
    auto l = host::lower(name);
    if (l.find("clyde") != std::string::npos || l.find("discord") != std::string::npos)
        invalid_form(key, "Username cannot contain \"clyde\" or \"discord\"", "USERNAME_INVALID_CONTAINS");
}

// A webhook's message that opens a new post in its forum: the post is a public thread whose
// starter message shares its id, as with a post made by a member.
Answer post_in_new_thread(Ctx& ctx, Webhook& w, Channel& forum, const json& body, bool wait) {
    Guild& g = ctx.world.guild(w.guild_id);
    Channel t = ctx.world.new_thread(forum, public_thread, w.id, text_field(body, "thread_name", 1, 100, true));
    // Built before the thread is added to the guild, so a body that message_json rejects by
    // throwing leaves no empty post behind.
    json msg = message_json(ctx, t, w.id, body, w.id, 0);
    Channel& made = ctx.effects.add_channel(g, std::move(t));
    // From here on `made` is the thread to use, since t was moved into add_channel.
    msg["id"] = id_str(made.id);
    msg["channel_id"] = id_str(made.id);
    msg = ctx.effects.post_message(made, std::move(msg));
    if (wait) return ok(std::move(msg));
    return no_content();
}

}  // namespace

Answer list_channel_webhooks(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, c);
    // Checked for this channel, whereas list_guild_webhooks checks the permission for the guild as
    // a whole.
    require_in(ctx, g, c, perm::manage_webhooks);
    json out = json::array();
    // Webhooks of all guilds share one map, so the list is found by filtering it on the channel.
    for (const auto& [id, w] : ctx.world.webhooks)
        if (w.channel_id == c.id) out.push_back(ctx.world.webhook_json(w));
    return ok(std::move(out));
}

Answer list_guild_webhooks(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(ctx, g, perm::manage_webhooks);
    json out = json::array();
    for (const auto& [id, w] : ctx.world.webhooks)
        if (w.guild_id == g.id) out.push_back(ctx.world.webhook_json(w));
    return ok(std::move(out));
}

// The checks, the avatar decoding and the limit all come before the id is drawn, so a refused
// request stores neither a webhook nor an image.
Answer create_webhook(Ctx& ctx) {
    Channel& c = channel_for(ctx, ctx.params[0]);
    Guild& g = guild_of(ctx, c);
    if (is_thread(c.type) || c.type == guild_category) throw ApiError(400, 50024, "Cannot execute action on this channel type");
    require_in(ctx, g, c, perm::manage_webhooks);
    const json& body = ctx.body();
    check_webhook_name(body, "name");
    std::optional<std::string> avatar;
    if (body.contains("avatar") && body["avatar"].is_string()) avatar = decode_data_uri(body["avatar"].get<std::string>(), "avatar");
    int count = 0;
    for (const auto& [id, w] : ctx.world.webhooks)
        if (w.channel_id == c.id) ++count;
    // The limit is per channel: with 14 present the new one becomes the 15th, with 15 it is
    // refused.
    if (count >= 15) throw ApiError(400, 30007, "Maximum number of webhooks reached (15)");
    Webhook w;
    w.id = ctx.world.next_id();
    w.guild_id = g.id;
    w.channel_id = c.id;
    w.creator_id = ctx.account;
    // Can be read directly because check_webhook_name has already required the field.
    w.name = body["name"].get<std::string>();
    w.token = ctx.effects.new_token();
    if (avatar) w.avatar = ctx.world.store_asset("avatars", w.id, *avatar, false);
    ctx.world.webhooks[w.id] = w;
    json out = ctx.world.webhook_json(w);
    ctx.gateway.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(c.id)}});
    write_audit(ctx, g, audit::webhook_create, w.id, diff(json::object(), webhook_audit_view(out), webhook_audit_keys));
    return ok(std::move(out));
}

Answer get_webhook(Ctx& ctx) {
    Webhook& w = ctx.world.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    // The request names just the webhook, so the channel comes from the stored record, turned back
    // into text because channel_for takes a path parameter. Permission is then judged in that
    // channel.
    Channel& c = channel_for(ctx, id_str(w.channel_id));
    require_in(ctx, guild_of(ctx, c), c, perm::manage_webhooks);
    return ok(ctx.world.webhook_json(w));
}

// Changes are gathered in `next` and copied over the stored webhook after the last check, so a
// throw leaves its record as it was. Fields absent from the body keep their values.
Answer edit_webhook(Ctx& ctx) {
    Webhook& w = ctx.world.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    Channel& c = channel_for(ctx, id_str(w.channel_id));
    Guild& g = guild_of(ctx, c);
    require_in(ctx, g, c, perm::manage_webhooks);
    const json& body = ctx.body();
    Webhook next = w;
    if (body.contains("name")) {
        check_webhook_name(body, "name");
        next.name = body["name"].get<std::string>();
    }
    // null removes the avatar. Any other value that is not a string makes get throw, which the
    // router answers with a 400.
    if (body.contains("avatar"))
        next.avatar = body["avatar"].is_null()
                          ? std::nullopt
                          : std::optional(ctx.world.store_asset("avatars", w.id, decode_data_uri(body["avatar"].get<std::string>(), "avatar"), false));
    if (body.contains("channel_id")) {
        Channel* target = ctx.world.find_channel(parse_id(body["channel_id"], "channel_id"));
        // A webhook can move only within its guild, and the account needs manage_webhooks in the
        // target as well as in the present channel.
        if (!target || target->guild_id != g.id) invalid_form("channel_id", "Unknown channel", "CHANNEL_INVALID");
        require_in(ctx, g, *target, perm::manage_webhooks);
        next.channel_id = target->id;
    }
    json before = ctx.world.webhook_json(w);
    // Kept because the assignment below overwrites it, and the channel left behind must be told
    // too.
    Snowflake old_channel = w.channel_id;
    w = next;
    json after = ctx.world.webhook_json(w);
    json changes = diff(webhook_audit_view(before), webhook_audit_view(after), webhook_audit_keys);
    // A move from channel A to B sends two events, A first; a change of name alone sends one. If
    // diff reports nothing, neither event nor audit entry follows.
    if (!changes.empty()) {
        ctx.gateway.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(old_channel)}});
        if (old_channel != w.channel_id)
            ctx.gateway.to_guild(g, "WEBHOOKS_UPDATE",
                                 {{"guild_id", id_str(g.id)}, {"channel_id", id_str(w.channel_id)}});
        write_audit(ctx, g, audit::webhook_update, w.id, changes);
    }
    return ok(std::move(after));
}

Answer delete_webhook(Ctx& ctx) {
    Webhook& w = ctx.world.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    Channel& c = channel_for(ctx, id_str(w.channel_id));
    Guild& g = guild_of(ctx, c);
    require_in(ctx, g, c, perm::manage_webhooks);
    // The JSON and the id are copied first, since erasing the webhook leaves w dangling.
    json before = ctx.world.webhook_json(w);
    Snowflake id = w.id;
    ctx.world.webhooks.erase(id);
    ctx.gateway.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(c.id)}});
    write_audit(ctx, g, audit::webhook_delete, id, diff(webhook_audit_view(before), json::object(), webhook_audit_keys));
    return no_content();
}

// Possession of the token replaces the permission check, so the account plays no part in whether
// the deletion goes ahead.
Answer delete_webhook_token(Ctx& ctx) {
    Webhook& w = ctx.world.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    if (w.token != ctx.params[1]) throw ApiError(401, 50027, "Invalid Webhook Token");
    Guild& g = ctx.world.guild(w.guild_id);
    json before = ctx.world.webhook_json(w);
    // Both ids are still needed for the event and the audit entry after w has been erased.
    Snowflake id = w.id, channel = w.channel_id;
    ctx.world.webhooks.erase(id);
    ctx.gateway.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(channel)}});
    // The token is the only credential here: Discord cannot tell who used it, so the entry
    // names no actor.
    Ctx by_token = ctx;
    by_token.account = 0;
    write_audit(by_token, g, audit::webhook_delete, id, diff(webhook_audit_view(before), json::object(), webhook_audit_keys));
    return no_content();
}

// Webhook tokens and interaction tokens arrive on the same path shape. The interaction is tried
// first, because its first segment is an application id that the webhook lookup would take for a
// webhook's. For a webhook, the target is settled before the message is built: its own channel, an
// existing thread under it, or a new forum post.
Answer execute_webhook(Ctx& ctx) {
    if (auto* i = interaction_by_token(ctx, ctx.params[0], ctx.params[1])) return followup(ctx, *i);
    Webhook& w = ctx.world.webhook(parse_path_id(ctx.params[0], 10015, "Webhook"));
    if (w.token != ctx.params[1]) throw ApiError(401, 50027, "Invalid Webhook Token");
    // Without wait the message is still posted, but the answer has no content.
    const bool wait = ctx.query_bool("wait").value_or(false);
    const json& body = ctx.body();
    if (body.contains("username") && !body["username"].is_null()) check_webhook_name(body, "username");
    Channel* target = ctx.world.find_channel(w.channel_id);
    if (!target) unknown(10003, "Unknown Channel");
    // Taken from the webhook's own channel before `target` may become a thread.
    bool forum = target->type == guild_forum || target->type == guild_media;
    auto thread = ctx.query_id("thread_id");
    bool new_post = body.contains("thread_name") && !body["thread_name"].is_null();
    if (thread && new_post)
        invalid_form("thread_name", "A thread name cannot be given with a thread_id.", "BASE_TYPE_INVALID");
    if (thread) {
        Channel* t = ctx.world.find_channel(*thread);
        // A thread is accepted only directly under the webhook's channel; one elsewhere gets the
        // same answer as one that does not exist.
        if (!t || t->parent_id != w.channel_id) unknown(10003, "Unknown Channel");
        target = t;
    } else if (new_post && !forum) {
        throw ApiError(400, 50024, "Cannot execute action on this channel type");
    } else if (forum && !new_post) {
        // A forum holds posts only: the message must go into one, new or existing.
        throw ApiError(400, 220001, "Webhooks posted to forum channels must have a thread_name or thread_id");
    }
    // Here `target` is still the forum itself, because thread_id and thread_name together were
    // refused above.
    if (new_post) return post_in_new_thread(ctx, w, *target, body, wait);
    json msg = message_json(ctx, *target, w.id, body, w.id, 0);
    msg = ctx.effects.post_message(*target, std::move(msg));
    if (wait) return ok(std::move(msg));
    return no_content();
}

}  // namespace emulator::rest
