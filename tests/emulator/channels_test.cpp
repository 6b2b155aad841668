// Channel rules: moving channels between categories in bulk, and who may allow Manage Roles in a
// channel's permission overwrites.
#include "tests/emulator/emulator_fixture.hpp"

#include <functional>

using namespace emulator_test;

namespace {

// A guild where "mover" holds Manage Channels (and, when asked, Manage Roles) without being an
// administrator, beside a second, empty category.
struct Movers : EmulatedGuild {
    // The extra bits are ORed into the role itself, so a case can give the mover Manage Roles
    // across the guild without any channel overwrite. The new category gets one overwrite of its
    // own, on Send Messages for @everyone (whose role id is the guild id), which gives the syncing
    // cases something to copy.
    explicit Movers(std::uint64_t extra = 0) {
        mover_role = discord.create_role(g.guild, emulator::RoleSpec("Movers", perm::manage_channels | extra, 2));
        mover = discord.create_user("mover");
        discord.add_member(g.guild, mover, {mover_role});
        emulator::ChannelSpec spec("Other", emulator::guild_category);
        spec.overwrites = {emulator::Overwrite{g.guild, 0, 0, perm::send_messages}};
        other = discord.create_channel(g.guild, spec);
    }
    // Acts as the owner, so the setup does not depend on the mover's own rights. The overwrite is
    // aimed at the role, not at the user: type 0, nothing allowed, the bits denied.
    void deny_mover(Snowflake channel, std::uint64_t bits) {
        discord.actor(g.owner).set_permissions(channel, mover_role, 0, 0, bits);
    }
    // A channel outside any category has a null parent_id, which becomes nullopt here; otherwise
    // the id stays the decimal string the JSON carries, ready to compare with a request's body.
    std::optional<std::string> parent_of(Snowflake channel) {
        json p = discord.channel(channel)["parent_id"];
        return p.is_null() ? std::nullopt : std::optional<std::string>(p.get<std::string>());
    }
    Snowflake mover_role = 0, mover = 0, other = 0;
};

}  // namespace

