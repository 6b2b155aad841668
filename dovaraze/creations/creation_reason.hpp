// The audit-log reason every creation of a repair or a restoration carries: what it makes, and the
// backed-up item it stands for, by that item's id. The audit log keeps who made each item and with
// what reason, so the reason of an entry by the bot is how a start tells the bot's own creation for
// an item from anything else that bears its name: a name proves nothing, the backed-up id in the
// reason of the bot's own entry does.
#pragma once
#include "dovaraze/history/pending_creations.hpp"
#include "host/models/base.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovaraze {

// "text channel", "role": how a reason or an answer names the kind.
const char* made_kind_words(MadeKind kind);

// "DovaRaze: Restoring deleted text channel x-0 (backup id 123)", for `what` "deleted text channel":
// within Discord's 512 characters however long the name (the name cut where needed at a character's
// end; the backed-up id always whole).
std::string creation_reason(std::string_view what, std::string_view name, Snowflake backed_up_id);
// The backed-up id a creation's reason names (at its end); none when it names none.
std::optional<Snowflake> reason_backed_up_id(std::string_view reason);

}  // namespace dovaraze
