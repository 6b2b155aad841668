// Change detection and auto-revert: role permission grants, channel overwrites, the server's name
// and icon, nicknames and timeouts. Each change is charged, through the shared attribution, to the
// actor of the audit entry that records that very change; a dangerous grant and a server rename or
// icon change are undone every time, nicknames and timeouts once the actor reaches a limit.
#pragma once
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/models/channel.hpp"
#include "host/permissions.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovaraze {

class Backup;
class ConfigStore;
class Enforcement;

// The grants stripped from a role on every occurrence, in the order they are tested and reported.
inline constexpr std::array<const char*, 7> kAdminPermissions{"administrator", "manage_guild",  "manage_roles",
                                                              "manage_channels", "ban_members", "kick_members",
                                                              "manage_webhooks"};
inline constexpr std::array<const char*, 1> kCriticalPermissions{"mention_everyone"};

// One line per permission name for an embed field: "• Manage Roles", joined by newlines.
std::string permission_bullets(const std::vector<std::string>& names);
// The names for a log line: "['administrator', 'manage_guild']".
std::string permission_list_text(const std::vector<std::string>& names);

class Revert {
public:
    Revert(const Context& context, ConfigStore& configs, Attribution& attribution, Enforcement& enforcement,
           Backup& backup);

    host::Async<void> on_guild_role_update(host::RolePtr before, host::RolePtr after);
    host::Async<void> on_guild_channel_update(host::ChannelPtr before, host::ChannelPtr after);
    host::Async<void> on_guild_update(host::GuildPtr before, host::GuildPtr after);
    host::Async<void> on_member_update(host::MemberPtr before, host::MemberPtr after);
    // After a session that identified anew: the guild's entries of the gap whose events were lost,
    // oldest first, go through the counting and the reverts their listeners would have taken them
    // through live (entries of other kinds are left alone). Answers how many were counted and
    // whom to punish; the caller punishes.
    host::Async<MissedCount> count_missed(host::GuildPtr guild, std::vector<AuditEntryPtr> entries);

    // The nickname-revert throttle, guild id -> member id -> value: the monotonic reading before
    // which that member's nickname is not edited again, and the member's back-off base (seconds)
    // after failed edits.
    using MemberTable = std::unordered_map<Snowflake, std::unordered_map<Snowflake, double>>;
    const MemberTable& nick_revert_cooldowns() const noexcept { return _nick_revert_cooldowns; }
    const MemberTable& nick_revert_backoff() const noexcept { return _nick_revert_backoff; }

private:
    // ---- members ----
    host::Async<void> _handle_nickname_change(host::MemberPtr before, host::MemberPtr after);
    host::Async<void> _handle_timeout_change(host::MemberPtr before, host::MemberPtr after);
    // The "after" objects are the cache's, which later events change in place: a check matches
    // the audit entry by the state before the change and takes the new state from the entry.
    // `arrived`: when the event arrived, wall seconds.
    host::Async<void> check_nickname(host::MemberPtr member, std::optional<std::string> old_nick, double arrived);
    // A nickname change alone: its lookup waits as a record (a flood of renames would otherwise
    // hold one suspended listener each), and what follows the entry runs as its own task.
    void watch_nickname(const host::MemberPtr& before, host::MemberPtr after);
    // The change's entry found (or the error of the read that looked for it): counted against its
    // actor unless the member renamed themselves, and set back at the limit.
    host::Async<void> count_nickname(host::MemberPtr member, std::optional<std::string> old_nick, AuditEntryPtr entry,
                                     std::exception_ptr error);
    // A nickname change's entry, as the live listener and the look-back take it: counted against
    // its actor unless the member renamed themselves, and at the limit the nickname set back to
    // `old_nick` (`member`: none when they are gone). The charge's actor is set when the entry
    // was counted, `at_limit` when that actor is to be punished; the caller punishes.
    host::Async<Charge> take_nickname_change(host::GuildPtr guild, host::MemberPtr member,
                                             std::optional<std::string> old_nick, AuditEntryPtr entry);
    // At the limit: the nickname set back; true unless a cooldown holds it (then the actor is
    // not punished either).
    host::Async<bool> revert_nickname(host::GuildPtr guild, host::MemberPtr member, std::optional<std::string> nick,
                                      host::AccountPtr actor);
    host::Async<void> check_timeout(host::MemberPtr after, double arrived);
    // A timeout's entry, as the live listener and the look-back take it: counted, and at the
    // limit lifted again (`member`: none when they are gone). The caller punishes.
    host::Async<Charge> take_timeout(host::GuildPtr guild, host::MemberPtr member, AuditEntryPtr entry);
    // At the limit: the member's timeout lifted and the attack reported.
    host::Async<void> lift_timeout(host::GuildPtr guild, host::MemberPtr member, host::AccountPtr actor);

    // ---- roles ----
    host::Async<void> check_role_update(host::RolePtr role, host::Permissions before, double arrived);
    // The role's permissions changed from `before` to `after` by `actor`, as `entry` records: counted
    // for it (kept with its moment), and a dangerous grant stripped again (not when the role is
    // gone). True when the actor is to be punished.
    host::Async<bool> count_role_update(host::GuildPtr guild, host::RolePtr role, host::AccountPtr actor,
                                        AuditEntryPtr entry, host::Permissions before, host::Permissions after);
    host::Async<bool> strip_admin_grant(host::GuildPtr guild, host::RolePtr role, host::AccountPtr actor,
                                        AuditEntryPtr entry, std::vector<std::string> added);
    host::Async<bool> strip_mention_grant(host::GuildPtr guild, host::RolePtr role, host::AccountPtr actor,
                                          AuditEntryPtr entry, std::vector<std::string> added);

    // ---- the server's name and icon ----
    // A server update's name and icon on both sides.
    struct ServerChange {
        std::string old_name, new_name;
        std::optional<std::string> old_icon, new_icon;  // icon hashes
    };
    host::Async<void> check_guild_update(host::GuildPtr guild, ServerChange change, double arrived);
    host::Async<void> revert_name(host::GuildPtr guild, std::string original, std::string malicious,
                                  host::AccountPtr actor);
    host::Async<void> revert_icon(host::GuildPtr guild, host::AccountPtr actor);
    // A rename (`name`) or icon change counted for its entry (kept with its moment); at the limit
    // reported. True when the actor is to be punished.
    host::Async<bool> count_server_change(host::GuildPtr guild, host::AccountPtr actor, AuditEntryPtr entry,
                                          bool name);
    // The icon to put back and the status text that says what happens to it.
    struct IconChoice {
        std::optional<std::string> bytes;  // none: the icon is removed
        std::string status;
    };
    host::Async<IconChoice> icon_from_backup(Snowflake guild_id);

    // ---- channel overwrites ----
    host::Async<void> check_overwrites(host::ChannelPtr channel, host::Overwrites before, host::Overwrites after,
                                       double arrived);

    const Context& context_;
    ConfigStore& configs_;
    Attribution& attribution_;
    Enforcement& enforcement_;
    Backup& backup_;
    MemberTable _nick_revert_cooldowns;
    MemberTable _nick_revert_backoff;
};

}  // namespace dovaraze
