// Discord's permission computation: base permissions from @everyone and the member's roles,
// owner and Administrator bypasses, channel overwrites in Discord's order, and the timeout mask.
#pragma once
#include "emulator/world.hpp"

#include <cstdint>

namespace emulator::perm {

// The 1 is widened before the shift, since a plain int could not hold the higher bits. `n` must
// lie between 0 and 63: bit(3) is 8, bit(10) is 1024.
inline constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

inline constexpr std::uint64_t create_instant_invite = bit(0);
// Bits 1 to 5 are left out of everyone_default, so a member gets them through another role, the
// bypasses or an explicit grant.
inline constexpr std::uint64_t kick_members = bit(1);
inline constexpr std::uint64_t ban_members = bit(2);
inline constexpr std::uint64_t administrator = bit(3);
inline constexpr std::uint64_t manage_channels = bit(4);
inline constexpr std::uint64_t manage_guild = bit(5);
inline constexpr std::uint64_t add_reactions = bit(6);
inline constexpr std::uint64_t view_audit_log = bit(7);
inline constexpr std::uint64_t priority_speaker = bit(8);
inline constexpr std::uint64_t stream = bit(9);
// Part of timeout_mask together with read_message_history: a timed-out member can still read but
// not write.
inline constexpr std::uint64_t view_channel = bit(10);
inline constexpr std::uint64_t send_messages = bit(11);
inline constexpr std::uint64_t send_tts_messages = bit(12);
inline constexpr std::uint64_t manage_messages = bit(13);
inline constexpr std::uint64_t embed_links = bit(14);
inline constexpr std::uint64_t attach_files = bit(15);
inline constexpr std::uint64_t read_message_history = bit(16);
inline constexpr std::uint64_t mention_everyone = bit(17);
inline constexpr std::uint64_t use_external_emojis = bit(18);
inline constexpr std::uint64_t view_guild_insights = bit(19);
inline constexpr std::uint64_t connect = bit(20);
inline constexpr std::uint64_t speak = bit(21);
// Bits 22 to 24 act on other members in voice and are not in everyone_default, unlike connect,
// speak and use_vad around them.
inline constexpr std::uint64_t mute_members = bit(22);
inline constexpr std::uint64_t deafen_members = bit(23);
inline constexpr std::uint64_t move_members = bit(24);
inline constexpr std::uint64_t use_vad = bit(25);
// Covers the member's own nickname and is held by default; manage_nicknames, for other members'
// nicknames, is not.
inline constexpr std::uint64_t change_nickname = bit(26);
inline constexpr std::uint64_t manage_nicknames = bit(27);
inline constexpr std::uint64_t manage_roles = bit(28);
inline constexpr std::uint64_t manage_webhooks = bit(29);
inline constexpr std::uint64_t manage_guild_expressions = bit(30);
inline constexpr std::uint64_t use_application_commands = bit(31);
// The first value that no longer fits in 32 bits (4294967296). Masks must stay std::uint64_t
// throughout, or this and the later permissions are silently lost.
inline constexpr std::uint64_t request_to_speak = bit(32);
inline constexpr std::uint64_t manage_events = bit(33);
inline constexpr std::uint64_t manage_threads = bit(34);
inline constexpr std::uint64_t create_public_threads = bit(35);
inline constexpr std::uint64_t create_private_threads = bit(36);
inline constexpr std::uint64_t use_external_stickers = bit(37);
// Separate from send_messages: a role that may write in a channel needs this bit to write in its
// threads.
inline constexpr std::uint64_t send_messages_in_threads = bit(38);
inline constexpr std::uint64_t use_embedded_activities = bit(39);
// The permission to time members out, not in everyone_default.
inline constexpr std::uint64_t moderate_members = bit(40);
inline constexpr std::uint64_t view_creator_monetization_analytics = bit(41);
inline constexpr std::uint64_t use_soundboard = bit(42);
inline constexpr std::uint64_t create_guild_expressions = bit(43);
inline constexpr std::uint64_t create_events = bit(44);
inline constexpr std::uint64_t use_external_sounds = bit(45);
inline constexpr std::uint64_t send_voice_messages = bit(46);
// Bits 47 and 48 have no name here, so the numbering jumps from 46 to 49.
inline constexpr std::uint64_t send_polls = bit(49);
inline constexpr std::uint64_t use_external_apps = bit(50);

// bit(47) - 1 sets bits 0 to 46 in one go; bits 49 and 50 are added by name and 47 and 48 stay
// clear. A new permission above bit 46 must be added here by hand.
inline constexpr std::uint64_t all = (bit(47) - 1) | send_polls | use_external_apps;

// What a fresh guild's @everyone role holds.
inline constexpr std::uint64_t everyone_default =
    create_instant_invite | add_reactions | stream | view_channel | send_messages |
    send_tts_messages | embed_links | attach_files | read_message_history | mention_everyone |
    use_external_emojis | connect | speak | use_vad | change_nickname | use_application_commands |
    request_to_speak | create_public_threads | create_private_threads | use_external_stickers |
    send_messages_in_threads | use_embedded_activities | use_soundboard | use_external_sounds |
    send_voice_messages | send_polls | use_external_apps;

// What a timed-out member keeps.
inline constexpr std::uint64_t timeout_mask = view_channel | read_message_history;

// Guild-level permissions of a user (0 when not a member).
std::uint64_t base(const World& world, const Guild& guild, Snowflake user_id);
// Permissions in a channel (threads use their parent's overwrites).
std::uint64_t in_channel(const World& world, const Guild& guild, const Channel& channel,
                         Snowflake user_id);

// No permission bit marks the owner, so ownership has to be asked for separately from any mask.
bool is_owner(const Guild& guild, Snowflake user_id);
// communication_disabled_until lies ahead.
bool timed_out(const World& world, const Member& member);

}  // namespace emulator::perm
