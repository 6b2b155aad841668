#include "dovaraze/creations/own_creations.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/creations/creation_reason.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dovaraze {

namespace {

// The bot's own creations read at most: far more than the repairs and restorations of a guild make
// while a kept backup holds what they were made for.
constexpr int kMostOwnCreations = 5000;

}  // namespace

host::Async<std::optional<std::vector<OwnCreation>>> read_own_creations(
    const Context& context, const host::GuildPtr& guild, double from, const std::vector<host::AuditLogAction>& actions) {
    const std::optional<Snowflake> bot_id =
        context.bot.user() ? std::optional<Snowflake>(context.bot.user()->id) : context.app_id;
    // Without the bot's own id nothing in the log can be proved the bot's.
    if (!bot_id) co_return std::nullopt;
    std::string error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Once more at the patience: a refusal or a failure of a moment is not taken for the log's
        // silence.
        if (attempt > 0) co_await context.clock().sleep(Attribution::kPatience);
        std::vector<OwnCreation> out;
        try {
            for (const host::AuditLogAction action : actions) {
                host::AuditLogQuery query;
                query.limit = kMostOwnCreations;
                query.action = action;
                query.user = bot_id;
                query.after = host::time_point_at(from);
                for (const auto& entry : co_await host::with_priority(kRepairing, guild->audit_logs(query)))
                    if (entry->target_id && entry->user_id == bot_id)
                        out.push_back(OwnCreation{*entry->target_id, entry->action, Attribution::entry_time(*entry),
                                                  entry->reason ? reason_backed_up_id(*entry->reason) : std::nullopt});
            }
            std::sort(out.begin(), out.end(), [](const OwnCreation& a, const OwnCreation& b) { return a.at < b.at; });
            co_return out;
        } catch (const std::exception& e) {
            error = e.what();
        }
        context.log->warn("DovaRaze: Could not read what the bot made in guild {} before it stopped ({}){}", guild->id,
                          error, attempt == 0 ? "; it is read again in a moment" : "");
    }
    context.log->error("DovaRaze: The audit log of guild {} cannot be read ({}): nothing standing there is taken for "
                       "what the bot made before it stopped",
                       guild->id, error);
    co_return std::nullopt;
}

}  // namespace dovaraze
