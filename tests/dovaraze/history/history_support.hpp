// What the history's tests share: a debt owed across a stop, and a nuke after the start.
#pragma once
#include "tests/dovaraze/recovery/recovery_support.hpp"

namespace history_testing {

using namespace recovery_testing;

// x-0…x-2 deleted by an administrator, who is banned, and owed when the bot is stopped (their
// repair held back by a 429); y-0…y-2 backed up beside them, for a second administrator's nuke
// after the start.
struct OwedAtTheStop {
    Harness h;
    std::vector<std::string> owed;
    std::vector<Snowflake> owed_ids;
    std::vector<std::string> spare;
    std::vector<Snowflake> spare_ids;
    Snowflake second = 0;

    OwedAtTheStop() {
        owed_ids = named_channels(h, "x", 3, owed);
        spare_ids = named_channels(h, "y", 3, spare);
        second = second_admin(h);
        h.start();
        protect(h);
        take_backup(h);
        answer_429(h, "POST", "/guilds/{guild_id}/channels", 50, h.bot_user);
        for (Snowflake channel : owed_ids) h.actor(h.g.admin).delete_channel(channel);
        EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        h.loop.run_for(10s);
        h.unload_extension();
        EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM losses WHERE state = 'owed'").size(), 3u);
    }

    // The second administrator deletes y-0…y-2: banned, and each is back once.
    void expect_a_nuke_repaired() {
        for (Snowflake channel : spare_ids) h.actor(second).delete_channel(channel);
        EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 10s));
        h.loop.run_for(180s);
        expect_each_once(h, spare);
    }
};

// The fields of the last status the owner asked for; empty when none came.
inline std::map<std::string, std::string> owners_status(Harness& h) {
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze status");
    h.settle();
    json found;
    for (const json& embed : embeds(h.discord, h.g.text))
        if (embed.value("title", "").ends_with("DovaRaze Status")) found = embed;
    return found.is_null() ? std::map<std::string, std::string>{} : fields(found);
}

// The names in the data folder that set the database aside, as `why` ("corrupt", "v3", ...).
inline std::vector<std::string> set_aside(Harness& h, const std::string& why) {
    std::vector<std::string> out;
    for (const std::string& name : listing(h.data.path()))
        if (name.starts_with(std::string("dovaraze.sqlite3.") + why + "-")) out.push_back(name);
    return out;
}

}  // namespace history_testing
