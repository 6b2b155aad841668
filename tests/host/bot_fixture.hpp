// A bot connected to the emulated Discord with a standard guild, for command and view tests.
#pragma once
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/commands.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/ui.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace commands_test {

using host::json;
using host::Snowflake;

inline std::string id(Snowflake v) { return std::to_string(v); }

// The class name of an error, for assertions.
inline std::string kind_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const host::MissingPermissions&) {
        return "MissingPermissions";
    } catch (const host::MissingRequiredArgument&) {
        return "MissingRequiredArgument";
    } catch (const host::BadArgument&) {
        return "BadArgument";
    } catch (const host::CommandInvokeError&) {
        return "CommandInvokeError";
    } catch (const std::exception& x) {
        return x.what();
    }
}

inline host::Async<void> record_error(std::vector<std::string>* out, host::ContextPtr, std::exception_ptr e) {
    out->push_back(kind_of(e));
    co_return;
}

class BotFixture : public ::testing::Test {
protected:
    BotFixture()
        : bot_id(discord.create_bot("Guardian")), g(discord.standard_guild(bot_id)), conn(discord.connect(bot_id)) {
        host::BotOptions options;
        options.prefixes = {"!", "?"};
        // Commands read what members type, and checks look members up.
        options.intents = host::intents::unprivileged | host::intents::guild_members | host::intents::message_content;
        bot = std::make_unique<host::Bot>(loop, *conn.rest, *conn.gateway, options);
        bot->connect();
        loop.run_until_idle();
        bot->add_listener<host::ContextPtr, std::exception_ptr>(
            "command_error", [out = &errors](host::ContextPtr ctx, std::exception_ptr e) { return record_error(out, ctx, e); });
    }

    // `user` types `text` in the guild's text channel; the bot's work up to idle runs.
    json type(Snowflake user, const std::string& text, Snowflake channel = 0) {
        json m = discord.actor(user).send_message(channel ? channel : g.text, text);
        loop.run_until_idle();
        return m;
    }
    // Newest message of the channel.
    json last_message(Snowflake channel = 0) {
        json all = discord.messages(channel ? channel : g.text);
        return all.empty() ? json(nullptr) : all.front();
    }

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    Snowflake bot_id;
    emulator::StandardGuild g;
    emulator::Connection conn;
    std::unique_ptr<host::Bot> bot;
    std::vector<std::string> errors;
};

}  // namespace commands_test
