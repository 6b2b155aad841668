#include "host/bot.hpp"

#include "host/commands.hpp"
#include "host/ui.hpp"

#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/spawn.hpp"
#include "host/state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <dlfcn.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace host {

using namespace detail;
using Kind = State::Kind;

// ---------------------------------------------------------------- event signatures

const std::vector<std::type_index>* event_signature(const std::string& event) {
    static const std::unordered_map<std::string, std::vector<std::type_index>> table = {
        {"ready", {}},
        {"message", signature_of<MessagePtr>()},
        {"guild_channel_create", signature_of<ChannelPtr>()},
        {"guild_channel_delete", signature_of<ChannelPtr>()},
        {"guild_channel_update", signature_of<ChannelPtr, ChannelPtr>()},
        {"thread_create", signature_of<ThreadPtr>()},
        {"thread_delete", signature_of<ThreadPtr>()},
        {"thread_update", signature_of<ThreadPtr, ThreadPtr>()},
        {"guild_role_create", signature_of<RolePtr>()},
        {"guild_role_delete", signature_of<RolePtr>()},
        {"guild_role_update", signature_of<RolePtr, RolePtr>()},
        {"member_ban", signature_of<GuildPtr, UserPtr>()},
        {"member_unban", signature_of<GuildPtr, UserPtr>()},
        {"member_remove", signature_of<MemberPtr>()},
        {"member_join", signature_of<MemberPtr>()},
        {"member_update", signature_of<MemberPtr, MemberPtr>()},
        {"webhooks_update", signature_of<ChannelPtr>()},
        {"guild_integrations_update", signature_of<GuildPtr>()},
        {"invite_create", signature_of<InvitePtr>()},
        {"invite_delete", signature_of<InvitePtr>()},
        {"guild_update", signature_of<GuildPtr, GuildPtr>()},
        {"guild_join", signature_of<GuildPtr>()},
        {"guild_remove", signature_of<GuildPtr>()},
        {"guild_emojis_update", signature_of<GuildPtr, std::vector<EmojiPtr>, std::vector<EmojiPtr>>()},
        {"guild_stickers_update", signature_of<GuildPtr, std::vector<StickerPtr>, std::vector<StickerPtr>>()},
        {"interaction", signature_of<InteractionPtr>()},
    };
    auto it = table.find(event);
    return it == table.end() ? nullptr : &it->second;
}

std::string describe_signature(const std::vector<std::type_index>& types) {
    std::string out = "(";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) out += ", ";
        out += types[i].name();
    }
    return out + ")";
}

// ---------------------------------------------------------------- Bot

Bot::Bot(EventLoop& loop, RestTransport& rest, GatewayTransport& gateway, BotOptions options)
    : loop_(loop),
      gateway_(gateway),
      options_(std::move(options)),
      rest_(rest, loop.clock(), options_.rest),
      state_(std::make_unique<State>(loop.executor(), loop.clock(), rest_, options_.cdn_base)),
      commands_(std::make_unique<CommandRegistry>(*this)) {}

Bot::~Bot() = default;

Async<void> Bot::login() {
    json me = co_await rest_.get("/users/@me");
    state_->self_user = std::make_shared<User>(state_.get(), me);
}

void Bot::connect() { gateway_.connect(*this); }
void Bot::close() { gateway_.disconnect(); }

UserPtr Bot::user() const { return state_->self_user; }
GuildPtr Bot::get_guild(Snowflake id) const { return state_->get_guild(id); }

std::vector<GuildPtr> Bot::guilds() const {
    std::vector<GuildPtr> out;
    for (const auto& [id, g] : state_->guilds) out.push_back(g);
    return out;
}

UserPtr Bot::get_user(Snowflake id) const {
    if (state_->self_user && state_->self_user->id == id) return state_->self_user;
    return state_->get_user(id);
}

ChannelPtr Bot::get_channel(Snowflake id) const { return state_->find_channel(id); }
Clock& Bot::clock() { return loop_.clock(); }
Executor Bot::executor() { return loop_.executor(); }

Async<UserPtr> Bot::fetch_user(Snowflake id) {
    json answer = co_await rest_.get(fmt::format("/users/{}", id));
    co_return state_->store_user(answer);
}

void Bot::add_ready_hook(std::function<Async<void>()> hook) { ready_hooks_.push_back(std::move(hook)); }

void Bot::add_interaction_handler(std::function<void(InteractionPtr)> handler) {
    interaction_handlers_.push_back(std::move(handler));
}

// ---------------------------------------------------------------- waiting

