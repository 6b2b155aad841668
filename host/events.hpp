// Listener events: arguments travel type-erased and are checked against each event's signature
// when a listener is registered; the bus that runs the listeners and wakes the waiters.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <any>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace host {

class Clock;

using EventArgs = std::vector<std::any>;
using ErasedListener = std::function<Async<void>(const EventArgs&)>;

// The argument types of a known event, or none for events the host does not know (custom
// dispatches), which any listener may take.
const std::vector<std::type_index>* event_signature(const std::string& event);
// "(std::shared_ptr<host::GuildChannel>)" style text for error messages.
std::string describe_signature(const std::vector<std::type_index>& types);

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
std::vector<std::type_index> signature_of() {
    return {std::type_index(typeid(std::decay_t<A>))...};
}

// One bot's listeners by event name, each call run as its own task, and the waiters woken by
// the next matching event.
class EventBus {
public:
    using ListenerId = std::uint64_t;

    // Errors escaping a listener go to `log`.
    EventBus(Executor executor, Clock& clock, std::shared_ptr<spdlog::logger> log);
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // `owner` is kept alive while a call runs. Throws std::invalid_argument when the types do
    // not match a known event's.
    ListenerId add_listener(std::string event, std::vector<std::type_index> types, ErasedListener call,
                            std::shared_ptr<void> owner = nullptr);
    void remove_listener(ListenerId id);
    // Wakes matching waiters, then starts one task per listener ("on_<event>").
    void dispatch(const std::string& event, EventArgs args);
    // Waits for the next `event` whose arguments pass `check`; throws TimeoutError when
    // `timeout` passes first. Events before the call are not seen.
    Async<EventArgs> wait_for(std::string event, std::function<bool(const EventArgs&)> check,
                              std::optional<Duration> timeout = std::nullopt);
    // Ends every wait for `event` with `error`, for an event that can no longer come.
    void fail_waiters(const std::string& event, std::exception_ptr error);

private:
    struct Listener {
        std::string event;
        std::shared_ptr<ErasedListener> call;
        std::shared_ptr<void> owner;
    };
    struct Waiter;

    Async<EventArgs> wait_event(std::string event, std::function<bool(const EventArgs&)> check);

    Executor executor_;
    Clock& clock_;
    std::shared_ptr<spdlog::logger> log_;
    std::map<ListenerId, Listener> listeners_;
    ListenerId next_listener_ = 1;
    // Shared with waiting frames, which may be destroyed after the bus.
    std::shared_ptr<std::list<Waiter*>> waiters_ = std::make_shared<std::list<Waiter*>>();
};

}  // namespace host
