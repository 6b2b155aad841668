// A minimal extension for the host's own tests: on a channel deletion it reads the audit entry,
// names the member who did it, and tries to ban them. It reports through the bot's "probe" logger.
#include "host/bot.hpp"
#include "host/cog.hpp"
#include "host/errors.hpp"
#include "host/extension.hpp"
#include "host/models.hpp"

#include <spdlog/spdlog.h>

namespace {

class Probe : public host::Cog {
public:
    explicit Probe(host::Bot& bot) : host::Cog("Probe"), log_(bot.logger("probe")) {
        listen("guild_channel_delete", &Probe::on_guild_channel_delete);
    }

    host::Async<void> on_guild_channel_delete(host::ChannelPtr channel) {
        auto guild = channel->guild();
        host::AuditLogQuery query;
        query.limit = 1;
        query.action = host::AuditLogAction::channel_delete;
        auto entries = co_await guild->audit_logs(query);
        if (entries.empty() || !entries.front()->user_id) {
            log_->info("no entry");
            co_return;
        }
        auto entry = entries.front();
        bool is_member = static_cast<bool>(std::dynamic_pointer_cast<host::Member>(entry->user));
        log_->info("deleted by {} (member: {})", *entry->user_id, is_member);
        try {
            host::BanOptions options;
            options.reason = "probe: channel deleted";
            co_await guild->ban(*entry->user_id, options);
            log_->info("banned {}", *entry->user_id);
        } catch (const host::Forbidden& e) {
            log_->info("forbidden: {}", e.what());
        }
    }

private:
    std::shared_ptr<spdlog::logger> log_;
};

host::Async<void> setup(host::Bot& bot) { co_await bot.add_cog(std::make_shared<Probe>(bot)); }

}  // namespace

HOST_EXTENSION("probe", &setup)
