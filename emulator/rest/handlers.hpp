// The route handlers the route table names, one group per file. Each runs one request on its
// context and answers in Discord's JSON shapes, or throws ApiError for Discord's refusals.
#pragma once
#include "emulator/request.hpp"

namespace emulator::rest {

struct Ctx;

// guild.cpp: users, DMs, the guild itself, bot authorisation, integrations
Answer get_me(Ctx&);
Answer get_user(Ctx&);
Answer open_dm(Ctx&);
Answer get_guild(Ctx&);
Answer edit_guild(Ctx&);
Answer authorize_bot(Ctx&);
Answer list_integrations(Ctx&);
Answer delete_integration(Ctx&);

// application.cpp: the bot's own application
Answer get_current_application(Ctx&);

// gateway_bot.cpp: where bots connect
Answer get_gateway(Ctx&);
Answer get_gateway_bot(Ctx&);

// roles.cpp
Answer list_roles(Ctx&);
Answer create_role(Ctx&);
Answer move_roles(Ctx&);
Answer edit_role(Ctx&);
Answer delete_role(Ctx&);

// members.cpp
Answer list_members(Ctx&);
Answer get_member(Ctx&);
Answer edit_member(Ctx&);
Answer edit_me(Ctx&);
Answer kick_member(Ctx&);
Answer add_member_role(Ctx&);
Answer remove_member_role(Ctx&);

// bans.cpp
Answer list_bans(Ctx&);
Answer get_ban(Ctx&);
Answer create_ban(Ctx&);
Answer remove_ban(Ctx&);

// audit_log.cpp
Answer get_audit_log(Ctx&);

// channels.cpp: channels, positions, overwrites, threads
Answer list_channels(Ctx&);
Answer create_channel(Ctx&);
Answer move_channels(Ctx&);
Answer get_channel(Ctx&);
Answer edit_channel(Ctx&);
Answer delete_channel(Ctx&);
Answer put_overwrite(Ctx&);
Answer delete_overwrite(Ctx&);
Answer create_thread(Ctx&);
Answer list_active_threads(Ctx&);

// messages.cpp
Answer list_messages(Ctx&);
Answer get_message(Ctx&);
Answer create_message(Ctx&);
Answer edit_message(Ctx&);
Answer delete_message(Ctx&);
Answer bulk_delete(Ctx&);

// webhooks.cpp
Answer list_channel_webhooks(Ctx&);
Answer list_guild_webhooks(Ctx&);
Answer create_webhook(Ctx&);
Answer get_webhook(Ctx&);
Answer edit_webhook(Ctx&);
Answer delete_webhook(Ctx&);
Answer delete_webhook_token(Ctx&);
Answer execute_webhook(Ctx&);

// invites.cpp
Answer list_channel_invites(Ctx&);
Answer list_guild_invites(Ctx&);
Answer create_invite(Ctx&);
Answer get_invite(Ctx&);
Answer delete_invite(Ctx&);

// emojis_stickers.cpp
Answer list_emojis(Ctx&);
Answer get_emoji(Ctx&);
Answer create_emoji(Ctx&);
Answer edit_emoji(Ctx&);
Answer delete_emoji(Ctx&);
Answer list_stickers(Ctx&);
Answer get_sticker(Ctx&);
Answer create_sticker(Ctx&);
Answer edit_sticker(Ctx&);
Answer delete_sticker(Ctx&);

// interactions.cpp
Answer interaction_callback(Ctx&);
Answer get_token_message(Ctx&);
Answer edit_token_message(Ctx&);
Answer delete_token_message(Ctx&);

}  // namespace emulator::rest
