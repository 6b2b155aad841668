// Cogs: the base of an extension's object, and the bot's set of added cogs with their listeners
// and commands.
#include "host/cog.hpp"

#include "host/bot.hpp"
#include "host/commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace host {

// ---------------------------------------------------------------- Cog

Cog::Cog(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
// The destructor is virtual and the bot holds its cogs as shared_ptr of Cog, so the derived object
// is destroyed whole when the last holder lets go.
Cog::~Cog() = default;
Async<void> Cog::cog_load() { co_return; }
Async<void> Cog::cog_unload() { co_return; }

// Compares names within this one cog only. A clash with a command of another cog is found later,
// by check_cog, when the bot adds the cog.
void Cog::add_root(CommandPtr root) {
    for (const auto& c : commands_)
        if (c->name() == root->name())
            throw std::invalid_argument("cog '" + name_ + "' declares the command '" + root->name() + "' twice");
    // Set before group() hands the new group back: Group::add copies this pointer to entries as
    // they are added, so a group without it would give its subcommands no cog.
    root->cog_ = this;
    commands_.push_back(std::move(root));
}

// ---------------------------------------------------------------- the bot's cogs

Async<void> Bot::add_cog(std::shared_ptr<Cog> cog) {
    if (!cog) throw std::invalid_argument("add_cog: no cog");
    if (get_cog(cog->qualified_name()))
        throw std::invalid_argument(fmt::format("Cog named '{}' already loaded", cog->qualified_name()));
    // Signatures are checked before cog_load so a wrong declaration fails without side effects.
    for (const auto& spec : cog->listeners())
        if (const auto* expected = event_signature(spec.event); expected && *expected != spec.arg_types)
            throw std::invalid_argument(fmt::format("listener for '{}' of cog '{}' must take {}", spec.event,
                                                    cog->qualified_name(), describe_signature(*expected)));
    commands_->check_cog(*cog);
    // Copied before the wait below, since the member may change while cog_load is suspended.
    std::string extension = loading_extension_;
    // Nothing of the cog is registered yet, so an exception from here leaves the bot's listeners,
    // commands and cog list as they were.
    co_await cog->cog_load();
    CogEntry entry{cog, {}, extension};
    for (const auto& spec : cog->listeners())
        entry.listeners.push_back(add_listener(spec.event, spec.arg_types, spec.call, cog, spec.typed));
    commands_->add_cog(cog);
    cogs_.push_back(std::move(entry));
}

// The name is taken by value because the coroutine reads it again after a wait, when a caller's
// string might be gone. An unknown name gives null and changes nothing.
Async<std::shared_ptr<Cog>> Bot::remove_cog(std::string name) {
    auto it = std::find_if(cogs_.begin(), cogs_.end(), [&](const CogEntry& e) { return e.cog->qualified_name() == name; });
    if (it == cogs_.end()) co_return nullptr;
    // Out of the bot at once, before any wait: no event or command reaches it while it unloads.
    CogEntry entry = std::move(*it);
    cogs_.erase(it);
    // The ids were collected by add_cog for this purpose, so only this cog's own listeners go.
    for (ListenerId id : entry.listeners) remove_listener(id);
    commands_->remove_cog(entry.cog.get());
    std::string error;
    try {
        // The moved entry still holds the shared_ptr, which keeps the cog alive through this wait
        // although cogs_ no longer has it.
        co_await entry.cog->cog_unload();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) log_->error("Ignoring exception in cog_unload of {}: {}", name, error);
    co_return entry.cog;
}

std::shared_ptr<Cog> Bot::get_cog(const std::string& name) const {
    for (const auto& e : cogs_)
        if (e.cog->qualified_name() == name) return e.cog;
    return nullptr;
}

// Returns a copy, so a caller may add or remove cogs while walking the result.
std::vector<std::shared_ptr<Cog>> Bot::cogs() const {
    std::vector<std::shared_ptr<Cog>> out;
    for (const auto& e : cogs_) out.push_back(e.cog);
    return out;
}

}  // namespace host
