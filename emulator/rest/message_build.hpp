// Messages as Discord composes them from a request body, shared by the message, webhook,
// thread and interaction routes.
#pragma once
#include "emulator/world.hpp"

#include <optional>

namespace emulator::rest {

struct Ctx;

// 50035 unless the embeds keep Discord's count, field and size limits.
void validate_embeds(const json& embeds);
// A new message in `c` by `author` (or through webhook `webhook_id`), with mentions resolved as
// `actor` may make them; 50006 when it would be empty. Not stored yet.
json message_json(Ctx& ctx, Channel& c, Snowflake author, json body, std::optional<Snowflake> webhook_id,
                  Snowflake actor);
// Applies an edit's content, embeds and components to a stored message and stamps the edit.
void apply_message_edit(Ctx& ctx, json& msg, const json& body);

}  // namespace emulator::rest
