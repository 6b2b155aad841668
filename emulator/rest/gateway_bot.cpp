// Where a bot connects its gateway sessions: the address, the shard count Discord recommends and
// the session starts the bot has left.
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/handlers.hpp"

#include <cmath>

namespace emulator::rest {

Answer get_gateway(Ctx& ctx) { return ok({{"url", ctx.gateway.url()}}); }

Answer get_gateway_bot(Ctx& ctx) {
    // Only a bot's token opens a bot session.
    if (!ctx.world.user(ctx.account).bot) throw ApiError(401, 0, "401: Unauthorized");
    SessionStartLimit limit = ctx.gateway.session_start_limit(ctx.account);
    return ok({{"url", ctx.gateway.url()},
               {"shards", ctx.gateway.recommended_shards(ctx.account)},
               {"session_start_limit",
                {{"total", limit.total},
                 {"remaining", limit.remaining},
                 {"reset_after", static_cast<long long>(std::ceil(limit.reset_after * 1000))},
                 {"max_concurrency", limit.max_concurrency}}}});
}

}  // namespace emulator::rest
