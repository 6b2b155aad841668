/*
 * Lets one user act on the emulated Discord. The wrappers for guilds, channels, members and
 * messages build a REST method, path and JSON body and pass them through call, which executes them
 * as user_ and hands error statuses to host::HTTPException::raise. request and send skip that last
 * step and return the answer as it is, for callers that want to look at a refusal. Button presses
 * and dialog submissions take another path: they read the shared world directly, check what a
 * client would check, throw std::invalid_argument if that fails, and then create an interaction.
 */
#include "emulator/actor.hpp"

#include "emulator/discord.hpp"
#include "host/base64.hpp"
#include "host/errors.hpp"

#include <stdexcept>

namespace emulator {

// Returns error answers like any other, without raising, so the caller has to look at the status.
Answer Actor::request(std::string method, std::string path, std::optional<json> body, Reason reason,
                                  std::map<std::string, std::string> query) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.reason = std::move(reason);
    r.query = std::move(query);
    return answer_of(discord_->execute(user_, std::move(r), false));
}

// For requests that the argument list of request cannot express, such as the multipart form
// create_sticker sends.
Answer Actor::send(Request request) { return answer_of(discord_->execute(user_, std::move(request), false)); }

json Actor::call(std::string method, std::string path, std::optional<json> body, Reason reason,
                 std::map<std::string, std::string> query) {
    return body_or_raise(request(std::move(method), std::move(path), std::move(body), std::move(reason), std::move(query)));
}

// Statuses below 400 give back the body. From 400 on, the error details are picked out of it: a
// 429 with only {"retry_after": 1.5} yields retry 1.5, code 0 and an empty message.
json Actor::body_or_raise(const Answer& r) {
    if (r.status >= 400) {
        std::optional<double> retry;
        if (r.body.is_object() && r.body.contains("retry_after") && r.body["retry_after"].is_number())
            retry = r.body["retry_after"].get<double>();
        // The body may be null or plain text, and value() throws on anything but an object, hence
        // the test before each lookup.
        int code = r.body.is_object() ? r.body.value("code", 0) : 0;
        std::string message = r.body.is_object() ? r.body.value("message", std::string()) : std::string();
        host::HTTPException::raise(r.status, code, message, retry);
    }
    return r.body;
}

namespace {
// Ids travel as decimal strings in bodies as well as paths, as Discord does it, because many JSON
// readers lose precision on integers above 2^53.
std::string p(Snowflake id) { return std::to_string(id); }
}  // namespace

json Actor::edit_guild(Snowflake guild, json fields, Reason reason) {
    return call("PATCH", "/guilds/" + p(guild), std::move(fields), std::move(reason));
}

json Actor::rename_guild(Snowflake guild, std::string name, Reason reason) {
    return edit_guild(guild, {{"name", std::move(name)}}, std::move(reason));
}

// Without bytes the icon is sent as an explicit null, which asks for its removal; leaving the
// field out would ask for no change. The animated flag only picks the media type, and the bytes
// are not checked against it here.
json Actor::set_guild_icon(Snowflake guild, std::optional<std::string> bytes, bool animated, Reason reason) {
    json icon = bytes ? json(data_uri(*bytes, animated ? "image/gif" : "image/png")) : json(nullptr);
    return edit_guild(guild, {{"icon", icon}}, std::move(reason));
}

// The bot's id is sent as the client_id, so it has to be the id of its application too. The
// permissions go as a decimal string, like the other permission sets here.
void Actor::add_bot(Snowflake guild, Snowflake bot, std::uint64_t permissions) {
    call("POST", "/oauth2/authorize", json{{"guild_id", p(guild)}, {"permissions", std::to_string(permissions)}, {"authorize", true}},
         std::nullopt, {{"client_id", p(bot)}, {"scope", "bot applications.commands"}});
}

json Actor::audit_log(Snowflake guild, std::map<std::string, std::string> query) {
    return call("GET", "/guilds/" + p(guild) + "/audit-logs", std::nullopt, std::nullopt, std::move(query));
}

// Name and type are written after the extra fields and win over them: fields {"name": "a",
// "topic": "t"} with name "b" sends "b" and keeps the topic. Fields that are not an object are
// replaced by an empty one.
json Actor::create_channel(Snowflake guild, std::string name, int type, json fields, Reason reason) {
    json body = fields.is_object() ? std::move(fields) : json::object();
    body["name"] = std::move(name);
    body["type"] = type;
    return call("POST", "/guilds/" + p(guild) + "/channels", std::move(body), std::move(reason));
}

