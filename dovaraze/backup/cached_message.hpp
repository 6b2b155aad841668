// How a channel's recent message is remembered, so a channel recreated after an attack can have
// its last messages posted again.
#pragma once
#include "host/json.hpp"

namespace host {
class Message;
}

namespace dovaraze {

// A map with exactly these keys, in this order: "id", "author_id", "author_name" (the author's
// display name), "author_avatar" (the display avatar's URL), "content", "timestamp" (creation
// time, ISO text in UTC with "+00:00"), "attachments" (their URLs), "embeds" (their map forms),
// "is_bot". Kept as an ordered map because it travels as-is to Redis and back.
using CachedMessage = host::json;

// Builds the record whole, or throws (a message without an author, for one).
CachedMessage cached_message(const host::Message& message);

}  // namespace dovaraze
