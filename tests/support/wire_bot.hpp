// A bot process with the extension loaded, on the transports it uses against Discord (HTTPS REST
// and WSS gateway sessions), connected to the emulator's wire fronts over loopback sockets, with
// its own data folder and records.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/config.hpp"
#include "emulator/discord.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/transport/https_rest.hpp"
#include "host/transport/wss_gateway.hpp"
#include "tests/support/files.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/logs.hpp"

#include <memory>
#include <optional>
#include <string>

namespace testing_support {

struct WireBot {
    // Logs in, loads the extension and connects; `shards` none: every shard of one.
    WireBot(host::EventLoop& loop, emulator::Discord& discord, host::Snowflake bot_user,
            const emulator::wire::TestCertificate& certificate, const std::string& api_base,
            std::optional<host::transport::ShardRange> shards = std::nullopt) {
        host::transport::HttpsRestOptions r;
        r.token = discord.token(bot_user);
        r.api_base = api_base;
        r.trusted_certificate_pem = certificate.certificate_pem;
        // Real I/O holds virtual time still this long at most: long enough for a handshake on a
        // loaded machine.
        r.virtual_grace = std::chrono::seconds(2);
        rest = std::make_unique<host::transport::HttpsRest>(loop.clock(), std::move(r), host_log.logger());
        host::transport::WssGatewayOptions g;
        g.token = discord.token(bot_user);
        g.trusted_certificate_pem = certificate.certificate_pem;
        g.shards = shards;
        g.wire.virtual_grace = std::chrono::seconds(2);
        g.log = host_log.logger();
        gateway = std::make_unique<host::transport::WssGateway>(loop.clock(), *rest, std::move(g));
        bot = std::make_unique<host::Bot>(
            loop, *rest, *gateway, extension_bot_options(discord, data.path(), extension_log.logger(), host_log.logger()));
        bot->add_ready_hook([b = bot.get()]() -> host::Async<void> {
            co_await static_cast<dovaraze::DovaRaze&>(*b->get_cog("DovaRaze")).start_dovaraze_tasks();
        });
        auto boot = [](host::Bot& bot) -> host::Async<void> {
            co_await bot.login();
            co_await bot.load_extension("dovaraze");
        };
        loop.run_task(boot(*bot));
        bot->connect();
    }
    ~WireBot() { bot->close(); }

    dovaraze::DovaRaze& cog() { return static_cast<dovaraze::DovaRaze&>(*bot->get_cog("DovaRaze")); }

    // Protection on with bans, reporting to `log_channel`.
    void protect(host::Snowflake guild, host::Snowflake log_channel) {
        auto& config = cog().configs().get_guild_config(guild);
        config.enabled = true;
        config.punishment = "ban";
        config.log_channel_id = log_channel;
    }

    TempDir data;
    CapturedLog host_log{"host"}, extension_log{"vk_dovaraze"};
    std::unique_ptr<host::transport::HttpsRest> rest;
    std::unique_ptr<host::transport::WssGateway> gateway;
    std::unique_ptr<host::Bot> bot;
};

}  // namespace testing_support