json Actor::edit_channel(Snowflake channel, json fields, Reason reason) {
    return call("PATCH", "/channels/" + p(channel), std::move(fields), std::move(reason));
}

json Actor::delete_channel(Snowflake channel, Reason reason) {
    return call("DELETE", "/channels/" + p(channel), std::nullopt, std::move(reason));
}

// The PUT states the target's whole overwrite, so pass the bits to keep along with the new ones. A
// bit in neither set is neither allowed nor denied by it.
void Actor::set_permissions(Snowflake channel, Snowflake target, int type, std::uint64_t allow, std::uint64_t deny,
                            Reason reason) {
    call("PUT", "/channels/" + p(channel) + "/permissions/" + p(target),
         json{{"allow", std::to_string(allow)}, {"deny", std::to_string(deny)}, {"type", type}}, std::move(reason));
}

void Actor::delete_permissions(Snowflake channel, Snowflake target, Reason reason) {
    call("DELETE", "/channels/" + p(channel) + "/permissions/" + p(target), std::nullopt, std::move(reason));
}

json Actor::create_thread(Snowflake channel, std::string name, int type, Reason reason) {
    return call("POST", "/channels/" + p(channel) + "/threads", json{{"name", std::move(name)}, {"type", type}},
                std::move(reason));
}

json Actor::create_role(Snowflake guild, std::string name, std::uint64_t permissions, Reason reason) {
    return call("POST", "/guilds/" + p(guild) + "/roles",
                json{{"name", std::move(name)}, {"permissions", std::to_string(permissions)}}, std::move(reason));
}

json Actor::edit_role(Snowflake guild, Snowflake role, json fields, Reason reason) {
    return call("PATCH", "/guilds/" + p(guild) + "/roles/" + p(role), std::move(fields), std::move(reason));
}

void Actor::delete_role(Snowflake guild, Snowflake role, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/roles/" + p(role), std::nullopt, std::move(reason));
}

void Actor::ban(Snowflake guild, Snowflake user, Reason reason, int delete_message_seconds) {
    call("PUT", "/guilds/" + p(guild) + "/bans/" + p(user), json{{"delete_message_seconds", delete_message_seconds}},
         std::move(reason));
}

void Actor::unban(Snowflake guild, Snowflake user, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/bans/" + p(user), std::nullopt, std::move(reason));
}

void Actor::kick(Snowflake guild, Snowflake user, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/members/" + p(user), std::nullopt, std::move(reason));
}

json Actor::edit_member(Snowflake guild, Snowflake user, json fields, Reason reason) {
    return call("PATCH", "/guilds/" + p(guild) + "/members/" + p(user), std::move(fields), std::move(reason));
}

// No nickname is sent as null, which clears it; an empty string is passed on as an empty string.
json Actor::set_nick(Snowflake guild, Snowflake user, std::optional<std::string> nick, Reason reason) {
    return edit_member(guild, user, {{"nick", nick ? json(*nick) : json(nullptr)}}, std::move(reason));
}

// The end is counted on the emulated world's clock, not the system's: at now 1000, 60 seconds
// gives the time for 1060. Zero or a negative number sends null, which lifts a running timeout.
json Actor::timeout(Snowflake guild, Snowflake user, double seconds, Reason reason) {
    json until = seconds > 0 ? json(discord_->world_.iso_time(discord_->world_.now() + seconds)) : json(nullptr);
    return edit_member(guild, user, {{"communication_disabled_until", until}}, std::move(reason));
}

// Names a single role in the path, so the caller need not know the member's other roles, as a role
// list sent through edit_member would require.
void Actor::add_role(Snowflake guild, Snowflake user, Snowflake role, Reason reason) {
    call("PUT", "/guilds/" + p(guild) + "/members/" + p(user) + "/roles/" + p(role), std::nullopt, std::move(reason));
}

void Actor::remove_role(Snowflake guild, Snowflake user, Snowflake role, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/members/" + p(user) + "/roles/" + p(role), std::nullopt, std::move(reason));
}

json Actor::create_webhook(Snowflake channel, std::string name, Reason reason) {
    return call("POST", "/channels/" + p(channel) + "/webhooks", json{{"name", std::move(name)}}, std::move(reason));
}

void Actor::delete_webhook(Snowflake webhook, Reason reason) {
    call("DELETE", "/webhooks/" + p(webhook), std::nullopt, std::move(reason));
}

