// Interactions: the fields of a press, submission or command as it arrives, and its answers (the one
// callback, follow-ups and the original response).
#include "host/models/interaction.hpp"

#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"
#include "host/ui.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

namespace {

// Reads an incoming interaction and sends its answers over REST. The first answer goes through
// callback(), which claims type_ so that a second one throws; follow-ups and work on the original
// response use webhook paths built from the application id and token. Views and modals are
// registered after Discord has accepted the request, since a view is filed under the id of the
// message that shows it. Each coroutine that uses the interaction after a request holds a
// shared_ptr to it first.
std::string webhook_path(const Interaction& i, const std::string& tail) {
    return fmt::format("/webhooks/{}/{}{}", i.application_id, i.token, tail);
}

// ref names the message within the webhook: "@original" for the answer itself, the decimal id for
// a follow-up.
MessagePtr token_message(const Interaction& i, const json& data, std::string ref) {
    auto m = i.state()->make_message(data);
    m->interaction_token = InteractionToken{i.application_id, i.token, std::move(ref)};
    return m;
}

// The message a callback made or updated, when Discord says (with_response=true).
const json* resource_message(const json& answer) {
    if (!answer.is_object()) return nullptr;
    const json* resource = field(answer, "resource");
    if (!resource) return nullptr;
    const json* message = field(*resource, "message");
    return message && message->is_object() ? message : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- InteractionResponse

Async<json> InteractionResponse::callback(InteractionResponseType type, json data) {
    if (type_) throw InteractionResponded();
    // The response object is a member of its interaction, so owning the interaction also keeps
    // this valid while the request runs.
    auto keep = interaction_->shared_from_this();
    // Claimed before the request, so a second answer started meanwhile is refused too.
    type_ = type;
    RestRequest r;
    r.method = "POST";
    r.path = fmt::format("/interactions/{}/{}/callback", interaction_->id, interaction_->token);
    r.query["with_response"] = "true";
    json body = json::object();
    body["type"] = static_cast<int>(type);
    // Null data leaves the key out of the body altogether, which is how defer() sends a bare
    // acknowledgement.
    if (!data.is_null()) body["data"] = std::move(data);
    r.body = body.dump();
    try {
        json answer = detail::json_answer(*interaction_->state(), co_await interaction_->state()->rest.request(std::move(r)));
        co_return answer;
    } catch (...) {
        // A failed request gives the claim back: is_done() is false again and another answer can
        // be tried.
        type_.reset();
        throw;
    }
}

Async<void> InteractionResponse::send_message(MessageSend message, bool ephemeral, std::shared_ptr<View> view) {
    // A view passed separately replaces the message's own, and must be set before to_json() builds
    // the body from the message.
    if (view) message.view = view;
    json data = message.to_json();
    // 64 is bit 6, Discord's ephemeral message flag.
    if (ephemeral) data["flags"] = 64;
    Interaction* i = interaction_;
    auto keep = i->shared_from_this();
    json answer = co_await callback(InteractionResponseType::channel_message, std::move(data));
    if (!message.view) co_return;
    if (const json* m = resource_message(answer)) {
        i->state()->views->attach(message.view, to_snowflake(m->at("id")));
        co_return;
    }
    // Without the callback's resource the message id comes from the original response.
    MessagePtr original = co_await i->original_response();
    i->state()->views->attach(message.view, original->id);
}

Async<void> InteractionResponse::edit_message(MessageEdit edit) {
    Interaction* i = interaction_;
    auto keep = i->shared_from_this();
    json answer = co_await callback(InteractionResponseType::update_message, edit.to_json());
    // An already known message is updated in place, so other holders of the pointer see the new
    // content; otherwise one is made from the answer.
    if (const json* m = resource_message(answer)) {
        if (i->message)
            i->message->update(*m);
        else
            i->message = i->state()->make_message(*m);
    }
    if (edit.view && i->message) i->state()->views->attach(*edit.view, i->message->id);
}

Async<void> InteractionResponse::send_modal(std::shared_ptr<Modal> modal) {
    if (!modal) throw std::invalid_argument("send_modal: no modal");
    Interaction* i = interaction_;
    auto keep = i->shared_from_this();
    // If the callback throws, the modal is never registered. Registration goes by the user's id,
    // so it is skipped when the payload named no user.
    co_await callback(InteractionResponseType::modal, modal->to_modal());
    if (i->user) i->state()->views->add_modal(modal, i->user->id);
}

Async<void> InteractionResponse::defer(bool thinking, bool ephemeral) {
    // A deferred update needs a message to update. A press (3) on a message gives type 6, but a
    // modal submission (5) without one, or a command (2), gives type 5. The ephemeral argument
    // matters just for type 5.
    bool on_message = (interaction_->type == 3 || interaction_->type == 5) && interaction_->message;
    if (on_message && !thinking) {
        co_await callback(InteractionResponseType::deferred_update_message, nullptr);
        co_return;
    }
    json data = nullptr;
    if (ephemeral) data = json{{"flags", 64}};
    co_await callback(InteractionResponseType::deferred_channel_message, std::move(data));
}

// ---------------------------------------------------------------- follow-ups

Async<MessagePtr> InteractionFollowup::send(MessageSend message, bool ephemeral, std::shared_ptr<View> view) {
    Interaction* i = interaction_;
    auto keep = i->shared_from_this();
    if (view) message.view = view;
    json body = message.to_json();
    if (ephemeral) body["flags"] = 64;
    RestRequest r;
    r.method = "POST";
    r.path = webhook_path(*i, "");
    // With wait=true Discord returns the created message, whose id is needed below for the token
    // reference and the view.
    r.query["wait"] = "true";
    r.body = body.dump();
    json answer = detail::json_answer(*i->state(), co_await i->state()->rest.request(std::move(r)));
    auto sent = token_message(*i, answer, std::to_string(to_snowflake(answer.at("id"))));
    if (message.view) i->state()->views->attach(message.view, sent->id);
    co_return sent;
}

// ---------------------------------------------------------------- Interaction

Interaction::Interaction(State* state, const json& d) : state_(state) {
    raw = d;
    id = to_snowflake(d.at("id"));
    type = int_as<int>(d, "type");
    application_id = opt_snowflake(d, "application_id").value_or(0);
    token = str_of(d, "token");
    guild_id = opt_snowflake(d, "guild_id");
    channel_id = opt_snowflake(d, "channel_id");
    // Some payloads may carry the channel as an object alone, so its id serves as the fallback.
    if (!channel_id)
        if (const json* c = field(d, "channel")) channel_id = opt_snowflake(*c, "id");
    GuildPtr g = guild_id ? state->get_guild(*guild_id) : nullptr;
    // In a guild the user sits inside the member object; in direct messages it is at the top
    // level. The guild pointer passed on is null when the guild is not cached.
    if (const json* m = field(d, "member")) {
        if (const json* u = field(*m, "user")) user = state->resolve_author(g, *u, m);
    } else if (const json* u = field(d, "user")) {
        user = state->store_user(*u);
    }
    if (const json* msg = field(d, "message")) message = state->make_message(*msg);
    // Without a data field this stays JSON null, hence the is_object() checks in custom_id() and
    // modal_values().
    if (const json* dat = field(d, "data")) data = *dat;
}

GuildPtr Interaction::guild() const { return guild_id ? state_->get_guild(*guild_id) : nullptr; }
ChannelPtr Interaction::channel() const { return channel_id ? state_->find_channel(*channel_id) : nullptr; }

// Null when user is empty or is an account of another kind than Member.
MemberPtr Interaction::member() const { return std::dynamic_pointer_cast<Member>(user); }

std::string Interaction::custom_id() const {
    if (!data.is_object()) return {};
    return str_of(data, "custom_id");
}

// Walks two levels: data.components holds rows, and each row's components holds the inputs. A row
// whose input has custom_id "name" and value "Ann" gives {"name": "Ann"}. Entries without a text
// value are skipped, and for a repeated custom_id the last value wins.
std::map<std::string, std::string> Interaction::modal_values() const {
    std::map<std::string, std::string> out;
    const json* rows = data.is_object() ? field(data, "components") : nullptr;
    if (!rows || !rows->is_array()) return out;
    for (const auto& row : *rows) {
        const json* list = row.is_object() ? field(row, "components") : nullptr;
        if (!list || !list->is_array()) continue;
        for (const auto& c : *list)
            if (c.is_object() && c.contains("custom_id") && c.contains("value") && c["value"].is_string())
                out[str_of(c, "custom_id")] = c["value"].get<std::string>();
    }
    return out;
}

Async<MessagePtr> Interaction::original_response() {
    auto keep = shared_from_this();
    json answer = detail::json_answer(*state_, co_await state_->rest.get(webhook_path(*this, "/messages/@original")));
    co_return token_message(*this, answer, "@original");
}

Async<MessagePtr> Interaction::edit_original_response(MessageEdit edit) {
    auto keep = shared_from_this();
    json answer = detail::json_answer(*state_, co_await state_->rest.patch(webhook_path(*this, "/messages/@original"), edit.to_json()));
    auto m = token_message(*this, answer, "@original");
    // An unset edit.view leaves the registration alone; a set one is passed on even if it holds
    // nullptr.
    if (edit.view) state_->views->attach(*edit.view, m->id);
    co_return m;
}

Async<void> Interaction::delete_original_response() {
    auto keep = shared_from_this();
    co_await state_->rest.del(webhook_path(*this, "/messages/@original"));
}

}  // namespace host