struct Bot::Waiter {
    std::string event;
    std::function<bool(const EventArgs&)> check;
    asio::steady_timer* timer = nullptr;
    bool done = false;
    EventArgs result;
    std::exception_ptr error;
    void timer_cancel() {
        if (timer) timer->cancel();
    }
};

Async<EventArgs> Bot::wait_event(std::string event, std::function<bool(const EventArgs&)> check) {
    Waiter waiter;
    waiter.event = std::move(event);
    waiter.check = std::move(check);
    asio::steady_timer timer(loop_.executor(), asio::steady_timer::time_point::max());
    waiter.timer = &timer;
    auto list = waiters_;
    list->push_back(&waiter);
    auto pos = std::prev(list->end());
    // Unlinks the waiter however the frame ends, cancellation and destruction included.
    struct Unlink {
        std::shared_ptr<std::list<Waiter*>> list;
        std::list<Waiter*>::iterator pos;
        ~Unlink() { list->erase(pos); }
    } unlink{list, pos};
    boost::system::error_code ec;
    try {
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
        if (!waiter.done) throw Cancelled{};
    }
    if (!waiter.done) throw Cancelled{};
    if (waiter.error) std::rethrow_exception(waiter.error);
    co_return std::move(waiter.result);
}

Async<EventArgs> Bot::wait_for(std::string event, std::function<bool(const EventArgs&)> check,
                               std::optional<double> timeout) {
    if (!timeout) co_return co_await wait_event(std::move(event), std::move(check));
    auto waiting = wait_event(std::move(event), std::move(check));
    std::optional<EventArgs> result = co_await with_timeout(loop_.clock(), std::move(waiting), *timeout);
    if (!result) throw TimeoutError();
    co_return std::move(*result);
}

Async<void> Bot::wait_until_ready() {
    if (ready_) co_return;
    std::function<bool(const EventArgs&)> any = [](const EventArgs&) { return true; };
    co_await wait_event("ready", std::move(any));
}

// ---------------------------------------------------------------- listeners

Bot::ListenerId Bot::add_listener(std::string event, std::vector<std::type_index> types, ErasedListener call,
                                  std::shared_ptr<void> owner) {
    if (const auto* expected = event_signature(event); expected && *expected != types)
        throw std::invalid_argument(fmt::format("a listener for '{}' must take {}, not {}", event,
                                                describe_signature(*expected), describe_signature(types)));
    ListenerId id = next_listener_++;
    listeners_.emplace(id, Listener{std::move(event), std::make_shared<ErasedListener>(std::move(call)),
                                    std::move(owner)});
    return id;
}

void Bot::remove_listener(ListenerId id) { listeners_.erase(id); }

namespace {
Async<void> run_listener(std::shared_ptr<ErasedListener> call, std::shared_ptr<void> owner, EventArgs args) {
    co_await (*call)(args);
}
}  // namespace

void Bot::dispatch(const std::string& event, EventArgs args) {
    for (Waiter* w : *waiters_) {
        if (w->done || w->event != event) continue;
        try {
            if (!w->check || w->check(args)) {
                w->result = args;
                w->done = true;
            }
        } catch (...) {
            w->error = std::current_exception();
            w->done = true;
        }
        if (w->done) w->timer_cancel();
    }
    for (const auto& [id, l] : listeners_) {
        if (l.event != event) continue;
        spawn(loop_.executor(), run_listener(l.call, l.owner, args), "on_" + event);
    }
}

// ---------------------------------------------------------------- cogs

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
    std::string extension = loading_extension_;
    co_await cog->cog_load();
    CogEntry entry{cog, {}, extension};
    for (const auto& spec : cog->listeners())
        entry.listeners.push_back(add_listener(spec.event, spec.arg_types, spec.call, cog));
    commands_->add_cog(cog);
    cogs_.push_back(std::move(entry));
}

std::shared_ptr<Cog> Bot::remove_cog(const std::string& name) {
    auto it = std::find_if(cogs_.begin(), cogs_.end(), [&](const CogEntry& e) { return e.cog->qualified_name() == name; });
    if (it == cogs_.end()) return nullptr;
    CogEntry entry = std::move(*it);
    cogs_.erase(it);
    for (ListenerId id : entry.listeners) remove_listener(id);
    commands_->remove_cog(entry.cog.get());
    try {
        entry.cog->cog_unload();
    } catch (const std::exception& e) {
        host_logger()->error("Ignoring exception in cog_unload of {}: {}", name, e.what());
    }
    return entry.cog;
}

std::shared_ptr<Cog> Bot::get_cog(const std::string& name) const {
    for (const auto& e : cogs_)
        if (e.cog->qualified_name() == name) return e.cog;
    return nullptr;
}

