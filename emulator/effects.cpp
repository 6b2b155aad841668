/*
 * Applies changes to roles, members, channels, messages and interactions to the shared World and
 * queues the gateway events that announce them. Whether an event is sent before or after the state
 * changes decides who hears it and what its payload shows, so that order matters in each method.
 * install_bot is built from add_role and add_member, add_channel fills gaps from default_extra,
 * and create_interaction takes its token from new_token. Invite codes and tokens share one random
 * generator, so the order of calls affects their values.
 */
#include "emulator/effects.hpp"

#include "emulator/events.hpp"
#include "emulator/gateway.hpp"
#include "emulator/permissions.hpp"

#include <algorithm>
#include <set>

namespace emulator {

// Both are kept as references, so the world and the gateway must outlive this object.
Effects::Effects(World& world, Gateway& gateway) : world_(world), gateway_(gateway) {}

// add_channel merges the result into a new channel, where it fills only the missing keys. A type
// without a case here, such as a thread, gets an empty object.
json default_extra(int type) {
    json e = json::object();
    switch (type) {
        case guild_text:
        case guild_announcement:
            e["topic"] = nullptr;
            e["nsfw"] = false;
            e["rate_limit_per_user"] = 0;
            break;
        case guild_voice:
        case guild_stage_voice:
            e["bitrate"] = 64000;
            e["user_limit"] = 0;
            e["rtc_region"] = nullptr;
            e["nsfw"] = false;
            e["rate_limit_per_user"] = 0;
            if (type == guild_stage_voice) e["topic"] = nullptr;
            break;
        case guild_forum:
        case guild_media:
            e["topic"] = nullptr;
            e["nsfw"] = false;
            e["rate_limit_per_user"] = 0;
            e["available_tags"] = json::array();
            e["default_reaction_emoji"] = nullptr;
            e["default_thread_rate_limit_per_user"] = 0;
            e["default_sort_order"] = nullptr;
            e["default_forum_layout"] = 0;
            break;
        case guild_category:
            e["nsfw"] = false;
            break;
        default:
            break;
    }
    return e;
}

// Makes room by moving up the roles at or above the chosen position: with roles at 0, 1 and 2,
// inserting at 1 moves the last two to 2 and 3. The create event goes out before the updates of
// the moved roles. The returned reference points into g.roles and is valid only while the role
// stays there.
Role& Effects::add_role(Guild& g, Role role, std::optional<int> position) {
    int top = 0;
    for (const auto& [id, r] : g.roles) top = std::max(top, r.position);
    // The floor of 1 keeps new roles above @everyone and is also the default. The ceiling is one
    // above the highest role: with a top of 2, a request for 9 gives 3.
    int pos = std::clamp(position.value_or(1), 1, top + 1);
    for (auto& [id, r] : g.roles)
        if (id != g.id && r.position >= pos) ++r.position;
    role.position = pos;
    Snowflake id = role.id;
    g.roles[id] = std::move(role);
    auto shifted = world_.normalize_role_positions(g);
    emit_role(gateway_, g, g.roles.at(id), "GUILD_ROLE_CREATE");
    // Joins the roles that normalization returned with those the insert pushed up. Being a set, it
    // gives a role found in both groups a single update.
    std::set<Snowflake> moved(shifted.begin(), shifted.end());
    for (const auto& [rid, r] : g.roles)
        if (rid != id && r.position >= pos && rid != g.id) moved.insert(rid);
    for (Snowflake rid : moved)
        if (rid != id) emit_role(gateway_, g, g.roles.at(rid), "GUILD_ROLE_UPDATE");
    return g.roles.at(id);
}

// Writes a fresh record with a new join time, replacing one the user already has;
// Discord::add_member deals with existing members before it calls this.
Member& Effects::add_member(Guild& g, Snowflake user_id, std::vector<Snowflake> roles) {
    Member m;
    m.user_id = user_id;
    m.roles = std::move(roles);
    m.joined_at = world_.now();
    json data = world_.member_json(g, m);
    data["guild_id"] = id_str(g.id);
    // Sent before the member joins, so a joining bot hears of itself through GUILD_CREATE only.
    gateway_.to_guild(g, "GUILD_MEMBER_ADD", std::move(data));
    g.members[user_id] = std::move(m);
    // The snapshot is built after the member is stored, so that it reflects the bot's own
    // membership.
    const User* u = world_.find_user(user_id);
    if (u && u->bot) gateway_.to_users({user_id}, "GUILD_CREATE", world_.guild_create_json(g));
    return g.members.at(user_id);
}

// The member is erased before the dispatch, so a departing bot is no longer in the guild when the
// removal is announced and is told separately with GUILD_DELETE. For a human account the work ends
// there; the cleanup below concerns bots.
void Effects::remove_member(Guild& g, Snowflake user_id) {
    g.members.erase(user_id);
    gateway_.to_guild(g, "GUILD_MEMBER_REMOVE", {{"guild_id", id_str(g.id)}, {"user", world_.user_json(user_id)}});
    const User* u = world_.find_user(user_id);
    if (!u || !u->bot) return;
    gateway_.to_users({user_id}, "GUILD_DELETE", {{"id", id_str(g.id)}});
    // A departing bot takes its integration and managed role with it.
    bool integrations_changed = false;
    for (auto it = g.integrations.begin(); it != g.integrations.end();) {
        if (it->second.bot_id == user_id) {
            it = g.integrations.erase(it);
            integrations_changed = true;
        } else {
            ++it;
        }
    }
    for (auto it = g.roles.begin(); it != g.roles.end();) {
        if (it->second.managed && it->second.bot_id == user_id) {
            // Copied because the erase invalidates the iterator, while the id is still needed to
            // strip the role from the members and to fill the event.
            Snowflake rid = it->first;
            it = g.roles.erase(it);
            for (auto& [mid, m] : g.members) std::erase(m.roles, rid);
            gateway_.to_guild(g, "GUILD_ROLE_DELETE", {{"guild_id", id_str(g.id)}, {"role_id", id_str(rid)}});
        } else {
            ++it;
        }
    }
    // Runs once after the removals, and the roles it returns are announced with their new state.
    for (Snowflake rid : world_.normalize_role_positions(g))
        emit_role(gateway_, g, g.roles.at(rid), "GUILD_ROLE_UPDATE");
    if (integrations_changed) gateway_.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
}

// The integration and the managed role point at each other, so both ids are drawn before either
// record is stored. The bot id on both is what remove_member later matches to undo the
// installation.
Snowflake Effects::install_bot(Guild& g, Snowflake bot_id, std::uint64_t permissions, std::optional<Snowflake> by,
                               std::optional<int> role_position) {
    User& bot = world_.user(bot_id);
    Integration integ;
    integ.id = world_.next_id();
    integ.name = bot.username;
    integ.bot_id = bot_id;
    integ.user_id = by;
    Role role;
    role.id = world_.next_id();
    role.name = bot.username;
    role.permissions = permissions;
    role.managed = true;
    role.bot_id = bot_id;
    role.integration_id = integ.id;
    integ.role_id = role.id;
    integ.scopes_permissions = permissions;
    g.integrations[integ.id] = integ;
    // The role has to exist before the member who holds it, so that the bot's GUILD_CREATE already
    // contains the role its membership names.
    Snowflake rid = add_role(g, std::move(role), role_position).id;
    add_member(g, bot_id, {rid});
    gateway_.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
    return rid;
}

// An id of 0 asks for a fresh one. The create event is sent from the stored channel, after the
// defaults are merged and the guild lists it.
Channel& Effects::add_channel(Guild& g, Channel c) {
    c.guild_id = g.id;
    if (c.id == 0) c.id = world_.next_id();
    json defaults = default_extra(c.type);
    // Values the caller gave win: a text channel created with nsfw true keeps it and gains only
    // the other default fields.
    for (const auto& [k, v] : defaults.items())
        if (!c.extra.contains(k)) c.extra[k] = v;
    Snowflake id = c.id;
    world_.channels[id] = std::move(c);
    g.channels.push_back(id);
    emit_channel(gateway_, world_.channels.at(id), "CREATE");
    return world_.channels.at(id);
}

// The delete event goes first, while the channel and its place in the guild still exist. The id is
// copied because it is needed after the channel is gone.
void Effects::remove_channel(Guild& g, Channel& c) {
    Snowflake id = c.id;
    emit_channel(gateway_, c, "DELETE");
    // Threads go with their channel; a category's channels lose their parent.
    std::vector<Snowflake> threads;
    // Threads are only collected here, since erasing them now would change g.channels during the
    // loop over it.
    for (Snowflake cid : g.channels) {
        Channel* other = world_.find_channel(cid);
        if (!other || other->parent_id != id) continue;
        if (is_thread(other->type)) {
            threads.push_back(cid);
        } else {
            other->parent_id.reset();
            emit_channel(gateway_, *other, "UPDATE");
        }
    }
    for (Snowflake tid : threads) {
        emit_channel(gateway_, world_.channels.at(tid), "DELETE");
        world_.channels.erase(tid);
        std::erase(g.channels, tid);
    }
    bool had_webhooks = false;
    for (auto it = world_.webhooks.begin(); it != world_.webhooks.end();) {
        if (it->second.channel_id == id) {
            it = world_.webhooks.erase(it);
            had_webhooks = true;
        } else {
            ++it;
        }
    }
    for (auto it = world_.invites.begin(); it != world_.invites.end();)
        it = it->second.channel_id == id ? world_.invites.erase(it) : std::next(it);
    if (had_webhooks)
        gateway_.to_guild(g, "WEBHOOKS_UPDATE", {{"guild_id", id_str(g.id)}, {"channel_id", id_str(id)}});
    // Erased last; a reference to this channel held by the caller, c included, dangles from here
    // on.
    world_.channels.erase(id);
    std::erase(g.channels, id);
}

// Three versions of the message part ways here: the stored one has no added nonce, the returned
// one has it, and the event also carries the guild id and the author's member data.
json Effects::post_message(Channel& c, json message, const json& nonce) {
    Snowflake id = parse_id(message["id"], "id");
    c.messages[id] = message;
    c.last_message_id = id;
    if (!nonce.is_null()) message["nonce"] = nonce;
    json event = message;
    if (c.guild_id) {
        event["guild_id"] = id_str(*c.guild_id);
        Guild* g = world_.find_guild(*c.guild_id);
        // A webhook's author is not a guild member, so such messages skip the lookup. An author
        // who has left gets no member field either.
        if (g && !message.contains("webhook_id"))
            if (auto* m = world_.find_member(*g, parse_id(message["author"]["id"], "author")))
                event["member"] = world_.member_json(*g, *m, false);
    }
    gateway_.to_channel(c, "MESSAGE_CREATE", std::move(event));
    return message;
}

// Builds the payload, records the interaction with its token, and sends the payload to the
// application's account alone. The same payload is returned to the caller.
json Effects::create_interaction(Snowflake user, Channel& c, int type, json data, std::optional<Snowflake> message_id,
                                 Snowflake application_id) {
    InteractionRecord r;
    r.id = world_.next_id();
    r.token = "aW50ZXJhY3Rpb246" + new_token();
    r.application_id = application_id;
    r.type = type;
    r.user_id = user;
    r.guild_id = c.guild_id;
    r.channel_id = c.id;
    r.message_id = message_id;
    r.created_at = world_.monotonic();
    json payload;
    payload["id"] = id_str(r.id);
    payload["application_id"] = id_str(application_id);
    payload["type"] = type;
    payload["data"] = std::move(data);
    if (c.guild_id) payload["guild_id"] = id_str(*c.guild_id);
    payload["channel_id"] = id_str(c.id);
    payload["channel"] = world_.channel_json(c);
    Guild* g = c.guild_id ? world_.find_guild(*c.guild_id) : nullptr;
    // A guild member is described by member, with permissions computed for this channel; in a
    // direct message, or for someone outside the guild, the plain user object takes its place.
    if (g && world_.find_member(*g, user)) {
        json m = world_.member_json(*g, g->members.at(user));
        m["permissions"] = std::to_string(perm::in_channel(world_, *g, c, user));
        payload["member"] = m;
    } else {
        payload["user"] = world_.user_json(user);
    }
    payload["token"] = r.token;
    payload["version"] = 1;
    if (message_id) {
        // The channel's own messages are searched first, then the ephemeral ones, whose internal
        // recipient key is removed from the copy. If neither has the id, the payload has no
        // message.
        if (auto it = c.messages.find(*message_id); it != c.messages.end())
            payload["message"] = it->second;
        else if (auto e = world_.ephemeral_messages.find(*message_id); e != world_.ephemeral_messages.end()) {
            json m = e->second;
            m.erase("_recipient_id");
            payload["message"] = m;
        }
    }
    payload["app_permissions"] = g ? std::to_string(perm::in_channel(world_, *g, c, application_id)) : std::to_string(perm::all);
    payload["locale"] = "en-US";
    if (g) payload["guild_locale"] = "en-US";
    payload["entitlements"] = json::array();
    payload["context"] = g ? 0 : 1;
    // Recorded before the dispatch, so that a reply by the bot can find the interaction.
    world_.interactions[r.id] = r;
    gateway_.to_users({application_id}, "INTERACTION_CREATE", payload);
    return payload;
}

// Draws eight characters and repeats until no existing invite has the code.
std::string Effects::new_invite_code() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        std::string code;
        for (int i = 0; i < 8; ++i) code += alphabet[rng_() % 62];
        if (!world_.invites.count(code)) return code;
    }
}

// Draws 68 characters from rng_, whose fixed seed makes the same sequence of calls give the same
// tokens in every run.
std::string Effects::new_token() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    for (int i = 0; i < 68; ++i) token += alphabet[rng_() % 64];
    return token;
}

}  // namespace emulator
