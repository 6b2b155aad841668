// Listener events: arguments travel type-erased and are checked against each event's signature
// when a listener is registered.
#pragma once
#include "host/async.hpp"

#include <any>
#include <functional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace host {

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

}  // namespace host
