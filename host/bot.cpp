// The bot: its account and cache, the host program's hooks, the listener bus it forwards to, and
// its loggers and settings. Gateway events, cogs and extensions have sources of their own.
#include "host/bot.hpp"

#include "host/commands.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/models/payload.hpp"
#include "host/state.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

namespace host {

// The members depend on each other in order: logger() reads loop_ and fills options_.loggers, so
// both must be initialized before log_, and log_ before rest_, state_ and events_, which take it.
Bot::Bot(EventLoop& loop, RestTransport& rest, GatewayTransport& gateway, BotOptions options)
    : loop_(loop),
      gateway_(gateway),
      options_(std::move(options)),
      log_(logger(kHostLogger)),
      rest_(rest, loop.clock(), options_.rest, log_),
      state_(std::make_unique<State>(loop.executor(), loop.clock(), rest_, options_.cdn_base, log_)),
      commands_(std::make_unique<CommandRegistry>(*this)),
      events_(loop.executor(), loop.clock(), log_) {}

Bot::~Bot() {
    if (shard_wait_) shard_wait_->notify_all();
}

// An answer without a user object throws before self_user is touched, so an account set earlier
// stays.
Async<void> Bot::login() {
    auto answer = detail::read_answer(*state_, co_await rest_.get("/users/@me"));
    auto me = answer.object();
    if (!me) throw MalformedPayload("Discord answered the login without the bot's user");
    state_->self_user = std::make_shared<User>(state_.get(), *me);
}

// Returns at once when the clock is confirmed already. Otherwise it asks one request at a time
// until the clock is confirmed, the tries run out or the limit passes. An unconfirmed clock gives
// a warning and false, not an exception.
Async<bool> Bot::confirm_clock(Duration limit) {
    if (clock().confirmed()) co_return true;
    // Enough for answers that agree on another time to step the clock, one dated off among them.
    constexpr int kAsks = 2 * Clock::kAgreeingAnswers;
    // The bot comes in as a parameter, which the coroutine's own frame holds, so the lambda needs
    // no captures.
    auto ask = [](Bot& bot) -> Async<void> {
        for (int asked = 0; asked < kAsks && !bot.clock().confirmed(); ++asked) {
            try {
                // Its answer's Date is what counts, whatever the answer says.
                co_await bot.rest_.get("/users/@me");
            } catch (const std::exception& e) {
                // A failed ask still uses up one of the kAsks tries. Cancelled does not derive
                // from std::exception, so it passes this handler and ends the loop.
                bot.log_->debug("Asking Discord the time failed: {}", e.what());
            }
        }
    };
    co_await with_timeout(clock(), ask(*this), limit);
    if (clock().confirmed()) co_return true;
    log_->warn("Discord's answers have not confirmed the clock within {:.0f} s: the machine's clock is used as it "
               "reads until they do",
               limit.count());
    co_return false;
}

// Forgets the last session's close first; otherwise wait_until_ready() would throw the old reason
// while the new session is still starting.
void Bot::connect() {
    gateway_close_.reset();
    ready_shards_.clear();
    shards_waited_ = false;
    // The member is emptied before the notify, so whatever runs on waking finds no stale signal in
    // it.
    if (auto wait = std::exchange(shard_wait_, nullptr)) wait->notify_all();
    log_->debug("Identifying with intents {}", intents::names(options_.intents));
    gateway_.connect(*this, options_.intents);
}

void Bot::close() { gateway_.disconnect(); }

// The close is recorded before anyone is told, so a waiter or hook that looks at the bot's state
// already finds it.
void Bot::closed(const GatewayClose& close) {
    gateway_close_ = close;
    // No reconnect: a refused identify (bad token, shard or intents) would be refused again.
    if (close.code == 0)
        log_->error("The gateway session could not start: {}", close.reason);
    else
        log_->error("Gateway closed by Discord with {}: {}", close.code, close.reason);
    // Tasks already waiting get the same GatewayClosed that later callers of wait_until_ready()
    // get from gateway_close_. Once ready_ is set, that method no longer waits.
    if (!ready_) events_.fail_waiters("ready", std::make_exception_ptr(GatewayClosed(close.code, close.reason)));
    for (const auto& hook : close_hooks_) hook();
}

void Bot::resumed(const SessionResumed& resumed) {
    // The guilds the resumed session carries: those of its shard.
    const auto count = static_cast<std::uint64_t>(std::max(resumed.shard_count, 1));
    // A guild's shard is its id without the low 22 bits, modulo the shard count: id 20971520
    // shifts to 5, which with 2 shards is shard 1. The count is raised to at least 1 above, so the
    // modulo never divides by zero.
    for (const auto& [id, guild] : state_->guilds)
        if (static_cast<int>((id >> 22) % count) == resumed.shard)
            events_.emit(Event::guild_resumed, guild, resumed.heard_until);
}

const UserPtr& Bot::user() const { return state_->self_user; }
GuildPtr Bot::get_guild(Snowflake id) const { return state_->get_guild(id); }

// Builds a separate list, so the caller can keep it across waits while guilds enter and leave the
// cache.
std::vector<GuildPtr> Bot::guilds() const {
    std::vector<GuildPtr> out;
    for (const auto& [id, g] : state_->guilds) out.push_back(g);
    return out;
}

// The bot's own account is held in self_user, so it is checked before the user cache; self_user
// may still be null before login.
UserPtr Bot::get_user(Snowflake id) const {
    if (state_->self_user && state_->self_user->id == id) return state_->self_user;
    return state_->get_user(id);
}

ChannelPtr Bot::get_channel(Snowflake id) const { return state_->find_channel(id); }
Clock& Bot::clock() { return loop_.clock(); }
Executor Bot::executor() { return loop_.executor(); }

// Asks Discord without looking in the cache first, then passes the answer through store_user(), so
// the caller gets the state's object for that user.
Async<UserPtr> Bot::fetch_user(Snowflake id) {
    auto answer = detail::read_answer(*state_, co_await rest_.get(fmt::format("/users/{}", id)));
    auto user = answer.object();
    if (!user) throw MalformedPayload("Discord answered a user read without the user");
    co_return state_->store_user(*user);
}

void Bot::add_ready_hook(std::function<Async<void>()> hook) { ready_hooks_.push_back(std::move(hook)); }

void Bot::add_close_hook(std::function<void()> hook) { close_hooks_.push_back(std::move(hook)); }

void Bot::add_interaction_handler(std::function<void(InteractionPtr)> handler) {
    interaction_handlers_.push_back(std::move(handler));
}

// ---------------------------------------------------------------- listeners

Bot::ListenerId Bot::add_listener(std::string event, std::vector<std::type_index> types, ErasedListener call,
                                  std::shared_ptr<void> owner, std::shared_ptr<TypedListener> typed) {
    return events_.add_listener(std::move(event), std::move(types), std::move(call), std::move(owner),
                                std::move(typed));
}

void Bot::remove_listener(ListenerId id) { events_.remove_listener(id); }

void Bot::dispatch(const std::string& event, EventArgs args) { events_.dispatch(event, std::move(args)); }

Async<EventArgs> Bot::wait_for(std::string event, std::function<bool(const EventArgs&)> check,
                               std::optional<Duration> timeout) {
    return events_.wait_for(std::move(event), std::move(check), timeout);
}

// ready_ is tested before gateway_close_, so a bot that became ready and was closed later returns
// here instead of throwing. A close before that throws at once, since no ready event would come to
// end the wait.
Async<void> Bot::wait_until_ready() {
    if (ready_) co_return;
    if (gateway_close_) throw GatewayClosed(gateway_close_->code, gateway_close_->reason);
    std::function<bool(const EventArgs&)> any = [](const EventArgs&) { return true; };
    co_await events_.wait_for("ready", std::move(any));
}

// ---------------------------------------------------------------- loggers and settings

std::shared_ptr<spdlog::logger> Bot::logger(const std::string& name) {
    // Indexing adds an empty slot for a new name, and the reference lets the branches below fill
    // it in place. Later calls with that name then return the same logger, and one supplied in the
    // options is used as it is.
    auto& slot = options_.loggers[name];
    if (slot) return slot;
    if (!options_.log_sinks.empty()) {
        slot = std::make_shared<spdlog::logger>(name, options_.log_sinks.begin(), options_.log_sinks.end());
        // spdlog loggers start at info, which would drop the debug records before they reach the
        // sinks.
        slot->set_level(spdlog::level::debug);
    } else if (name == kHostLogger) {
        // The bot's own records go where its loop's go unless the program says otherwise.
        slot = loop_.logger();
    } else {
        slot = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
        slot->set_level(spdlog::level::debug);
    }
    return slot;
}

// The options override the process environment. A variable set to an empty text comes back as an
// empty string, not as none. The value is copied because getenv's pointer may not outlive a later
// change to the environment.
std::optional<std::string> Bot::environment(const std::string& name) const {
    if (auto it = options_.environment.find(name); it != options_.environment.end()) return it->second;
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

}  // namespace host
