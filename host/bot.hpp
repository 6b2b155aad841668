// The bot: gateway events into the cache and out to listeners, REST through the models,
// extensions and their cogs.
#pragma once
#include "host/async.hpp"
#include "host/cog.hpp"
#include "host/events.hpp"
#include "host/extension.hpp"
#include "host/intents.hpp"
#include "host/models/base.hpp"
#include "host/rest_client.hpp"
#include "host/timeout.hpp"
#include "host/transport.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace host {

class EventLoop;
class State;
class CommandRegistry;

struct BotOptions {
    std::vector<std::string> prefixes{"!"};
    // The gateway intents the bot identifies with (Discord's bit values). Privileged ones
    // (members, presences, message content) must be asked for, and the application approved.
    intents::Intents intents = intents::unprivileged;
    std::vector<std::filesystem::path> extension_dirs;
    std::string cdn_base = "https://cdn.discordapp.com";
    RestOptions rest;
    // With several shards, how long after the first shard's READY the bot waits for the others'
    // guilds before it is ready anyway (each shard's events are handled from its own READY on).
    Duration shards_ready_wait{120.0};
    // Loggers the host program configured, by name; "host" takes the bot's own records. A name
    // not listed here gets a logger made on first use that writes to `log_sinks`; with none,
    // "host" is the loop's logger (EventLoop::logger) and other names drop their records.
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> log_sinks;
    // Settings the extensions read as environment variables: these first, then the process's own.
    std::map<std::string, std::string> environment;
};

class Bot : public GatewayReceiver {
public:
    Bot(EventLoop& loop, RestTransport& rest, GatewayTransport& gateway, BotOptions options = {});
    ~Bot() override;
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // Authenticates over REST (GET /users/@me) so user() is known before the gateway opens,
    // as hosts that load extensions before connecting expect.
    Async<void> login();
    // Asks Discord (GET /users/@me) until its answers have confirmed the clock
    // (Clock::confirmed), a few times at most: true at once when they have already. False, said
    // in the log, when `limit` passes first or the asks are spent (Discord not answering, or its
    // answers not agreeing); the clock then stays the machine's, as it read at the start.
    Async<bool> confirm_clock(Duration limit);
    // Opens the gateway with the options' intents; READY and the guilds follow as events, or
    // Discord closes the session (see gateway_close()). With GUILD_MEMBERS each guild's member
    // list is asked for too (Discord sends only the bot's own member with the guild), and the
    // bot is ready once the guilds and their members are in. When the session later has to
    // identify anew (its events lost, not resumed), each of its guilds is dispatched as
    // "guild_resync" when its GUILD_CREATE has refreshed it, before any event of the new session
    // about it. When a session resumes, each guild it carries is dispatched as "guild_resumed" with
    // the moment the session last heard from Discord before the drop (its events since came
    // replayed, late).
    void connect();
    void close();
    // How Discord ended the session, when it did; none while open or never opened.
    const std::optional<GatewayClose>& gateway_close() const { return gateway_close_; }

    // --- state (never waits) ---
    const UserPtr& user() const;  // the bot's own account; none before READY
    bool is_ready() const { return ready_; }
    GuildPtr get_guild(Snowflake id) const;
    std::vector<GuildPtr> guilds() const;
    UserPtr get_user(Snowflake id) const;
    ChannelPtr get_channel(Snowflake id) const;  // any guild's channel or thread

    // Throws GatewayClosed when Discord closes the session before the bot is ready.
    Async<void> wait_until_ready();
    Async<UserPtr> fetch_user(Snowflake id);

    EventLoop& loop() { return loop_; }
    Clock& clock();
    Executor executor();
    RestClient& rest() { return rest_; }
    State& state() { return *state_; }
    const BotOptions& options() const { return options_; }
    // The logger of that name for this bot (see BotOptions::loggers); the same one every time.
    std::shared_ptr<spdlog::logger> logger(const std::string& name);
    // An environment setting as this bot's extensions see it; none when unset.
    std::optional<std::string> environment(const std::string& name) const;

    // The text commands of the added cogs (and of the host program). Messages that are
    // commands run as their own tasks; failures go to its error handler.
    CommandRegistry& commands() { return *commands_; }

    // The host program's own on-ready work, run (as its own task) each time the bot gets ready.
    void add_ready_hook(std::function<Async<void>()> hook);
    // Called (on the loop) when Discord ends the session, once gateway_close() says how; a live
    // program stops its loop there.
    void add_close_hook(std::function<void()> hook);
    // Every INTERACTION_CREATE, synchronously, before the "interaction" listeners.
    void add_interaction_handler(std::function<void(InteractionPtr)> handler);

