// Message components on the emulated Discord: members press buttons and submit modals, the bot
// answers through the interaction callback and webhook routes, and every member's own view (the
// ephemeral replies, modals and "interaction failed" notices they got) is kept for tests.
//
// Interactions expire 15 minutes after they are made, as on Discord. The 3-second limit for
// the first answer is not enforced on the callback; only the client-side notice is modelled: a
// press or submission left unanswered for 3 seconds shows "This interaction failed" to its member.
#pragma once
#include "emulator/world.hpp"
#include "host/async.hpp"
#include "host/transport.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

class Discord;

// One thing a member saw because of an interaction.
struct Seen {
    enum class Kind { message, ephemeral, modal, failed };
    Kind kind;
    Snowflake interaction = 0;
    json payload;  // the message, the modal ({custom_id, title, components}) or {"error": text}
};

struct InteractionRecord {
    Snowflake id = 0;
    std::string token;
    int type = 0;  // 3 component, 5 modal submit
    Snowflake user = 0;
    std::optional<Snowflake> guild;
    Snowflake channel = 0;
    std::optional<Snowflake> message;  // the message the component (or the modal's opener) is on
    std::string custom_id;
    double created = 0;  // clock monotonic seconds
    std::optional<int> response;  // callback type, once answered
    std::optional<Snowflake> original;  // the message of the answer (types 4, 5 and 7)
    std::vector<Snowflake> followups;
    bool failed = false;  // unanswered for 3 seconds
};

class Interactions {
public:
    // Routes the interaction endpoints of `application` (the bot's id) through this object.
    Interactions(Discord& discord, Snowflake application, host::Executor executor);
    ~Interactions();
    Interactions(const Interactions&) = delete;
    Interactions& operator=(const Interactions&) = delete;

    // `user` presses the button (by custom id, else by label) on a channel message or on an
    // ephemeral message shown to them; the bot receives INTERACTION_CREATE. Throws
    // std::invalid_argument when no such enabled button is there (a client could not press it).
    Snowflake press(Snowflake user, Snowflake message, const std::string& button);
    // `user` submits the last modal shown to them, with values by input label or custom id. The
    // client's rules are checked first (required, min and max length): std::invalid_argument.
    Snowflake submit(Snowflake user, const std::map<std::string, std::string>& values);

    const InteractionRecord& record(Snowflake interaction) const;
    // Everything the member saw through interactions, in order.
    std::vector<Seen> seen_by(Snowflake user) const;
    // The ephemeral messages shown to the member, in order (as edited since).
    std::vector<json> ephemerals(Snowflake user) const;
    // The last modal shown to the member and not yet submitted; null when none.
    json open_modal(Snowflake user) const;
    // A channel message or an ephemeral one, as it is now; null when unknown.
    json message(Snowflake id) const;
    // Buttons of a message's components: {label, style, disabled, custom_id} in order.
    static std::vector<json> buttons(const json& message);

    // Handles the interaction routes; none for requests that are not for them.
    std::optional<host::RestResponse> handle(Snowflake account, const host::RestRequest& request);

private:
    struct Shared;
    struct Ephemeral {
        Snowflake user = 0;
        json message;
    };
    InteractionRecord& find(Snowflake id, const std::string& token, int unknown_code);
    InteractionRecord* by_token(const std::string& token);
    json* find_message(Snowflake id, Snowflake* channel_out = nullptr);
    json build_message(const InteractionRecord& rec, const json& body);
    Snowflake deliver(const InteractionRecord& rec, json message, bool ephemeral);
    void apply_edit(json& message, const json& body, std::optional<Snowflake> channel);
    Snowflake dispatch(InteractionRecord rec, json payload);
    void add_seen(Snowflake user, Seen seen);

    host::RestResponse callback(const InteractionRecord& rec, const json& body, bool with_response);
    host::RestResponse webhook(InteractionRecord& rec, const host::RestRequest& request,
                               const std::vector<std::string>& segs);

    Discord& discord_;
    Snowflake application_;
    host::Executor executor_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace emulator
