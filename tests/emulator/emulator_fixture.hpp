// A bot connected to the emulated Discord's standard guild on virtual time, for the emulator's
// rule tests: requests go out as the bot (through its RestTransport) or as an actor.
#pragma once
#include "emulator/discord.hpp"
#include "host/loop.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace emulator_tests {

using host::json;
using host::Snowflake;

inline Snowflake id_of(const json& object) { return std::stoull(object.at("id").get<std::string>()); }

// The answer's status and Discord error code, for tables of expected refusals (code 0: none).
inline void expect_answer(const host::RestResponse& r, int status, int code, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body.dump();
    if (code != 0) {
        EXPECT_EQ(r.body.is_object() ? r.body.value("code", -1) : -1, code) << what << ": " << r.body.dump();
    }
}

class EmulatorFixture : public ::testing::Test {
protected:
    // Members, so they win over like-named helpers of other test files built in the same unit.
    static std::string s(Snowflake id) { return std::to_string(id); }
    static host::RestRequest req(std::string method, std::string path, std::optional<json> body = std::nullopt,
                                 std::map<std::string, std::string> query = {}) {
        host::RestRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.body = std::move(body);
        r.query = std::move(query);
        return r;
    }

    EmulatorFixture() : bot(discord.create_bot("Guardian")), g(discord.standard_guild(bot)), conn(discord.connect(bot)) {}

    host::RestResponse send(host::RestRequest r) { return loop.run_task(conn.rest->send(std::move(r))); }

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    Snowflake bot;
    emulator::StandardGuild g;
    emulator::Connection conn;
};

}  // namespace emulator_tests
