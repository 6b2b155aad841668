// An interaction's token also opens the webhook routes: its follow-up messages are executed
// through "/webhooks/{application_id}/{interaction_token}".
#pragma once
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <string>

namespace emulator::rest {

struct Ctx;

// The interaction of `application` whose token is `token`; null when none.
InteractionRecord* interaction_by_token(Ctx& ctx, const std::string& application, const std::string& token);
// Posts a follow-up message to an answered interaction (401 once the token has expired).
Answer followup(Ctx& ctx, InteractionRecord& i);

}  // namespace emulator::rest
