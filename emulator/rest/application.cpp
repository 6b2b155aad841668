// The bot's own application, as Discord describes it to the bot (Get Current Application): what
// clients read at login to learn the application's id, owner and flags.
#include "emulator/intents.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/handlers.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <string>

namespace emulator::rest {

namespace {

// An application's interaction-verification key is an Ed25519 public key, shown as hex; nothing
// here signs with it, so a stable stand-in of the same shape does.
std::string verify_key_of(Snowflake application) {
    const std::string seed = "application " + std::to_string(application);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    std::string out;
    for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
    return out;
}

// The account that owns the bot's application; a developer account is made for it the first
// time it is asked for when the fixture named none.
const User& owner_of(World& world, User& bot) {
    if (!bot.application_owner) {
        User owner;
        owner.id = world.next_id();
        owner.username = bot.username + "_developer";
        bot.application_owner = owner.id;
        world.users[owner.id] = std::move(owner);
    }
    return world.user(bot.application_owner);
}

}  // namespace

Answer get_current_application(Ctx& ctx) {
    User& bot = ctx.world.user(ctx.account);
    // Only a bot's token names an application.
    if (!bot.bot) throw ApiError(401, 0, "401: Unauthorized");
    const User& owner = owner_of(ctx.world, bot);
    json app;
    app["id"] = id_str(bot.id);  // the application's id is its bot's
    app["name"] = bot.username;
    app["icon"] = nullptr;
    app["description"] = "";
    app["summary"] = "";
    app["type"] = nullptr;
    app["bot_public"] = true;
    app["bot_require_code_grant"] = false;
    app["bot"] = ctx.world.user_json(bot);
    app["owner"] = ctx.world.user_json(owner);
    app["verify_key"] = verify_key_of(bot.id);
    app["team"] = nullptr;
    app["flags"] = application_flags(ctx.world, bot.id);
    app["approximate_guild_count"] = ctx.world.guild_ids_of(bot.id).size();
    app["redirect_uris"] = json::array();
    app["interactions_endpoint_url"] = nullptr;
    app["role_connections_verification_url"] = nullptr;
    return ok(std::move(app));
}

}  // namespace emulator::rest
