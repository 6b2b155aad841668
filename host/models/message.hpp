#pragma once
#include "host/embed.hpp"
#include "host/models/base.hpp"

#include <optional>
#include <string>
#include <vector>

namespace host {

class View;

struct Attachment {
    Snowflake id = 0;
    std::string filename;
    std::string url;
    std::string proxy_url;
    std::size_t size = 0;
    std::optional<std::string> content_type;
};

struct MessageReference {
    std::optional<Snowflake> message_id;
    std::optional<Snowflake> channel_id;
    std::optional<Snowflake> guild_id;
};

struct MessageEdit {
    std::optional<std::optional<std::string>> content;
    std::optional<std::vector<Embed>> embeds;
    std::optional<json> components;
    // A view to show and register for presses (its components replace `components`), or
    // nullptr to remove the components; unset leaves them.
    std::optional<std::shared_ptr<View>> view;

    // The PATCH body, for a channel message and an interaction's answer alike; its text and
    // embeds within Discord's limits, as a send's.
    json to_json() const;
};

// How a message sent through an interaction token is edited and deleted (ephemeral ones
// included): /webhooks/{application_id}/{token}/messages/{message_ref}.
struct InteractionToken {
    Snowflake application_id = 0;
    std::string token;
    std::string message_ref;  // "@original" or the follow-up's id
};

class Message : public Object {
public:
    // Reads a message payload (see update).
    Message(State* state, const PayloadObject& data);

    Snowflake channel_id = 0;
    std::optional<Snowflake> guild_id;
    int type = 0;
    // A Member when the author is in the guild's cache (or the payload carries member data),
    // else a User (webhook posts, direct messages).
    AccountPtr author;
    std::string content;
    std::optional<TimePoint> edited_at;
    bool tts = false;
    bool pinned = false;
    bool mention_everyone = false;
    std::vector<AccountPtr> mentions;
    std::vector<RolePtr> role_mentions;
    std::vector<Attachment> attachments;
    std::vector<Embed> embeds;
    std::optional<MessageReference> reference;
    std::optional<Snowflake> webhook_id;
    std::optional<json> components;  // none when the message has none
    int flags = 0;  // 64: ephemeral
    std::optional<InteractionToken> interaction_token;

    bool is_ephemeral() const { return (flags & 64) != 0; }
    GuildPtr guild() const;
    // The guild channel or thread; none for direct messages or unknown channels.
    ChannelPtr channel() const;
    // Channels of this message's guild mentioned as "<#id>", in order of appearance, once each.
    std::vector<ChannelPtr> channel_mentions() const;
    std::string jump_url() const;

    // Applies a message payload: MESSAGE_CREATE whole, or the fields a MESSAGE_UPDATE or an
    // edit's answer carries (absent ones stay as they are). One pass reads and checks every
    // field, the accounts it names included, before anything changes: a payload it cannot read
    // throws MalformedPayload and changes neither the message nor the cached accounts.
    void update(const PayloadObject& data);
    // The same for a message held as a JSON value (an interaction's).
    void update(const json& data);

    Async<void> delete_(std::optional<std::string> reason = std::nullopt);
    Async<void> edit(MessageEdit edit);

private:
    State* state_;
};

}  // namespace host
