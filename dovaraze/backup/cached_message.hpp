// How a channel's recent message is remembered, so a channel recreated after an attack can have
// its last messages posted again.
#pragma once
#include "host/embed.hpp"
#include "host/json.hpp"
#include "host/models/user.hpp"

#include <string>
#include <variant>
#include <vector>

namespace host {
class Message;
}

namespace dovaraze {

// What a cached message keeps of a message as it was posted.
struct PostedMessage {
    host::Snowflake id = 0;
    host::Snowflake author_id = 0;
    std::string author_name;
    host::AvatarSource author_avatar;
    std::string content;
    std::vector<std::string> attachments;  // their URLs
    std::vector<host::Embed> embeds;
    bool is_bot = false;
};

// One cached message. A message as it was posted is kept compact (its texts, ids and the makings
// of its author's avatar); its stored form is made only when it is written to a store or read
// for a replay. A record that came back from a store is kept in the form it came in.
class CachedMessage {
public:
    // The record of a posted message, or throws (a message without an author, for one).
    explicit CachedMessage(const host::Message& message);
    // A record as a store gave it back, kept as it is.
    explicit CachedMessage(host::json stored);

    // The stored form: a map with exactly these keys, in this order: "id", "author_id",
    // "author_name" (the author's display name), "author_avatar" (the display avatar's URL),
    // "content", "timestamp" (creation time, ISO text in UTC with "+00:00"), "attachments"
    // (their URLs), "embeds" (their map forms), "is_bot". It travels as-is to Redis and back.
    host::json to_json() const;

    // Records are the same when their stored forms are.
    friend bool operator==(const CachedMessage& a, const CachedMessage& b) { return a.to_json() == b.to_json(); }

private:
    std::variant<PostedMessage, host::json> form_;
};

// The stored forms of the records, in their order.
std::vector<host::json> stored_forms(const std::vector<CachedMessage>& messages);

}  // namespace dovaraze
