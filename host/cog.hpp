// The base of an extension's object: it declares its listeners by event name and gets the
// load/unload hooks.
#pragma once
#include "host/async.hpp"
#include "host/commands.hpp"
#include "host/events.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace host {

class Bot;

class Cog : public std::enable_shared_from_this<Cog> {
public:
    explicit Cog(std::string name, std::string description = {});
    virtual ~Cog();
    Cog(const Cog&) = delete;
    Cog& operator=(const Cog&) = delete;

    const std::string& qualified_name() const { return name_; }
    const std::string& description() const { return description_; }

    // Awaited by Bot::add_cog before the listeners are registered; an error aborts the add.
    virtual Async<void> cog_load();
    // Awaited by Bot::remove_cog after the listeners are unregistered; the cog lives until it
    // ends, and an error it raises is logged.
    virtual Async<void> cog_unload();

    struct ListenerSpec {
        std::string event;
        std::vector<std::type_index> arg_types;
        ErasedListener call;
        std::shared_ptr<TypedListener> typed;  // the same listener, called with typed arguments
    };
    const std::vector<ListenerSpec>& listeners() const { return listeners_; }
    // The root groups and commands the cog declared, in order; the bot routes to them while
    // the cog is added.
    const std::vector<CommandPtr>& commands() const { return commands_; }

protected:
    // Declares a listener for `event` ("guild_channel_delete", "member_update"...). Declare them
    // in the constructor; they take effect when the bot adds the cog. The argument types must
    // match the event's (checked by add_cog).
    template <class... A>
    void listen(std::string event, std::type_identity_t<std::function<Async<void>(A...)>> handler) {
        auto typed = typed_listener<A...>(handler);
        listeners_.push_back(
            ListenerSpec{std::move(event), signature_of<A...>(), erase_listener(std::move(handler)), std::move(typed)});
    }

    // A member coroutine as the listener: listen("message", &MyCog::on_message).
    template <class C, class... A>
    void listen(std::string event, Async<void> (C::*method)(A...)) {
        C* self = static_cast<C*>(this);
        std::function<Async<void>(A...)> fn = [self, method](A... args) -> Async<void> {
            return (self->*method)(std::move(args)...);
        };
        listen<A...>(std::move(event), std::move(fn));
    }

    // A member coroutine of another object the cog owns:
    //   listen("guild_role_delete", &detection_, &Detection::on_guild_role_delete).
    template <class T, class... A>
    void listen(std::string event, T* object, Async<void> (T::*method)(A...)) {
        std::function<Async<void>(A...)> fn = [object, method](A... args) -> Async<void> {
            return (object->*method)(std::move(args)...);
        };
        listen<A...>(std::move(event), std::move(fn));
    }

    // Declares a root group of text commands on a member coroutine of the cog:
    //   auto& root = group("dovaraze", &MyCog::dovaraze, "Main command group");
    //   root.command("log", &MyCog::log, "Set the log channel", {"channel"});
    // Declare them in the constructor; they take effect when the bot adds the cog.
    template <class C, class... P>
    Group& group(std::string name, Async<void> (C::*method)(ContextPtr, P...), std::string help,
                 std::vector<std::string> names = {}, bool invoke_without_command = true) {
        auto [handler, specs] = bind_handler<P...>(bind_member(method), std::move(names));
        auto g = std::make_shared<Group>(std::move(name), std::move(handler), std::move(specs), std::move(help),
                                         invoke_without_command);
        add_root(g);
        return *g;
    }
    template <class C, class... P>
    Command& command(std::string name, Async<void> (C::*method)(ContextPtr, P...), std::string help,
                     std::vector<std::string> names = {}) {
        auto [handler, specs] = bind_handler<P...>(bind_member(method), std::move(names));
        auto c = std::make_shared<Command>(std::move(name), std::move(handler), std::move(specs), std::move(help));
        add_root(c);
        return *c;
    }

    // A root group whose handlers live on another object the cog owns:
    //   auto& root = group("dovaraze", &commands_, &Commands::dovaraze, "Main command group");
    template <class T, class... P>
    Group& group(std::string name, T* object, Async<void> (T::*method)(ContextPtr, P...), std::string help,
                 std::vector<std::string> names = {}, bool invoke_without_command = true) {
        auto [handler, specs] = bind_handler<P...>(bind_object(object, method), std::move(names));
        auto g = std::make_shared<Group>(std::move(name), std::move(handler), std::move(specs), std::move(help),
                                         invoke_without_command);
        add_root(g);
        return *g;
    }

private:
    template <class C, class... P>
    std::function<Async<void>(ContextPtr, P...)> bind_member(Async<void> (C::*method)(ContextPtr, P...)) {
        C* self = static_cast<C*>(this);
        return [self, method](ContextPtr ctx, P... args) -> Async<void> {
            return (self->*method)(std::move(ctx), std::move(args)...);
        };
    }
    void add_root(CommandPtr root);

    std::vector<CommandPtr> commands_;
    std::string name_;
    std::string description_;
    std::vector<ListenerSpec> listeners_;
};

using CogPtr = std::shared_ptr<Cog>;

}  // namespace host
