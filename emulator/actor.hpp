// A user acting on the emulated Discord from a test or scenario. Every action is a REST request
// through the same router the bot uses, so it leaves the same audit entries and gateway events.
// Calls run at once (no latency); the typed helpers return Discord's JSON answer and throw the
// host's HTTPException (Forbidden, NotFound, ...) when Discord refuses.
#pragma once
#include "emulator/images.hpp"
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace emulator {

class Discord;

using Reason = std::optional<std::string>;

class Actor {
public:
    Actor(Discord& discord, Snowflake user) : discord_(&discord), user_(user) {}
    Snowflake id() const { return user_; }

    // Raw request; the answer as Discord gives it, errors included.
    Answer request(std::string method, std::string path, std::optional<json> body = std::nullopt,
                               Reason reason = std::nullopt, std::map<std::string, std::string> query = {});
    // A request built in full (a multipart body, say); the answer as Discord gives it.
    Answer send(Request request);
    // Same, but throws host::HTTPException (or a subclass) for an error status; returns the body.
    json call(std::string method, std::string path, std::optional<json> body = std::nullopt,
              Reason reason = std::nullopt, std::map<std::string, std::string> query = {});

    // guild
    json edit_guild(Snowflake guild, json fields, Reason reason = std::nullopt);
    json rename_guild(Snowflake guild, std::string name, Reason reason = std::nullopt);
    // bytes: the new icon (PNG assumed; GIF when animated), none: remove it
    json set_guild_icon(Snowflake guild, std::optional<std::string> bytes, bool animated = false,
                        Reason reason = std::nullopt);
    void add_bot(Snowflake guild, Snowflake bot, std::uint64_t permissions = 8);
    json audit_log(Snowflake guild, std::map<std::string, std::string> query = {});

    // channels
    json create_channel(Snowflake guild, std::string name, int type = guild_text, json fields = json::object(),
                        Reason reason = std::nullopt);
    json edit_channel(Snowflake channel, json fields, Reason reason = std::nullopt);
    json delete_channel(Snowflake channel, Reason reason = std::nullopt);
    // type: 0 role, 1 member
    void set_permissions(Snowflake channel, Snowflake target, int type, std::uint64_t allow, std::uint64_t deny,
                         Reason reason = std::nullopt);
    void delete_permissions(Snowflake channel, Snowflake target, Reason reason = std::nullopt);
    json create_thread(Snowflake channel, std::string name, int type = 11, Reason reason = std::nullopt);

    // roles
    json create_role(Snowflake guild, std::string name, std::uint64_t permissions = 0, Reason reason = std::nullopt);
    json edit_role(Snowflake guild, Snowflake role, json fields, Reason reason = std::nullopt);
    void delete_role(Snowflake guild, Snowflake role, Reason reason = std::nullopt);

    // members
    void ban(Snowflake guild, Snowflake user, Reason reason = std::nullopt, int delete_message_seconds = 0);
    void unban(Snowflake guild, Snowflake user, Reason reason = std::nullopt);
    void kick(Snowflake guild, Snowflake user, Reason reason = std::nullopt);
    json edit_member(Snowflake guild, Snowflake user, json fields, Reason reason = std::nullopt);
    json set_nick(Snowflake guild, Snowflake user, std::optional<std::string> nick, Reason reason = std::nullopt);
    // seconds <= 0 lifts the timeout
    json timeout(Snowflake guild, Snowflake user, double seconds, Reason reason = std::nullopt);
    void add_role(Snowflake guild, Snowflake user, Snowflake role, Reason reason = std::nullopt);
    void remove_role(Snowflake guild, Snowflake user, Snowflake role, Reason reason = std::nullopt);

    // webhooks and invites
    json create_webhook(Snowflake channel, std::string name, Reason reason = std::nullopt);
    void delete_webhook(Snowflake webhook, Reason reason = std::nullopt);
    // Posts through the webhook (by its token) and returns the message (?wait=true).
    json execute_webhook(Snowflake webhook, std::string content, std::optional<std::string> username = std::nullopt);
    json create_invite(Snowflake channel, int max_age = 86400, int max_uses = 0, Reason reason = std::nullopt);
    void delete_invite(const std::string& code, Reason reason = std::nullopt);

    // messages
    json send_message(Snowflake channel, std::string content);
    json send_message(Snowflake channel, const char* content) { return send_message(channel, std::string(content)); }
    json send_message(Snowflake channel, json body);  // full body: content, embeds, attachments, ...
    json reply(Snowflake channel, Snowflake message, std::string content, bool ping = true);
    void delete_message(Snowflake channel, Snowflake message, Reason reason = std::nullopt);
    json open_dm(Snowflake user);
    json send_dm(Snowflake user, std::string content);

    // interactions (no REST request: Discord itself sends INTERACTION_CREATE to the message's bot)
    // Presses the button whose label (or custom_id) is `button` on a message (a channel message
    // or one shown only to this user); returns the interaction payload. Throws
    // std::invalid_argument when the message has no such enabled button.
    json press(Snowflake channel, Snowflake message, const std::string& button);
    // Submits the dialog shown in answer to `interaction`, with values by text-input custom_id.
    // Discord's client checks required, min_length and max_length first and throws
    // std::invalid_argument when a value breaks them.
    json submit_modal(Snowflake interaction, const std::map<std::string, std::string>& values);

    // emojis and stickers
    json create_emoji(Snowflake guild, std::string name, std::string image_bytes, bool animated = false,
                      Reason reason = std::nullopt);
    void delete_emoji(Snowflake guild, Snowflake emoji, Reason reason = std::nullopt);
    // Uploads as Discord's client does: multipart/form-data with the PNG as the "file" part.
    json create_sticker(Snowflake guild, std::string name, std::string png_bytes, Reason reason = std::nullopt);
    void delete_sticker(Snowflake guild, Snowflake sticker, Reason reason = std::nullopt);

private:
    // The body of a 2xx answer; host::HTTPException (or a subclass) for an error status.
    static json body_or_raise(const Answer& r);

    Discord* discord_;
    Snowflake user_;
};

}  // namespace emulator
