// The route handlers the route table names, one group per file. Each runs one request on its
// context and answers in Discord's JSON shapes, or throws ApiError for Discord's refusals.
#pragma once
#include "host/transport.hpp"

namespace emulator::rest {

struct Ctx;

// guild.cpp: users, DMs, the guild itself, bot authorisation, integrations
host::RestResponse get_me(Ctx&);
host::RestResponse get_user(Ctx&);
host::RestResponse open_dm(Ctx&);
host::RestResponse get_guild(Ctx&);
host::RestResponse edit_guild(Ctx&);
host::RestResponse authorize_bot(Ctx&);
host::RestResponse list_integrations(Ctx&);
host::RestResponse delete_integration(Ctx&);

// roles.cpp
host::RestResponse list_roles(Ctx&);
host::RestResponse create_role(Ctx&);
host::RestResponse move_roles(Ctx&);
host::RestResponse edit_role(Ctx&);
host::RestResponse delete_role(Ctx&);

// members.cpp
host::RestResponse list_members(Ctx&);
host::RestResponse get_member(Ctx&);
host::RestResponse edit_member(Ctx&);
host::RestResponse edit_me(Ctx&);
host::RestResponse kick_member(Ctx&);
host::RestResponse add_member_role(Ctx&);
host::RestResponse remove_member_role(Ctx&);

// bans.cpp
host::RestResponse list_bans(Ctx&);
host::RestResponse get_ban(Ctx&);
host::RestResponse create_ban(Ctx&);
host::RestResponse remove_ban(Ctx&);

// audit_log.cpp
host::RestResponse get_audit_log(Ctx&);

// channels.cpp: channels, positions, overwrites, threads
host::RestResponse list_channels(Ctx&);
host::RestResponse create_channel(Ctx&);
host::RestResponse move_channels(Ctx&);
host::RestResponse get_channel(Ctx&);
host::RestResponse edit_channel(Ctx&);
host::RestResponse delete_channel(Ctx&);
host::RestResponse put_overwrite(Ctx&);
host::RestResponse delete_overwrite(Ctx&);
host::RestResponse create_thread(Ctx&);
host::RestResponse list_active_threads(Ctx&);

// messages.cpp
host::RestResponse list_messages(Ctx&);
host::RestResponse get_message(Ctx&);
host::RestResponse create_message(Ctx&);
host::RestResponse edit_message(Ctx&);
host::RestResponse delete_message(Ctx&);
host::RestResponse bulk_delete(Ctx&);

// webhooks.cpp
host::RestResponse list_channel_webhooks(Ctx&);
host::RestResponse list_guild_webhooks(Ctx&);
host::RestResponse create_webhook(Ctx&);
host::RestResponse get_webhook(Ctx&);
host::RestResponse edit_webhook(Ctx&);
host::RestResponse delete_webhook(Ctx&);
host::RestResponse delete_webhook_token(Ctx&);
host::RestResponse execute_webhook(Ctx&);

// invites.cpp
host::RestResponse list_channel_invites(Ctx&);
host::RestResponse list_guild_invites(Ctx&);
host::RestResponse create_invite(Ctx&);
host::RestResponse get_invite(Ctx&);
host::RestResponse delete_invite(Ctx&);

// emojis_stickers.cpp
host::RestResponse list_emojis(Ctx&);
host::RestResponse get_emoji(Ctx&);
host::RestResponse create_emoji(Ctx&);
host::RestResponse edit_emoji(Ctx&);
host::RestResponse delete_emoji(Ctx&);
host::RestResponse list_stickers(Ctx&);
host::RestResponse get_sticker(Ctx&);
host::RestResponse create_sticker(Ctx&);
host::RestResponse edit_sticker(Ctx&);
host::RestResponse delete_sticker(Ctx&);

// interactions.cpp
host::RestResponse interaction_callback(Ctx&);
host::RestResponse get_token_message(Ctx&);
host::RestResponse edit_token_message(Ctx&);
host::RestResponse delete_token_message(Ctx&);

}  // namespace emulator::rest