    // --- listeners ---
    using ListenerId = EventBus::ListenerId;
    // `owner` is kept alive while a call runs. Throws std::invalid_argument when the types do
    // not match a known event's.
    ListenerId add_listener(std::string event, std::vector<std::type_index> types, ErasedListener call,
                            std::shared_ptr<void> owner = nullptr, std::shared_ptr<TypedListener> typed = nullptr);
    template <class... A>
    ListenerId add_listener(std::string event, std::type_identity_t<std::function<Async<void>(A...)>> fn) {
        auto typed = typed_listener<A...>(fn);
        return add_listener(std::move(event), signature_of<A...>(), erase_listener(std::move(fn)), nullptr,
                            std::move(typed));
    }
    void remove_listener(ListenerId id);
    // Wakes matching waiters, then starts one task per listener ("on_<event>").
    void dispatch(const std::string& event, EventArgs args);

    // Waits for the next `event` whose arguments pass `check`; throws TimeoutError when
    // `timeout` passes first. Events before the call are not seen.
    Async<EventArgs> wait_for(std::string event, std::function<bool(const EventArgs&)> check,
                              std::optional<Duration> timeout = std::nullopt);
    // Single-argument events, typed: wait_for<MessagePtr>("message", check, 30s).
    template <class T>
    Async<T> wait_for(std::string event, std::function<bool(const T&)> check, std::optional<Duration> timeout) {
        std::function<bool(const EventArgs&)> erased = [check = std::move(check)](const EventArgs& a) {
            return !a.empty() && (!check || check(std::any_cast<const T&>(a.front())));
        };
        EventArgs args = co_await wait_for(std::move(event), std::move(erased), timeout);
        co_return std::any_cast<T>(args.front());
    }

    // --- cogs and extensions ---
    // Awaits cog_load, then registers the cog's listeners. Errors propagate unchanged.
    Async<void> add_cog(std::shared_ptr<Cog> cog);
    // Unregisters the listeners, then awaits cog_unload. Returns the cog, or none.
    Async<std::shared_ptr<Cog>> remove_cog(std::string name);
    std::shared_ptr<Cog> get_cog(const std::string& name) const;
    std::vector<std::shared_ptr<Cog>> cogs() const;

    // Opens lib<name>.so from the extension folders and awaits its setup. Throws ExtensionFailed.
    Async<void> load_extension(std::string name);
    // Removes the cogs the extension added, awaiting each one's unload. The library stays
    // mapped: coroutine frames of its code may still be alive. Throws ExtensionFailed for an
    // extension that is not loaded (or is being unloaded).
    Async<void> unload_extension(std::string name);
    std::vector<std::string> extensions() const;

    // GatewayReceiver
    void receive(const GatewayEvent& event) override;
    void receive_parsed(const ParsedEvent& event) override;
    // The dispatch names receive() acts on, in name order; every other event is ignored.
    static std::vector<std::string_view> handled_events();
    void closed(const GatewayClose& close) override;
    void resumed(const SessionResumed& resumed) override;

private:
    // The gateway event handlers (gateway_events.cpp) keep the cache and the ready state.
    friend struct GatewayHandlers;
    void set_ready();

    EventLoop& loop_;
    GatewayTransport& gateway_;
    BotOptions options_;
    std::shared_ptr<spdlog::logger> log_;  // logger("host")
    RestClient rest_;
    std::unique_ptr<State> state_;
    std::unique_ptr<CommandRegistry> commands_;
    bool ready_ = false;
    std::optional<GatewayClose> gateway_close_;
    std::set<Snowflake> pending_guilds_;
    // The shards whose READY came since connect(); with several, the bot is ready once all have
    // sent their guilds, or when `shard_wait_` ends (shards_ready_wait after the first).
    std::set<int> ready_shards_;
    std::shared_ptr<Wakeup> shard_wait_;
    bool shards_waited_ = false;
    // Guilds whose member list is still coming in chunks, with the nonce of the request their
    // chunks answer (chunks of earlier or other requests do not complete it); the bot is ready
    // once they are in.
    std::map<Snowflake, std::string> chunking_guilds_;
    std::uint64_t member_requests_ = 0;
    // Guilds of a session that identified anew, until their GUILD_CREATE is in (guild_resync);
    // their events since the last session's end were lost.
    std::set<Snowflake> resyncing_guilds_;
    std::vector<std::function<Async<void>()>> ready_hooks_;
    std::vector<std::function<void()>> close_hooks_;
    std::vector<std::function<void(InteractionPtr)>> interaction_handlers_;
    EventBus events_;
    struct CogEntry {
        std::shared_ptr<Cog> cog;
        std::vector<ListenerId> listeners;
        std::string extension;
    };
    std::vector<CogEntry> cogs_;
    struct ExtensionEntry {
        std::string name;
        void* handle = nullptr;
    };
    std::vector<ExtensionEntry> extensions_;
    std::string loading_extension_;
};

}  // namespace host