// The token that authorizes the call is looked up in the world, so the caller needs only the id.
// With wait=true Discord answers with the created message instead of an empty body.
json Actor::execute_webhook(Snowflake webhook, std::string content, std::optional<std::string> username) {
    const Webhook& w = discord_->world_.webhook(webhook);
    json body = {{"content", std::move(content)}};
    if (username) body["username"] = *username;
    return call("POST", "/webhooks/" + p(webhook) + "/" + w.token, std::move(body), std::nullopt, {{"wait", "true"}});
}

json Actor::create_invite(Snowflake channel, int max_age, int max_uses, Reason reason) {
    return call("POST", "/channels/" + p(channel) + "/invites", json{{"max_age", max_age}, {"max_uses", max_uses}},
                std::move(reason));
}

// The code goes into the path unescaped, so pass the bare code and not a whole invite link.
void Actor::delete_invite(const std::string& code, Reason reason) {
    call("DELETE", "/invites/" + code, std::nullopt, std::move(reason));
}

json Actor::send_message(Snowflake channel, std::string content) {
    return send_message(channel, json{{"content", std::move(content)}});
}

json Actor::send_message(Snowflake channel, json body) {
    return call("POST", "/channels/" + p(channel) + "/messages", std::move(body));
}

// Sending allowed_mentions replaces the defaults altogether. All three kinds are therefore listed
// again, so that mentions in the content still work and only the ping to the replied-to author is
// dropped.
json Actor::reply(Snowflake channel, Snowflake message, std::string content, bool ping) {
    json body = {{"content", std::move(content)}, {"message_reference", {{"message_id", p(message)}}}};
    if (!ping) body["allowed_mentions"] = {{"parse", json::array({"users", "roles", "everyone"})}, {"replied_user", false}};
    return send_message(channel, std::move(body));
}

void Actor::delete_message(Snowflake channel, Snowflake message, Reason reason) {
    call("DELETE", "/channels/" + p(channel) + "/messages/" + p(message), std::nullopt, std::move(reason));
}

json Actor::open_dm(Snowflake user) {
    return call("POST", "/users/@me/channels", json{{"recipient_id", p(user)}});
}

// Takes two requests: the first yields the DM channel, whose id the second sends to. If the first
// is refused, nothing is sent.
json Actor::send_dm(Snowflake user, std::string content) {
    json dm = open_dm(user);
    return send_message(parse_id(dm["id"], "id"), std::move(content));
}

namespace {
// Depth-first search of a component tree for an interactive button matching `key`.
const json* find_button(const json& components, const std::string& key) {
    if (!components.is_array()) return nullptr;
    for (const auto& c : components) {
        // Link buttons carry no custom_id and cannot cause an interaction, so they are passed
        // over.
        if (c.value("type", 0) == 2 && c.contains("custom_id") &&
            (c.value("label", std::string()) == key || c.value("custom_id", std::string()) == key))
            return &c;
        // Rows and other containers are searched in order and the first match wins. When two
        // buttons share a label, pass the custom id to reach the second.
        if (c.contains("components"))
            if (const json* found = find_button(c["components"], key)) return found;
    }
    return nullptr;
}
}  // namespace

// Finds the message, then the button by label or custom id, and hands the application an
// interaction from this user. A press that a client could not make throws before anything is
// created.
json Actor::press(Snowflake channel, Snowflake message, const std::string& button) {
    World& w = discord_->world_;
    Channel& c = w.channel(channel);
    const json* msg = nullptr;
    if (auto it = c.messages.find(message); it != c.messages.end()) msg = &it->second;
    // Ephemeral messages are kept apart from the channel's and match only for their recipient, so
    // another user pressing one gets the same error as for an unknown message.
    if (auto e = w.ephemeral_messages.find(message);
        !msg && e != w.ephemeral_messages.end() && e->second.value("_recipient_id", std::string()) == p(user_))
        msg = &e->second;
    if (!msg) throw std::invalid_argument("press: no such message for this user");
    // Being a named constant, it lets the conditional below yield a reference in both cases
    // instead of copying the components.
    static const json no_components = json::array();
    const json& components = msg->contains("components") ? (*msg)["components"] : no_components;
    const json* b = find_button(components, button);
    if (!b) throw std::invalid_argument("press: no button \"" + button + "\" on the message");
    if (b->value("disabled", false)) throw std::invalid_argument("press: the button is disabled");
    // Falls back on the author when the message names no application, which relies on a bot's user
    // id being its application's id.
    Snowflake app = msg->contains("application_id") ? parse_id((*msg)["application_id"], "application_id")
                                                    : parse_id((*msg)["author"]["id"], "author");
    json data = {{"custom_id", (*b)["custom_id"]}, {"component_type", 2}};
    return discord_->effects_.create_interaction(user_, c, 3, std::move(data), message, app);
}

