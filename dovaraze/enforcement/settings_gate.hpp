// Who may change what the protection does or holds. The protection already trusts the guild
// owner and the whitelisted members: it never counts or punishes them. Only they may switch it
// off or loosen it; anyone else with Administrator is exactly whom it watches. Who is trusted is
// the owner's alone to change: a trusted administrator who could whitelist others could plant an
// alt account or a bot the protection never sees, trusted still after its maker is removed.
// The commands, the panels and the typed dialogs all ask here, and every refusal of an
// administrator is reported in the log channel, since one trying to weaken the protection is
// itself a sign of an attack.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/commands.hpp"
#include "host/models/base.hpp"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace dovaraze {

class ConfigStore;
class Enforcement;

// What a command or control changes: the settings, or who is trusted (the whitelist).
enum class Change { settings, trust };

// The answer a member gets who may not change the settings: who may, and how the owner
// delegates.
std::string settings_refusal();
// The answer an administrator other than the owner gets who tries to change the whitelist.
std::string trust_refusal();

// Raised by the gate's command check for an administrator the protection does not trust with
// the change.
class SettingsRefused : public host::CheckFailure {
public:
    explicit SettingsRefused(Change change = Change::settings)
        : host::CheckFailure(change == Change::trust ? trust_refusal() : settings_refusal()), change(change) {}
    Change change;
};

class SettingsGate {
public:
    // not_owner: an administrator, whitelisted or not, asking to change who is trusted.
    enum class Access { granted, not_administrator, not_trusted, not_owner };

    SettingsGate(const Context& context, ConfigStore& configs, Enforcement& enforcement);

    // The guild owner may always; any other member must hold Administrator and, for settings, be
    // on the guild's whitelist; nobody but the owner changes who is trusted. No member (an author
    // the cache does not hold as one) may not. Never waits.
    Access access(const host::Guild& guild, const host::Member* member, Change change = Change::settings);
    // The answer for a refused member who holds Administrator (not_trusted or not_owner).
    static std::string refusal(Access verdict);

    // The check of every command that changes settings (or, for Change::trust, the whitelist),
    // after the administrator check: throws SettingsRefused for an administrator it refuses.
    host::Check check(Change change = Change::settings);
    // Listens to the host's command errors: a refusal the check raised is reported.
    host::Async<void> on_command_error(host::ContextPtr ctx, std::exception_ptr error);

    // A reply typed into a dialog that makes `change`, opened by `ctx`: true when its author may
    // still make it; otherwise the channel is told (`administrator_text` for one who no longer
    // holds Administrator, the refusal for an administrator refused), the latter reported, and
    // false.
    host::Async<bool> admit_reply(host::ContextPtr ctx, host::MessagePtr reply, std::string what,
                                  std::string administrator_text = settings_refusal(),
                                  Change change = Change::settings);

    // Reports in the guild's log channel, as a warning, that `who` was refused `what` (a command
    // or control, as the report names it) in channel `channel_id` for the reason `verdict` gives
    // (not_trusted or not_owner); logged as a warning too. At most one report a member a minute:
    // the attempts in between are counted into the next one, so refusals cannot flood the log
    // channel or spend the bot's requests during an attack.
    host::Async<void> report(host::GuildPtr guild, host::AccountPtr who, std::string what, Snowflake channel_id,
                             Access verdict = Access::not_trusted);

    // The least time between two refusal reports about one member, in seconds.
    static constexpr double kReportInterval = 60;

private:
    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    // Expires with the gate: a reply answered while the protection is unloaded reports nothing.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    // Per (guild, member) refused: when (loop clock) the last report about them went out, and
    // how many attempts came since without one.
    struct RefusalReports {
        double last = 0;
        int held_back = 0;
    };
    std::map<std::pair<Snowflake, Snowflake>, RefusalReports> refusal_reports_;
};

}  // namespace dovaraze