// Runs each row on a guild of its own. Refused rows must leave the channel list exactly as it was;
// accepted rows are checked entry by entry against the body that was sent.
TEST(ChannelPositions, OneParentPerRequestAndPermissionsPerEntry) {
    struct Case {
        const char* what;
        std::uint64_t mover_extra;  // beyond Manage Channels
        std::function<void(Movers&)> setup;
        bool as_admin;
        // A function because the ids exist only once the guild is built. It is called twice per
        // accepted case, for the request and again for the checks, so it must give the same body
        // both times.
        std::function<json(Movers&)> body;
        int status;
        int code;  // -1: none
    };
    auto none = [](Movers&) {};
    const Case cases[] = {
        {"two channels change parent", 0, none, true,
         [](Movers& w) {
             return json::array({{{"id", s(w.g.text)}, {"parent_id", s(w.other)}}, {{"id", s(w.g.stage)}, {"parent_id", s(w.other)}}});
         },
         400, 40009},
        {"two entries name their current parent", 0, none, true,
         [](Movers& w) {
             // Neither entry would move anything, yet the request is refused like the one before:
             // what counts is how many entries carry a parent_id, not how many parents differ.
             return json::array({{{"id", s(w.g.text)}, {"parent_id", s(w.g.category)}}, {{"id", s(w.g.voice)}, {"parent_id", s(w.g.category)}}});
         },
         400, 40009},
        {"one parent change beside reordering", 0, none, true,
         [](Movers& w) {
             // Just one entry names a parent, so the second may reorder freely. The positions 0
             // and 5 are read back below exactly as sent.
             return json::array({{{"id", s(w.g.text)}, {"parent_id", s(w.other)}, {"position", 0}}, {{"id", s(w.g.stage)}, {"position", 5}}});
         },
         204, -1},
        {"Manage Channels denied on the new category", 0, [](Movers& w) { w.deny_mover(w.other, perm::manage_channels); }, false,
         [](Movers& w) { return json::array({{{"id", s(w.g.text)}, {"parent_id", s(w.other)}}}); }, 403, 50013},
        {"Manage Channels denied on the moved channel", 0, [](Movers& w) { w.deny_mover(w.g.text, perm::manage_channels); }, false,
         [](Movers& w) { return json::array({{{"id", s(w.g.text)}, {"parent_id", s(w.other)}}}); }, 403, 50013},
        {"reordering a channel the mover cannot see", 0, [](Movers& w) { w.deny_mover(w.g.stage, perm::view_channel); }, false,
         [](Movers& w) { return json::array({{{"id", s(w.g.stage)}, {"position", 7}}}); }, 204, -1},
        {"syncing overwrites without Manage Roles", 0, none, false,
         [](Movers& w) { return json::array({{{"id", s(w.g.text)}, {"parent_id", s(w.other)}, {"lock_permissions", true}}}); },
         403, 50013},
        {"syncing overwrites with Manage Roles", perm::manage_roles, none, false,
         [](Movers& w) { return json::array({{{"id", s(w.g.text)}, {"parent_id", s(w.other)}, {"lock_permissions", true}}}); },
         204, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Movers w(c.mover_extra);
        c.setup(w);
        // Taken after the setup, so that the comparison below sees the request's effect and not
        // the overwrites the setup added.
        json before = w.discord.channels(w.g.guild);
        auto r = w.discord.request(c.as_admin ? w.g.admin : w.mover, req("PATCH", "/guilds/" + s(w.g.guild) + "/channels", c.body(w)));
        // A code of -1 marks a row that must succeed. Refused rows stop at the continue, since
        // none of their entries may have been applied.
        if (c.code > 0) {
            expect_error(r, c.status, c.code);
            EXPECT_EQ(w.discord.channels(w.g.guild), before) << "a refused request changes nothing";
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.body.dump();
        for (const auto& entry : c.body(w)) {
            Snowflake id = std::stoull(entry["id"].get<std::string>());
            if (entry.contains("parent_id")) { EXPECT_EQ(w.parent_of(id), entry["parent_id"].get<std::string>()); }
            if (entry.contains("position")) { EXPECT_EQ(w.discord.channel(id)["position"], entry["position"]); }
            // lock_permissions asks for the new category's overwrites, so the channel's whole list
            // must equal that of "Other". Entries without the key count as false and skip this.
            if (entry.value("lock_permissions", false)) {
                EXPECT_EQ(w.discord.channel(id)["permission_overwrites"], w.discord.channel(w.other)["permission_overwrites"]);
            }
        }
    }
}

// Shows that holding Manage Roles is not enough to hand it out through an overwrite, whichever of
// the three routes is used, while an allowance already in place may be sent again unchanged.
TEST(ChannelOverwrites, AllowingManageRolesIsForAdministrators) {
    enum class Route { create, edit, put };
    enum class Who { manager, admin, owner };
    struct Case {
        const char* what;
        Who who;
        Route route;
        std::uint64_t allow;
        // Each row spells this out in spite of the default, because the fields are filled in order
        // and the status comes after it.
        bool keep_existing = false;  // the channel already allows Manage Roles to the member role
        int status;
    };
    const Case cases[] = {
        {"a manager creating a channel that allows it", Who::manager, Route::create, perm::manage_roles, false, 403},
        {"a manager editing the overwrites to allow it", Who::manager, Route::edit, perm::manage_roles, false, 403},
        {"a manager putting one overwrite that allows it", Who::manager, Route::put, perm::manage_roles, false, 403},
        {"a manager allowing something else", Who::manager, Route::put, perm::send_messages, false, 204},
        {"a manager leaving an existing allowance as it is", Who::manager, Route::edit, perm::manage_roles, true, 200},
        {"an administrator", Who::admin, Route::put, perm::manage_roles, false, 204},
        {"the owner creating a channel that allows it", Who::owner, Route::create, perm::manage_roles, false, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mover holds Manage Roles in the guild here, so a 403 below cannot be put down to
        // that right being missing.
        Movers w(perm::manage_roles | perm::view_channel | perm::send_messages);
        if (c.keep_existing) w.discord.actor(w.g.owner).set_permissions(w.g.text, w.g.member_role, 0, perm::manage_roles, 0);
        Snowflake who = c.who == Who::manager ? w.mover : c.who == Who::admin ? w.g.admin : w.g.owner;
        json overwrite = {{"id", s(w.g.member_role)}, {"type", 0}, {"allow", std::to_string(c.allow)}, {"deny", "0"}};
        emulator::Answer r;
        switch (c.route) {
            case Route::create:
                r = w.discord.request(who, req("POST", "/guilds/" + s(w.g.guild) + "/channels",
                                               json{{"name", "locked"}, {"permission_overwrites", json::array({overwrite})}}));
                break;
            case Route::edit: {
                json list = json::array({overwrite});
                // Editing replaces the whole list, so the existing allowance has to be sent along.
                // The added @everyone entry makes this a real edit that still leaves the Manage
                // Roles allowance alone.
                if (c.keep_existing)
                    list.push_back({{"id", s(w.g.guild)}, {"type", 0}, {"allow", "0"}, {"deny", std::to_string(perm::send_messages)}});
                r = w.discord.request(who, req("PATCH", "/channels/" + s(w.g.text), json{{"permission_overwrites", list}}));
                break;
            }
            case Route::put:
                // This route takes the overwrite's id from the path, so the body carries just the
                // type and the allowed bits.
                r = w.discord.request(who, req("PUT", "/channels/" + s(w.g.text) + "/permissions/" + s(w.g.member_role),
                                               json{{"type", 0}, {"allow", std::to_string(c.allow)}}));
                break;
        }
        if (c.status == 403) {
            expect_error(r, 403, 50013);
            json text = w.discord.channel(w.g.text);
            for (const auto& o : text["permission_overwrites"]) EXPECT_NE(o["id"], s(w.g.member_role)) << "nothing was set";
        } else {
            EXPECT_EQ(r.status, c.status) << r.body.dump();
        }
    }
}
