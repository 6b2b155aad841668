// Listener events: arguments travel type-erased and are checked against each event's signature
// when a listener is registered; the bus that runs the listeners and wakes the waiters.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <boost/asio/io_context.hpp>

#include <any>
#include <cassert>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace host {

class Clock;

using EventArgs = std::vector<std::any>;
using ErasedListener = std::function<Async<void>(const EventArgs&)>;

// The events the host dispatches itself, by number: the gateway's deliveries find their
// listeners without comparing names. Other names (custom dispatches) get numbers as they are
// first used.
enum class Event : std::uint32_t {
    ready,
    message,
    guild_channel_create,
    guild_channel_delete,
    guild_channel_update,
    thread_create,
    thread_delete,
    thread_update,
    guild_role_create,
    guild_role_delete,
    guild_role_update,
    member_ban,
    member_unban,
    member_remove,
    member_join,
    member_update,
    webhooks_update,
    guild_integrations_update,
    invite_create,
    invite_delete,
    guild_update,
    guild_join,
    guild_remove,
    guild_emojis_update,
    guild_stickers_update,
    interaction,
    audit_log_entry_create,
    guild_resync,
    guild_resumed,
    count_  // the first number of a custom event
};

// The argument types of a known event, or none for events the host does not know (custom
// dispatches), which any listener may take.
const std::vector<std::type_index>* event_signature(const std::string& event);
// "(std::shared_ptr<host::GuildChannel>)" style text for error messages.
std::string describe_signature(const std::vector<std::type_index>& types);

// A listener with its argument types intact, so a delivery of a known event calls it with the
// arguments as they are (no boxing).
struct TypedListener {
    virtual ~TypedListener() = default;
};
template <class... A>
struct TypedListenerOf final : TypedListener {
    explicit TypedListenerOf(std::function<Async<void>(A...)> f) : fn(std::move(f)) {}
    std::function<Async<void>(A...)> fn;
};

namespace detail {
template <class... A, std::size_t... I>
Async<void> call_erased(const std::function<Async<void>(A...)>& fn, const EventArgs& args,
                        std::index_sequence<I...>) {
    return fn(std::any_cast<std::decay_t<A>>(args.at(I))...);
}
}  // namespace detail

// Wraps a typed listener; the arguments are copied into the listener's call.
template <class... A>
ErasedListener erase_listener(std::function<Async<void>(A...)> fn) {
    return [fn = std::move(fn)](const EventArgs& args) -> Async<void> {
        return detail::call_erased<A...>(fn, args, std::index_sequence_for<A...>{});
    };
}

template <class... A>
std::shared_ptr<TypedListener> typed_listener(std::function<Async<void>(A...)> fn) {
    return std::make_shared<TypedListenerOf<std::decay_t<A>...>>(std::move(fn));
}

template <class... A>
std::vector<std::type_index> signature_of() {
    return {std::type_index(typeid(std::decay_t<A>))...};
}

// One bot's listeners by event, each call run as its own task, and the waiters woken by the
// next matching event.
class EventBus {
public:
    using ListenerId = std::uint64_t;

    // Errors escaping a listener go to `log`.
    EventBus(Executor executor, Clock& clock, std::shared_ptr<spdlog::logger> log);
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // `owner` is kept alive while a call runs. Throws std::invalid_argument when the types do
    // not match a known event's. `typed`, the same listener with its argument types, is what
    // deliveries of a known event call.
    ListenerId add_listener(std::string event, std::vector<std::type_index> types, ErasedListener call,
                            std::shared_ptr<void> owner = nullptr, std::shared_ptr<TypedListener> typed = nullptr);
    void remove_listener(ListenerId id);
    // Wakes matching waiters, then starts one task per listener ("on_<event>").
    void dispatch(const std::string& event, EventArgs args);
    // The same for a known event, its arguments exactly of the event's types.
    template <class... A>
    void emit(Event event, const A&... args);
    // Waits for the next `event` whose arguments pass `check`; throws TimeoutError when
    // `timeout` passes first. Events before the call are not seen.
    Async<EventArgs> wait_for(std::string event, std::function<bool(const EventArgs&)> check,
                              std::optional<Duration> timeout = std::nullopt);
    // Ends every wait for `event` with `error`, for an event that can no longer come.
    void fail_waiters(const std::string& event, std::exception_ptr error);

    // Listener calls are started on a later turn of the loop, so that what raised the event
    // finishes first. Between these two they are held instead, and start_held() starts them at
    // once, in order, each up to its first wait: for a caller that finishes its work before
    // start_held() and would otherwise pay a turn of the loop for them (over a socket, a turn
    // polls the socket again before it runs what the event queued).
    void hold_starts();
    void start_held();

private:
    struct Listener {
        std::string event;
        ErasedListener call;
        std::shared_ptr<TypedListener> typed;
        std::shared_ptr<void> owner;
        std::shared_ptr<spdlog::logger> log;
    };
    using ListenerPtr = std::shared_ptr<const Listener>;
    struct Waiter;

    std::uint32_t number_of(const std::string& event);
    Async<EventArgs> wait_event(std::string event, std::function<bool(const EventArgs&)> check);
    // Hands the arguments to the waiters of `event` that accept them.
    void wake(std::uint32_t event, const EventArgs& args);
    bool waited_for(std::uint32_t event) const;
    static bool signature_matches(std::uint32_t event, const std::vector<std::type_index>& types);
    // Starts one listener call as its own task, on a later turn of the loop.
    void start(ListenerPtr listener, Async<void> call);
    void start_erased(ListenerPtr listener, EventArgs args);

    Executor executor_;
    Clock& clock_;
    std::shared_ptr<spdlog::logger> log_;
    // Listeners by event number, in the order they were added; each entry's id beside it.
    std::vector<std::vector<std::pair<ListenerId, ListenerPtr>>> listeners_;
    std::unordered_map<std::string, std::uint32_t> custom_;  // custom event names' numbers
    ListenerId next_listener_ = 1;
    struct HeldStart {
        ListenerPtr listener;
        Async<void> call;
    };
    bool holding_ = false;
    // Kept between events, so that holding the calls of one event allocates nothing.
    std::vector<HeldStart> held_;
    // Shared with waiting frames, which may be destroyed after the bus.
    std::shared_ptr<std::list<Waiter*>> waiters_ = std::make_shared<std::list<Waiter*>>();
};

template <class... A>
void EventBus::emit(Event event, const A&... args) {
    const auto number = static_cast<std::uint32_t>(event);
    assert(signature_matches(number, signature_of<A...>()));
    if (waited_for(number)) wake(number, EventArgs{std::any(args)...});
    if (number >= listeners_.size()) return;
    // By index, each entry held while its call is made: a listener's call may add or remove
    // listeners (it runs up to its coroutine's start now).
    for (std::size_t i = 0; i < listeners_[number].size(); ++i) {
        ListenerPtr l = listeners_[number][i].second;
        // Known events' listeners were checked against the event's types when added.
        if (l->typed) {
            Async<void> call = static_cast<const TypedListenerOf<A...>&>(*l->typed).fn(args...);
            start(std::move(l), std::move(call));
        } else {
            start_erased(std::move(l), EventArgs{std::any(args)...});
        }
    }
}

}  // namespace host
