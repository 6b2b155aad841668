// A component press, modal submit or command invocation as it arrives from the gateway, and the
// one answer (plus follow-ups) it takes through its token.
#pragma once
#include "host/models/base.hpp"
#include "host/models/message.hpp"
#include "host/models/user.hpp"

#include <map>
#include <stdexcept>

namespace host {

class View;
class Modal;

// A second answer to an interaction that has already been answered.
class InteractionResponded : public std::runtime_error {
public:
    InteractionResponded() : std::runtime_error("This interaction has already been responded to before") {}
};

// Discord's interaction callback types.
enum class InteractionResponseType : int {
    pong = 1,
    channel_message = 4,
    deferred_channel_message = 5,
    deferred_update_message = 6,
    update_message = 7,
    modal = 9,
};

// The one answer an interaction takes (POST /interactions/{id}/{token}/callback). Any second
// call raises InteractionResponded.
class InteractionResponse {
public:
    explicit InteractionResponse(Interaction& interaction) : interaction_(&interaction) {}

    bool is_done() const { return type_.has_value(); }
    std::optional<InteractionResponseType> type() const { return type_; }

    // A new message (type 4); `ephemeral` shows it to the presser only. A view is registered for
    // presses on that message.
    Async<void> send_message(MessageSend message, bool ephemeral = false, std::shared_ptr<View> view = nullptr);
    // Updates the message the component belongs to (type 7). edit.view: a view to show (and to
    // register), or nullptr to remove the components.
    Async<void> edit_message(MessageEdit edit);
    // Shows the dialog to the user (type 9) and registers it for the submission.
    Async<void> send_modal(std::shared_ptr<Modal> modal);
    // Acknowledges without a visible answer: a deferred update for presses and submissions on a
    // message (type 6), else (or with `thinking`) a deferred message (type 5).
    Async<void> defer(bool thinking = false, bool ephemeral = false);

private:
    Async<json> callback(InteractionResponseType type, json data);
    Interaction* interaction_;
    std::optional<InteractionResponseType> type_;
};

// Messages after the answer (POST /webhooks/{application_id}/{token}), for 15 minutes.
class InteractionFollowup {
public:
    explicit InteractionFollowup(Interaction& interaction) : interaction_(&interaction) {}
    Async<MessagePtr> send(MessageSend message, bool ephemeral = false, std::shared_ptr<View> view = nullptr);

private:
    Interaction* interaction_;
};

class Interaction : public Object {
public:
    Interaction(State* state, const json& data);

    int type = 0;  // 2 application command, 3 message component, 5 modal submit
    Snowflake application_id = 0;
    std::string token;
    std::optional<Snowflake> guild_id;
    std::optional<Snowflake> channel_id;
    AccountPtr user;    // a Member inside a guild
    MessagePtr message;  // the message a component belongs to
    json data;          // custom_id, component values, modal fields
    json raw;

    GuildPtr guild() const;
    ChannelPtr channel() const;
    State* state() const { return state_; }

    // The user as a guild member; none outside guilds.
    MemberPtr member() const;
    // data.custom_id ("" when absent).
    std::string custom_id() const;
    // The submitted text inputs of a modal submission, by custom id.
    std::map<std::string, std::string> modal_values() const;

    InteractionResponse& response() { return response_; }
    InteractionFollowup& followup() { return followup_; }
    // The message of the answer (GET /webhooks/{application_id}/{token}/messages/@original).
    Async<MessagePtr> original_response();
    Async<MessagePtr> edit_original_response(MessageEdit edit);
    Async<void> delete_original_response();

private:
    State* state_;
    InteractionResponse response_{*this};
    InteractionFollowup followup_{*this};
};

}  // namespace host
