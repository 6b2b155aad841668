// A standard guild with a bot, on virtual time, for the emulator's tests: requests as the bot or
// as any user, and a recorder for what a gateway session receives.
#pragma once
#include "emulator/discord.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/transport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emulator_test {

using emulator::Discord;
using emulator::StandardGuild;
using host::json;
using host::Snowflake;
namespace perm = emulator::perm;
namespace intents = host::intents;

// A dispatch as a session received it, its JSON text read back.
struct Received {
    std::string name;
    json data;
};

struct Recorder : host::GatewayReceiver {
    std::vector<Received> events;
    std::vector<host::GatewayClose> closes;
    void receive(const host::GatewayEvent& e) override { events.push_back({e.name, json::parse(e.data)}); }
    void closed(const host::GatewayClose& c) override { closes.push_back(c); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    std::vector<Received> named(const std::string& name) const {
        std::vector<Received> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
};

inline std::string s(Snowflake id) { return std::to_string(id); }
inline Snowflake id_of(const json& object) { return std::stoull(object.at("id").get<std::string>()); }

inline emulator::Request req(std::string method, std::string path, std::optional<json> body = std::nullopt,
                             std::optional<std::string> reason = std::nullopt,
                             std::map<std::string, std::string> query = {}) {
    emulator::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.reason = std::move(reason);
    r.query = std::move(query);
    return r;
}

// A request through a bot's connection as the host sends it (JSON text), the answer read back.
inline emulator::Answer send_over(host::EventLoop& loop, host::RestTransport& rest, emulator::Request r) {
    host::RestRequest out;
    out.method = std::move(r.method);
    out.path = std::move(r.path);
    out.query = std::move(r.query);
    if (r.body) out.body = r.body->dump();
    out.form = std::move(r.form);
    out.reason = std::move(r.reason);
    host::RestResponse in = loop.run_task(rest.send(std::move(out)));
    emulator::Answer answer;
    answer.status = in.status;
    answer.headers = std::move(in.headers);
    if (!in.body.empty()) answer.body = json::parse(in.body);
    return answer;
}

inline void expect_error(const emulator::Answer& r, int status, int code) {
    EXPECT_EQ(r.status, status) << r.body.dump();
    ASSERT_TRUE(r.body.is_object()) << "no error body: " << r.body.dump();
    EXPECT_EQ(r.body.value("code", -1), code) << r.body.dump();
    EXPECT_TRUE(r.body.contains("message"));
}

// Owner, Administrator, member, the bot (on top unless placed) and a channel of each kind.
struct EmulatedGuild {
    explicit EmulatedGuild(std::optional<int> bot_role_position = std::nullopt)
        : bot(discord.create_bot("Guardian")), g(discord.standard_guild(bot, bot_role_position)), conn(discord.connect(bot)) {}

    // A request as the bot, through its REST session.
    emulator::Answer send(emulator::Request r) { return send_over(loop, *conn.rest, std::move(r)); }
    // Opens the bot's gateway session with these intents and lets the greeting arrive.
    void listen(intents::Intents with = intents::all) {
        conn.gateway->connect(rec, with);
        loop.run_until_idle();
    }

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    Discord discord{loop.clock(), loop.executor()};
    Snowflake bot;
    StandardGuild g;
    emulator::Connection conn;
    Recorder rec;
};

class EmulatorTest : public ::testing::Test, public EmulatedGuild {
protected:
    explicit EmulatorTest(std::optional<int> bot_role_position = std::nullopt) : EmulatedGuild(bot_role_position) {}
};

// The answer's status and Discord error code, for tables of expected refusals (code 0: none).
inline void expect_answer(const emulator::Answer& r, int status, int code, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body.dump();
    if (code != 0) {
        EXPECT_EQ(r.body.is_object() ? r.body.value("code", -1) : -1, code) << what << ": " << r.body.dump();
    }
}

// The rule tables' fixture: requests built without a reason, the query last.
class EmulatorFixture : public EmulatorTest {
protected:
    // Members, so they win over the namespace's helper of the same name.
    static emulator::Request req(std::string method, std::string path, std::optional<json> body = std::nullopt,
                                 std::map<std::string, std::string> query = {}) {
        return emulator_test::req(std::move(method), std::move(path), std::move(body), std::nullopt, std::move(query));
    }
};

}  // namespace emulator_test
