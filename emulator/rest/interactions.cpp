// Button presses and modal submissions: INTERACTION_CREATE to the application's bot, the one
// callback it may answer with (within 3 seconds), and the answer's and follow-ups' messages
// reached through the interaction token (for 15 minutes).
#include "emulator/permissions.hpp"
#include "emulator/rest/audit.hpp"
#include "emulator/rest/checks.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"
#include "emulator/rest/handlers.hpp"
#include "emulator/rest/interactions.hpp"
#include "emulator/rest/message_build.hpp"

namespace emulator::rest {

namespace {

// Tested as a bit, so other flags may be set beside it: 68 (64 + 4) still counts as ephemeral.
constexpr int ephemeral_flag = 64;
// Both limits are in seconds and are compared with differences of the world's monotonic clock.
constexpr double answer_window = 3.0;
constexpr double token_lifetime = 15 * 60.0;

// Builds a message written by the application and ties it to the interaction. An ephemeral one is
// kept in the world's separate map and never enters the channel's messages here; any other is
// posted through the effects, whose returned form is the one handed back.
json interaction_message(Ctx& ctx, InteractionRecord& i, json body) {
    Channel& c = ctx.world.channel(i.channel_id);
    json msg = message_json(ctx, c, i.application_id, std::move(body), std::nullopt, i.application_id, true);
    json meta = {{"id", id_str(i.id)}, {"type", i.type}, {"user", ctx.world.user_json(i.user_id)}};
    msg["interaction_metadata"] = meta;
    msg["application_id"] = id_str(i.application_id);
    if (msg.value("flags", 0) & ephemeral_flag) {
        json stored = msg;
        // Only the stored copy carries this internal key, so code that answers from the map has to
        // erase it first.
        stored["_recipient_id"] = id_str(i.user_id);
        ctx.world.ephemeral_messages[parse_id(msg["id"], "id")] = stored;
        return msg;
    }
    return ctx.effects.post_message(c, std::move(msg));
}

// Finds the message a token route names, where "@original" means the interaction's recorded
// answer. When a message is returned, *channel tells where it lives: set for a channel message,
// null for an ephemeral one, and callers announce changes only in the first case. The result
// points into the map, so it dies with the entry. Null also comes back for "@original" while no
// answer message is recorded.
json* token_message(Ctx& ctx, InteractionRecord& i, const std::string& ref, Channel** channel) {
    std::optional<Snowflake> id;
    if (ref == "@original")
        id = i.original_id;
    else
        id = parse_path_id(ref, 10008, "Message");
    *channel = ctx.world.find_channel(i.channel_id);
    if (!id) return nullptr;
    if (*channel)
        if (auto it = (*channel)->messages.find(*id); it != (*channel)->messages.end()) return &it->second;
    *channel = nullptr;
    if (auto it = ctx.world.ephemeral_messages.find(*id); it != ctx.world.ephemeral_messages.end()) return &it->second;
    return nullptr;
}

}  // namespace

// Token and application must both match, so a valid token under another application's id finds
// nothing. The result points at the live record, and changes made through it persist.
InteractionRecord* interaction_by_token(Ctx& ctx, const std::string& application, const std::string& token) {
    for (auto& [id, i] : ctx.world.interactions)
        if (i.token == token && id_str(i.application_id) == application) return &i;
    return nullptr;
}

Answer followup(Ctx& ctx, InteractionRecord& i) {
    // An interaction that has not been answered yet takes no follow-ups.
    if (!i.response_type) unknown(10015, "Unknown Webhook");
    if (ctx.world.monotonic() - i.created_at > token_lifetime) throw ApiError(401, 50027, "Invalid Webhook Token");
    json msg = interaction_message(ctx, i, ctx.body());
    // After a deferred answer the first follow-up takes the place of the "thinking" message.
    if (i.response_type == 5 && !i.original_id) i.original_id = parse_id(msg["id"], "id");
    return ok(std::move(msg));
}

Answer interaction_callback(Ctx& ctx) {
    Snowflake iid = parse_path_id(ctx.params[0], 10062, "interaction");
    auto it = ctx.world.interactions.find(iid);
    // A wrong token gets the same answer as an unknown id.
    if (it == ctx.world.interactions.end() || it->second.token != ctx.params[1]) unknown(10062, "Unknown interaction");
    InteractionRecord& i = it->second;
    // Tested before the time limit, so a second answer sent after 10 seconds is told 40060 and not
    // 10062.
    if (i.response_type) throw ApiError(400, 40060, "Interaction has already been acknowledged.");
    if (ctx.world.monotonic() - i.created_at > answer_window) unknown(10062, "Unknown interaction");
    const bool with_response = ctx.query_bool("with_response").value_or(false);
    const json& body = ctx.body();
    // The reader lets 1 to 12 through; the switch then refuses those without a case, such as 2 or
    // 8, by its default branch.
    int type = static_cast<int>(int_field(body, "type", 1, 12));
    // Missing or non-object data becomes an empty object, so the cases can look up keys without
    // testing it again.
    json data = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();
    json resource_message;
    switch (type) {
        case 1:
            break;
        case 4: {
            resource_message = interaction_message(ctx, i, data);
            // From here on "@original" resolves to this message.
            i.original_id = parse_id(resource_message["id"], "id");
            i.original_ephemeral = resource_message.value("flags", 0) & ephemeral_flag;
            break;
        }
        case 5:
            // A deferral creates no message. It only records whether the later one is to be
            // ephemeral, which edit_token_message applies when it posts it.
            i.original_ephemeral = data.value("flags", 0) & ephemeral_flag;
            break;
        case 6:
            if (!i.message_id) invalid_form("type", "Interaction has no message to update.", "INTERACTION_TYPE_INVALID");
            break;
        case 7: {
            if (!i.message_id) invalid_form("type", "Interaction has no message to update.", "INTERACTION_TYPE_INVALID");
            Channel* c = nullptr;
            std::string ref = id_str(*i.message_id);
            json* msg = token_message(ctx, i, ref, &c);
            if (!msg) unknown(10008, "Unknown Message");
            // Edits the stored message in place. Only a channel message is announced; an ephemeral
            // one changes silently.
            apply_message_edit(ctx, *msg, data);
            resource_message = *msg;
            resource_message.erase("_recipient_id");
            if (c) {
                json event = *msg;
                if (c->guild_id) event["guild_id"] = id_str(*c->guild_id);
                ctx.gateway.to_channel(*c, "MESSAGE_UPDATE", std::move(event));
            }
            break;
        }
        case 9: {
            // A dialog cannot answer the submission of another one.
            if (i.type == 5)
                invalid_form("type", "A modal submit interaction cannot be answered with a modal.", "INTERACTION_TYPE_INVALID");
            text_field(data, "custom_id", 1, 100, true);
            text_field(data, "title", 1, 45, true);
            if (!data.contains("components") || !data["components"].is_array() || data["components"].empty() ||
                data["components"].size() > 5)
                invalid_form("data.components", "Must be between 1 and 5 in length.", "BASE_TYPE_BAD_LENGTH");
            // The dialog is kept whole on the interaction, after its id, title and component count
            // have passed.
            i.modal = data;
            break;
        }
        default:
            invalid_form("type", "Value must be one of {1, 4, 5, 6, 7, 9}.", "BASE_TYPE_CHOICES");
    }
    // Set only once the chosen case has succeeded, so a refused callback leaves the interaction
    // open for another try within the window.
    i.response_type = type;
    if (!with_response) return no_content();
    json interaction = {{"id", id_str(i.id)}, {"type", i.type}};
    if (i.original_id) interaction["response_message_id"] = id_str(*i.original_id);
    interaction["response_message_loading"] = type == 5;
    interaction["response_message_ephemeral"] = i.original_ephemeral;
    json resource = {{"type", type}};
    // Still null for the types that produce no message, and then the resource holds the type
    // alone.
    if (!resource_message.is_null()) {
        resource_message.erase("_recipient_id");
        resource["message"] = resource_message;
    }
    return ok({{"interaction", interaction}, {"resource", resource}});
}

Answer get_token_message(Ctx& ctx) {
    InteractionRecord* i = interaction_by_token(ctx, ctx.params[0], ctx.params[1]);
    if (!i) unknown(10015, "Unknown Webhook");
    Channel* c = nullptr;
    json* msg = token_message(ctx, *i, ctx.params[2], &c);
    if (!msg) unknown(10008, "Unknown Message");
    // Copied so that erasing the internal key leaves the stored message intact.
    json out = *msg;
    out.erase("_recipient_id");
    return ok(std::move(out));
}

Answer edit_token_message(Ctx& ctx) {
    InteractionRecord* i = interaction_by_token(ctx, ctx.params[0], ctx.params[1]);
    if (!i) unknown(10015, "Unknown Webhook");
    if (ctx.world.monotonic() - i->created_at > token_lifetime) throw ApiError(401, 50027, "Invalid Webhook Token");
    Channel* c = nullptr;
    json* msg = token_message(ctx, *i, ctx.params[2], &c);
    if (!msg && ctx.params[2] == "@original" && i->response_type == 5) {
        // Editing a deferred answer posts it.
        json body = ctx.body();
        // The deferral already settled visibility, so its flag is added to whatever the edit
        // sends: flags 4 become 68.
        if (i->original_ephemeral) body["flags"] = body.value("flags", 0) | ephemeral_flag;
        json made = interaction_message(ctx, *i, body);
        i->original_id = parse_id(made["id"], "id");
        return ok(std::move(made));
    }
    if (!msg) unknown(10008, "Unknown Message");
    apply_message_edit(ctx, *msg, ctx.body());
    json out = *msg;
    out.erase("_recipient_id");
    if (c) {
        // guild_id goes into the event only; the answer stays without it.
        json event = out;
        if (c->guild_id) event["guild_id"] = id_str(*c->guild_id);
        ctx.gateway.to_channel(*c, "MESSAGE_UPDATE", std::move(event));
    }
    return ok(std::move(out));
}

Answer delete_token_message(Ctx& ctx) {
    InteractionRecord* i = interaction_by_token(ctx, ctx.params[0], ctx.params[1]);
    if (!i) unknown(10015, "Unknown Webhook");
    Channel* c = nullptr;
    json* msg = token_message(ctx, *i, ctx.params[2], &c);
    if (!msg) unknown(10008, "Unknown Message");
    // Read before the erase, which leaves msg dangling.
    Snowflake id = parse_id((*msg)["id"], "id");
    if (c) {
        c->messages.erase(id);
        json event = {{"id", id_str(id)}, {"channel_id", id_str(c->id)}};
        if (c->guild_id) event["guild_id"] = id_str(*c->guild_id);
        ctx.gateway.to_channel(*c, "MESSAGE_DELETE", std::move(event));
    } else {
        ctx.world.ephemeral_messages.erase(id);
    }
    return no_content();
}

}  // namespace emulator::rest
