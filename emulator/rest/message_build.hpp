// Messages as Discord composes them from a request body, shared by the message, webhook,
// thread and interaction routes.
#pragma once
#include "emulator/world.hpp"

#include <optional>

namespace emulator::rest {

struct Ctx;

// 50035 unless the embeds keep Discord's count, field and size limits, and every field has a
// name and a value that are not empty.
void validate_embeds(const json& embeds);
// 50035 unless the components keep Discord's layout: at most 5 action rows of 1-5 buttons (or
// one select menu), labels of at most 80 characters, custom_ids of 1-100 characters unique
// within the message.
void validate_components(const json& components);
// 50035 unless allowed_mentions is well formed: known parse types, at most 100 ids a list, and
// no list of users (or roles) beside "users" (or "roles") in parse.
void validate_allowed_mentions(const json& allowed);
// A new message in `c` by `author` (or through webhook `webhook_id`), with mentions resolved as
// `actor` may make them; 50006 when it would be empty. Not stored yet. An application's answer to
// an interaction (`interaction_answer`) pings users only unless its allowed_mentions say more.
json message_json(Ctx& ctx, Channel& c, Snowflake author, json body, std::optional<Snowflake> webhook_id,
                  Snowflake actor, bool interaction_answer = false);
// Applies an edit's content, embeds and components to a stored message and stamps the edit.
void apply_message_edit(Ctx& ctx, json& msg, const json& body);

}  // namespace emulator::rest