std::vector<std::shared_ptr<Cog>> Bot::cogs() const {
    std::vector<std::shared_ptr<Cog>> out;
    for (const auto& e : cogs_) out.push_back(e.cog);
    return out;
}

// ---------------------------------------------------------------- extensions

ExtensionFailed::ExtensionFailed(std::string name, const std::string& message, std::exception_ptr original)
    : std::runtime_error(fmt::format("Extension '{}' raised an error: {}", name, message)),
      name_(std::move(name)),
      original_(original) {}

std::shared_ptr<spdlog::logger> Bot::logger(const std::string& name) {
    auto& slot = options_.loggers[name];
    if (!slot) {
        if (options_.log_sinks.empty()) {
            slot = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
        } else {
            slot = std::make_shared<spdlog::logger>(name, options_.log_sinks.begin(), options_.log_sinks.end());
        }
        slot->set_level(spdlog::level::debug);
    }
    return slot;
}

std::optional<std::string> Bot::environment(const std::string& name) const {
    if (auto it = options_.environment.find(name); it != options_.environment.end()) return it->second;
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

Async<void> Bot::load_extension(std::string name) {
    for (const auto& e : extensions_)
        if (e.name == name) throw ExtensionFailed(name, "the extension is already loaded");
    // Only plain module names: the name becomes part of a file name.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
        throw ExtensionFailed(name, "not a module name");
    std::string file = "lib" + name + ".so";
    void* handle = nullptr;
    std::string error;
    bool found = false;
    for (const auto& dir : options_.extension_dirs) {
        auto path = dir / file;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        found = true;
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* msg = dlerror();
            error = msg ? msg : "dlopen failed";
        }
        break;
    }
    if (!found) {
        handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* msg = dlerror();
            error = msg ? msg : "dlopen failed";
        }
    }
    if (!handle) throw ExtensionFailed(name, error);
    dlerror();
    using Entry = const ExtensionModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, HOST_EXTENSION_ENTRY_NAME));
    if (!entry) {
        const char* msg = dlerror();
        std::string text = fmt::format("no entry point '{}': {}", HOST_EXTENSION_ENTRY_NAME, msg ? msg : "");
        // Nothing of the library has run yet, so it can go again.
        dlclose(handle);
        throw ExtensionFailed(name, text);
    }
    const ExtensionModule* module = entry();
    if (!module || !module->setup) throw ExtensionFailed(name, "the entry point gave no setup function");
    std::string previous = loading_extension_;
    loading_extension_ = name;
    std::exception_ptr failure;
    try {
        co_await module->setup(*this);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    loading_extension_ = previous;
    if (failure) {
        // Undo what setup managed to add, so a failed load leaves no listener behind.
        std::vector<std::string> added;
        for (const auto& c : cogs_)
            if (c.extension == name) added.push_back(c.cog->qualified_name());
        for (const auto& c : added) remove_cog(c);
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = e.what();
        }
        throw ExtensionFailed(name, text, failure);
    }
    extensions_.push_back(ExtensionEntry{name, handle});
    host_logger()->info("Loaded extension {}", name);
}

void Bot::unload_extension(const std::string& name) {
    auto it = std::find_if(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.name == name; });
    if (it == extensions_.end()) throw ExtensionFailed(name, "the extension is not loaded");
    std::vector<std::string> owned;
    for (const auto& c : cogs_)
        if (c.extension == name) owned.push_back(c.cog->qualified_name());
    for (const auto& c : owned) remove_cog(c);
    extensions_.erase(it);
}

std::vector<std::string> Bot::extensions() const {
    std::vector<std::string> out;
    for (const auto& e : extensions_) out.push_back(e.name);
    return out;
}

// ---------------------------------------------------------------- gateway

void Bot::receive(const GatewayEvent& event) {
    try {
        handle(event);
    } catch (const std::exception& e) {
        host_logger()->error("Failed to handle gateway event {}: {}", event.name, e.what());
    }
}

void Bot::set_ready() {
    ready_ = true;
    for (const auto& hook : ready_hooks_) spawn(loop_.executor(), hook(), "ready hook");
    dispatch("ready", {});
}

namespace {
template <class T>
std::shared_ptr<T> as(const ObjectPtr& p) {
    return std::dynamic_pointer_cast<T>(p);
}
}  // namespace