// Takes the id of the interaction that was answered with the dialog, and the typed values keyed by
// the inputs' custom ids. Keys that match no input are ignored.
json Actor::submit_modal(Snowflake interaction, const std::map<std::string, std::string>& values) {
    World& w = discord_->world_;
    auto it = w.interactions.find(interaction);
    if (it == w.interactions.end() || it->second.modal.is_null())
        throw std::invalid_argument("submit_modal: no dialog was shown for that interaction");
    // A copy, so that changes to the interactions map while the new one is created cannot
    // invalidate the ids passed along.
    const InteractionRecord shown = it->second;
    if (shown.user_id != user_) throw std::invalid_argument("submit_modal: the dialog was shown to another user");
    json rows = json::array();
    for (const auto& row : shown.modal["components"]) {
        json inputs = json::array();
        for (const auto& input : row.value("components", json::array())) {
            if (input.value("type", 0) != 4) continue;
            std::string id = input.value("custom_id", std::string());
            auto v = values.find(id);
            // An input the caller left out counts as left empty: it fails if required and is
            // otherwise submitted as an empty string.
            std::string value = v == values.end() ? "" : v->second;
            // Lengths are compared in code points, not bytes: "héllo" takes six bytes in UTF-8 but
            // counts as five, so it fits a max_length of 5.
            auto n = static_cast<long long>(code_points(value));
            bool required = input.value("required", true);
            if (required && value.empty()) throw std::invalid_argument("submit_modal: " + id + " is required");
            // An optional input may stay empty despite a minimum. With min_length 3, "" passes,
            // "ab" throws and "abc" passes.
            if (!value.empty() && input.contains("min_length") && n < input["min_length"].get<long long>())
                throw std::invalid_argument("submit_modal: " + id + " is too short");
            if (input.contains("max_length") && n > input["max_length"].get<long long>())
                throw std::invalid_argument("submit_modal: " + id + " is too long");
            inputs.push_back({{"type", 4}, {"custom_id", id}, {"value", value}});
        }
        // Keeps the nesting of the dialog, with one submitted row for each row shown, even if no
        // text input was found in it.
        rows.push_back({{"type", 1}, {"components", inputs}});
    }
    json data = {{"custom_id", shown.modal["custom_id"]}, {"components", rows}};
    return discord_->effects_.create_interaction(user_, w.channel(shown.channel_id), 5, std::move(data),
                                                 shown.message_id, shown.application_id);
}

// The image travels inside the JSON body as a data URI, unlike a sticker's, which is uploaded as a
// file.
json Actor::create_emoji(Snowflake guild, std::string name, std::string image_bytes, bool animated, Reason reason) {
    return call("POST", "/guilds/" + p(guild) + "/emojis",
                json{{"name", std::move(name)}, {"image", data_uri(image_bytes, animated ? "image/gif" : "image/png")}},
                std::move(reason));
}

void Actor::delete_emoji(Snowflake guild, Snowflake emoji, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/emojis/" + p(emoji), std::nullopt, std::move(reason));
}

// Builds the request by hand because call carries only JSON. Passing the answer through
// body_or_raise gives it the same error handling as the other wrappers.
json Actor::create_sticker(Snowflake guild, std::string name, std::string png_bytes, Reason reason) {
    Request r;
    r.method = "POST";
    r.path = "/guilds/" + p(guild) + "/stickers";
    host::MultipartForm form;
    form.fields = {{"name", std::move(name)}, {"description", ""}, {"tags", "star"}};
    form.files.push_back(host::FormFile{"file", "sticker.png", "image/png", std::move(png_bytes)});
    r.form = std::move(form);
    r.reason = std::move(reason);
    return body_or_raise(send(std::move(r)));
}

void Actor::delete_sticker(Snowflake guild, Snowflake sticker, Reason reason) {
    call("DELETE", "/guilds/" + p(guild) + "/stickers/" + p(sticker), std::nullopt, std::move(reason));
}

}  // namespace emulator
