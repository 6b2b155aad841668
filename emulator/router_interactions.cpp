// Button presses and modal submissions: INTERACTION_CREATE to the application's bot, the one
// callback it may answer with (within 3 seconds), and the answer's and follow-ups' messages
// reached through the interaction token (for 15 minutes).
#include "emulator/permissions.hpp"
#include "emulator/router.hpp"
#include "emulator/router_ctx.hpp"

namespace emulator {

namespace {

// Tested as a single bit of a message's flags, so other bits may be set beside it: 68 & 64 gives
// 64, while 4 & 64 gives 0.
constexpr int ephemeral_flag = 64;
constexpr double answer_window = 3.0;
// In seconds, 900 in all, counted like answer_window from the record's created_at, so answering
// does not restart it.
constexpr double token_lifetime = 15 * 60.0;

}  // namespace

// Scans the interactions one by one and compares the application as text. Both parts must match: a
// token used under another application's id gives null, which the callers here turn into 10015.
// The pointer leads into world_.interactions, so changes made through it last.
InteractionRecord* Router::interaction_by_token(const std::string& application, const std::string& token) {
    for (auto& [id, i] : world_.interactions)
        if (i.token == token && id_str(i.application_id) == application) return &i;
    return nullptr;
}

// Builds the record that later callback and token requests look up, and beside it the payload for
// the bot. The payload is returned as well as sent, so the caller sees the same id and token as
// the bot.
json Router::create_interaction(Snowflake user, Channel& c, int type, json data, std::optional<Snowflake> message_id,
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
    // Null outside a guild and also when the guild id finds nothing. The fields below that test g
    // then take their non-guild form, such as context 1 in place of 0.
    Guild* g = c.guild_id ? world_.find_guild(*c.guild_id) : nullptr;
    // A guild member is sent with the permissions computed for this channel; anyone else, even in
    // a guild's channel, is sent as a plain user.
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
        if (auto it = c.messages.find(*message_id); it != c.messages.end())
            payload["message"] = it->second;
        else if (auto e = world_.ephemeral_messages.find(*message_id); e != world_.ephemeral_messages.end()) {
            // Erased from a copy, because the stored message keeps _recipient_id while the bot's
            // payload leaves it out.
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
    // Stored before the event goes out, so that a bot answering at once finds the record.
    world_.interactions[r.id] = r;
    gateway_.to_users({application_id}, "INTERACTION_CREATE", payload);
    return payload;
}

// Makes the message for an immediate answer, a follow-up, or the edit that fills in a deferred
// answer. The application is its author, and interaction_metadata ties it to the user who started
// the interaction.
json Router::interaction_message(InteractionRecord& i, json body) {
    Channel& c = world_.channel(i.channel_id);
    json msg = message_json(c, i.application_id, std::move(body), std::nullopt, i.application_id);
    json meta = {{"id", id_str(i.id)}, {"type", i.type}, {"user", world_.user_json(i.user_id)}};
    msg["interaction_metadata"] = meta;
    msg["application_id"] = id_str(i.application_id);
    // An ephemeral message is kept apart from the channel's messages, with its recipient attached,
    // and skips post_message. The returned msg is the copy without _recipient_id.
    if (msg.value("flags", 0) & ephemeral_flag) {
        json stored = msg;
        stored["_recipient_id"] = id_str(i.user_id);
        world_.ephemeral_messages[parse_id(msg["id"], "id")] = stored;
        return msg;
    }
    return post_message(c, std::move(msg));
}

// Finds the message that ref names, either "@original" or an id, and tells where it lives: when
// the result is not null, *channel is set for a channel message and null for an ephemeral one.
// Callers use that to decide whether to send a gateway event. The result points at the stored
// message, so edits through it take effect in place.
json* Router::token_message(InteractionRecord& i, const std::string& ref, Channel** channel) {
    std::optional<Snowflake> id;
    if (ref == "@original")
        id = i.original_id;
    else
        id = parse_path_id(ref, 10008, "Message");
    *channel = world_.find_channel(i.channel_id);
    // There is no original yet, as after a deferred answer still to be filled in. *channel may
    // already be set here, so callers must test the result first.
    if (!id) return nullptr;
    if (*channel)
        if (auto it = (*channel)->messages.find(*id); it != (*channel)->messages.end()) return &it->second;
    *channel = nullptr;
    if (auto it = world_.ephemeral_messages.find(*id); it != world_.ephemeral_messages.end()) return &it->second;
    return nullptr;
}

// Carries out the answer first and records it last: response_type is set only after the switch, so
// a body rejected by an exception leaves the interaction open to another try within the window.
host::RestResponse Router::interaction_callback(Ctx& ctx) {
    Snowflake iid = parse_path_id(ctx.params[0], 10062, "interaction");
    auto it = world_.interactions.find(iid);
    if (it == world_.interactions.end() || it->second.token != ctx.params[1]) unknown(10062, "Unknown interaction");
    InteractionRecord& i = it->second;
    // Tested before the window, so a second answer gets 40060 even when it is also late. A first
    // answer at exactly 3.0 seconds still passes, because the next comparison is strict.
    if (i.response_type) throw ApiError(400, 40060, "Interaction has already been acknowledged.");
    if (world_.monotonic() - i.created_at > answer_window) unknown(10062, "Unknown interaction");
    const json& body = ctx.body();
    // The range alone does not settle it: a number within 1 to 12 that has no case, such as 8, is
    // turned away by the default branch.
    int type = static_cast<int>(int_field(body, "type", 1, 12));
    // Missing or non-object data becomes {}, so a type 5 without data defers an answer that is not
    // ephemeral.
    json data = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();
    json resource_message;
    switch (type) {
        case 1:
            break;
        case 4: {
            resource_message = interaction_message(i, data);
            i.original_id = parse_id(resource_message["id"], "id");
            i.original_ephemeral = resource_message.value("flags", 0) & ephemeral_flag;
            break;
        }
        case 5:
            // No message exists yet. The flag is kept so that edit_token_message can apply it when
            // it posts the answer.
            i.original_ephemeral = data.value("flags", 0) & ephemeral_flag;
            break;
        case 6:
            if (!i.message_id) invalid_form("type", "Interaction has no message to update.", "INTERACTION_TYPE_INVALID");
            break;
        case 7: {
            if (!i.message_id) invalid_form("type", "Interaction has no message to update.", "INTERACTION_TYPE_INVALID");
            Channel* c = nullptr;
            std::string ref = id_str(*i.message_id);
            // Looks up the message the interaction came from, not the answer. If that message is
            // ephemeral, c comes back null and no event is sent.
            json* msg = token_message(i, ref, &c);
            if (!msg) unknown(10008, "Unknown Message");
            apply_message_edit(*msg, data);
            resource_message = *msg;
            resource_message.erase("_recipient_id");
            if (c) {
                // The guild_id is added to a copy, which keeps it out of the stored message.
                json event = *msg;
                if (c->guild_id) event["guild_id"] = id_str(*c->guild_id);
                gateway_.to_channel(*c, "MESSAGE_UPDATE", std::move(event));
            }
            break;
        }
        case 9: {
            // Both calls serve only as checks; their results are dropped and data is kept whole in
            // i.modal.
            text_field(data, "custom_id", 1, 100, true);
            text_field(data, "title", 1, 45, true);
            if (!data.contains("components") || !data["components"].is_array() || data["components"].empty() ||
                data["components"].size() > 5)
                invalid_form("data.components", "Must be between 1 and 5 in length.", "BASE_TYPE_BAD_LENGTH");
            i.modal = data;
            break;
        }
        default:
            invalid_form("type", "Value must be one of {1, 4, 5, 6, 7, 9}.", "BASE_TYPE_CHOICES");
    }
    i.response_type = type;
    // The answer is already recorded by now; the query only chooses between an empty reply and one
    // that describes the result.
    if (ctx.query("with_response") != std::optional<std::string>("true")) return no_content();
    json interaction = {{"id", id_str(i.id)}, {"type", i.type}};
    if (i.original_id) interaction["response_message_id"] = id_str(*i.original_id);
    interaction["response_message_loading"] = type == 5;
    interaction["response_message_ephemeral"] = i.original_ephemeral;
    json resource = {{"type", type}};
    if (!resource_message.is_null()) {
        resource_message.erase("_recipient_id");
        resource["message"] = resource_message;
    }
    return ok({{"interaction", interaction}, {"resource", resource}});
}

// Expects i to be already resolved from the token. Until the callback has been answered there is
// nothing to follow up, and the token counts as an unknown webhook.
host::RestResponse Router::followup(Ctx& ctx, InteractionRecord& i) {
    if (!i.response_type) unknown(10015, "Unknown Webhook");
    if (world_.monotonic() - i.created_at > token_lifetime) throw ApiError(401, 50027, "Invalid Webhook Token");
    json msg = interaction_message(i, ctx.body());
    // After a deferred answer the first follow-up takes the place of the "thinking" message.
    if (i.response_type == 5 && !i.original_id) i.original_id = parse_id(msg["id"], "id");
    return ok(msg);
}

host::RestResponse Router::get_token_message(Ctx& ctx) {
    InteractionRecord* i = interaction_by_token(ctx.params[0], ctx.params[1]);
    if (!i) unknown(10015, "Unknown Webhook");
    Channel* c = nullptr;
    json* msg = token_message(*i, ctx.params[2], &c);
    if (!msg) unknown(10008, "Unknown Message");
    json out = *msg;
    out.erase("_recipient_id");
    return ok(out);
}

host::RestResponse Router::edit_token_message(Ctx& ctx) {
    InteractionRecord* i = interaction_by_token(ctx.params[0], ctx.params[1]);
    if (!i) unknown(10015, "Unknown Webhook");
    if (world_.monotonic() - i->created_at > token_lifetime) throw ApiError(401, 50027, "Invalid Webhook Token");
    Channel* c = nullptr;
    json* msg = token_message(*i, ctx.params[2], &c);
    if (!msg && ctx.params[2] == "@original" && i->response_type == 5) {
        // Editing a deferred answer posts it.
        json body = ctx.body();
        // The visibility was fixed when the answer was deferred, so the bit is added to whatever
        // flags the edit brings: 4 becomes 68.
        if (i->original_ephemeral) body["flags"] = body.value("flags", 0) | ephemeral_flag;
        json made = interaction_message(*i, body);
        // Remembered so that the next edit of @original changes this message instead of posting
        // another.
        i->original_id = parse_id(made["id"], "id");
        return ok(made);
    }
    if (!msg) unknown(10008, "Unknown Message");
    apply_message_edit(*msg, ctx.body());
    json out = *msg;
    out.erase("_recipient_id");
    if (c) {
        json event = out;
        if (c->guild_id) event["guild_id"] = id_str(*c->guild_id);
        gateway_.to_channel(*c, "MESSAGE_UPDATE", std::move(event));
    }
    return ok(out);
}

host::RestResponse Router::delete_token_message(Ctx& ctx) {
    InteractionRecord* i = interaction_by_token(ctx.params[0], ctx.params[1]);
    if (!i) unknown(10015, "Unknown Webhook");
    Channel* c = nullptr;
    json* msg = token_message(*i, ctx.params[2], &c);
    if (!msg) unknown(10008, "Unknown Message");
    // Read before the erase, because msg points into the map entry that the erase destroys.
    Snowflake id = parse_id((*msg)["id"], "id");
    if (c) {
        c->messages.erase(id);
        json event = {{"id", id_str(id)}, {"channel_id", id_str(c->id)}};
        if (c->guild_id) event["guild_id"] = id_str(*c->guild_id);
        gateway_.to_channel(*c, "MESSAGE_DELETE", std::move(event));
    } else {
        world_.ephemeral_messages.erase(id);
    }
    return no_content();
}

}  // namespace emulator