void Bot::handle(const GatewayEvent& ev) {
    const std::string& n = ev.name;
    const json& d = ev.data;
    auto guild_of = [&]() -> GuildPtr {
        auto gid = opt_snowflake(d, "guild_id");
        return gid ? state_->get_guild(*gid) : nullptr;
    };

    if (n == "READY") {
        state_->self_user = std::make_shared<User>(state_.get(), d.at("user"));
        pending_guilds_.clear();
        if (const json* list = field(d, "guilds"))
            for (const auto& g : *list) pending_guilds_.insert(to_snowflake(g.at("id")));
        if (pending_guilds_.empty() && !ready_) set_ready();
    } else if (n == "GUILD_CREATE") {
        Snowflake gid = to_snowflake(d.at("id"));
        auto guild = state_->get_guild(gid);
        bool fresh = !guild;
        if (fresh) {
            guild = std::make_shared<Guild>(state_.get(), d);
            state_->guilds.emplace(gid, guild);
        }
        guild->fill(d);
        bool was_pending = pending_guilds_.erase(gid) > 0;
        if (!ready_) {
            if (pending_guilds_.empty()) set_ready();
        } else if (fresh && !was_pending) {
            dispatch("guild_join", {guild});
        }
    } else if (n == "GUILD_UPDATE") {
        auto guild = state_->get_guild(to_snowflake(d.at("id")));
        if (!guild) return;
        auto before = as<Guild>(state_->take_before(Kind::guild, 0, guild->id));
        if (!before) before = guild->clone();
        guild->update(d);
        if (const json* roles = field(d, "roles"))
            for (const auto& r : *roles) guild->store_role(r);
        dispatch("guild_update", {before, guild});
    } else if (n == "GUILD_DELETE") {
        Snowflake gid = to_snowflake(d.at("id"));
        auto guild = state_->get_guild(gid);
        if (!guild) return;
        if (bool_of(d, "unavailable")) {
            guild->unavailable = true;
            return;
        }
        state_->guilds.erase(gid);
        dispatch("guild_remove", {guild});
    } else if (n == "CHANNEL_CREATE") {
        auto guild = guild_of();
        if (!guild) return;
        if (auto ch = guild->store_channel(d)) dispatch("guild_channel_create", {ch});
    } else if (n == "CHANNEL_UPDATE") {
        auto guild = guild_of();
        if (!guild) return;
        Snowflake cid = to_snowflake(d.at("id"));
        auto existing = guild->get_channel(cid);
        auto before = as<GuildChannel>(state_->take_before(Kind::channel, guild->id, cid));
        if (!before && existing) before = existing->clone();
        auto after = guild->store_channel(d);
        if (before && after) dispatch("guild_channel_update", {before, after});
    } else if (n == "CHANNEL_DELETE") {
        auto guild = guild_of();
        if (!guild) return;
        Snowflake cid = to_snowflake(d.at("id"));
        ChannelPtr ch = guild->get_channel(cid);
        if (ch)
            guild->remove_channel(cid);
        else
            ch = as<GuildChannel>(state_->take_gone(Kind::channel, guild->id, cid));
        if (!ch) ch = make_channel(state_.get(), guild, d);
        if (ch) dispatch("guild_channel_delete", {ch});
    } else if (n == "THREAD_CREATE") {
        auto guild = guild_of();
        if (!guild) return;
        bool known = guild->get_thread(to_snowflake(d.at("id"))) != nullptr;
        auto t = as<Thread>(guild->store_channel(d));
        if (t && !known) dispatch("thread_create", {t});
    } else if (n == "THREAD_UPDATE") {
        auto guild = guild_of();
        if (!guild) return;
        Snowflake tid = to_snowflake(d.at("id"));
        auto existing = guild->get_thread(tid);
        auto before = as<Thread>(state_->take_before(Kind::channel, guild->id, tid));
        if (!before && existing) before = as<Thread>(existing->clone());
        auto after = as<Thread>(guild->store_channel(d));
        if (before && after) dispatch("thread_update", {before, after});
    } else if (n == "THREAD_DELETE") {
        auto guild = guild_of();
        if (!guild) return;
        Snowflake tid = to_snowflake(d.at("id"));
        ThreadPtr t = guild->get_thread(tid);
        if (!t) t = as<Thread>(state_->take_gone(Kind::channel, guild->id, tid));
        guild->remove_channel(tid);
        if (t) dispatch("thread_delete", {t});
    } else if (n == "THREAD_LIST_SYNC") {
        auto guild = guild_of();
        if (!guild) return;
        if (const json* list = field(d, "threads"))
            for (const auto& t : *list) guild->store_channel(t);
    } else if (n == "GUILD_ROLE_CREATE") {
        auto guild = guild_of();
        if (!guild) return;
        auto role = guild->store_role(d.at("role"));
        dispatch("guild_role_create", {role});
    } else if (n == "GUILD_ROLE_UPDATE") {
        auto guild = guild_of();
        if (!guild) return;
        const json& r = d.at("role");
        Snowflake rid = to_snowflake(r.at("id"));
        auto existing = guild->get_role(rid);
        auto before = as<Role>(state_->take_before(Kind::role, guild->id, rid));
        if (!before && existing) before = std::make_shared<Role>(*existing);
        auto after = guild->store_role(r);
        if (before) dispatch("guild_role_update", {before, after});
    } else if (n == "GUILD_ROLE_DELETE") {
        auto guild = guild_of();
        if (!guild) return;
        Snowflake rid = to_snowflake(d.at("role_id"));
        RolePtr role = guild->get_role(rid);
        if (role)
            guild->remove_role(rid);
        else
            role = as<Role>(state_->take_gone(Kind::role, guild->id, rid));
        if (role) dispatch("guild_role_delete", {role});
    } else if (n == "GUILD_MEMBER_ADD") {
        auto guild = guild_of();
        if (!guild) return;
        auto member = guild->store_member(d);
        if (guild->member_count) ++*guild->member_count;
        dispatch("member_join", {member});
    } else if (n == "GUILD_MEMBER_REMOVE") {
        auto guild = guild_of();
        if (!guild) return;
        Snowflake uid = to_snowflake(d.at("user").at("id"));
        MemberPtr member = guild->get_member(uid);
        if (member)
            guild->remove_member(uid);
        else
            member = as<Member>(state_->take_gone(Kind::member, guild->id, uid));
        if (guild->member_count && *guild->member_count > 0) --*guild->member_count;
        if (member) dispatch("member_remove", {member});
    } else if (n == "GUILD_MEMBER_UPDATE") {
        auto guild = guild_of();
        if (!guild) return;
        Snowflake uid = to_snowflake(d.at("user").at("id"));
        auto existing = guild->get_member(uid);
        auto before = as<Member>(state_->take_before(Kind::member, guild->id, uid));
        if (!before && existing) before = std::make_shared<Member>(*existing);
        auto after = guild->store_member(d);
        if (existing && before) dispatch("member_update", {before, after});
    } else if (n == "GUILD_BAN_ADD" || n == "GUILD_BAN_REMOVE") {
        auto guild = guild_of();
        if (!guild) return;
        const json& u = d.at("user");
        UserPtr user = guild->get_member(to_snowflake(u.at("id")));
        if (!user) user = state_->store_user(u);
        dispatch(n == "GUILD_BAN_ADD" ? "member_ban" : "member_unban", {guild, user});
    } else if (n == "WEBHOOKS_UPDATE") {
        auto guild = guild_of();
        if (!guild) return;
        if (auto ch = guild->get_channel_or_thread(to_snowflake(d.at("channel_id"))))
            dispatch("webhooks_update", {ch});
    } else if (n == "GUILD_INTEGRATIONS_UPDATE") {
        if (auto guild = guild_of()) dispatch("guild_integrations_update", {guild});
    } else if (n == "INVITE_CREATE" || n == "INVITE_DELETE") {
        auto invite = std::make_shared<Invite>(state_.get(), d);
        dispatch(n == "INVITE_CREATE" ? "invite_create" : "invite_delete", {invite});
    } else if (n == "GUILD_EMOJIS_UPDATE") {
        auto guild = guild_of();
        if (!guild) return;
        std::vector<EmojiPtr> before = guild->emojis();
        guild->set_emojis(d.at("emojis"));
        dispatch("guild_emojis_update", {guild, before, guild->emojis()});
    } else if (n == "GUILD_STICKERS_UPDATE") {
        auto guild = guild_of();
        if (!guild) return;
        std::vector<StickerPtr> before = guild->stickers();
        guild->set_stickers(d.at("stickers"));
        dispatch("guild_stickers_update", {guild, before, guild->stickers()});
    } else if (n == "MESSAGE_CREATE") {
        auto message = state_->make_message(d);
        if (auto guild = message->guild())
            if (auto ch = std::dynamic_pointer_cast<TextChannel>(guild->get_channel(message->channel_id)))
                ch->last_message_id = message->id;
        dispatch("message", {message});
        commands_->process(message);
    } else if (n == "INTERACTION_CREATE") {
        auto interaction = std::make_shared<Interaction>(state_.get(), d);
        state_->views->dispatch(interaction);
        for (const auto& h : interaction_handlers_) h(interaction);
        dispatch("interaction", {interaction});
    } else if (n == "USER_UPDATE") {
        if (state_->self_user) state_->self_user->update_user(d);
    }
    // MESSAGE_UPDATE/DELETE, INVITE state and the rest need no cache work: messages are not cached.
}

}  // namespace host
