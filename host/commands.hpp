// Prefixed text commands: a tree of groups and commands declared by cogs, argument converters
// chosen by the handler's parameter types, checks, the invocation context and the registry
// that routes a message to the deepest entry its words name.
#pragma once
#include "host/async.hpp"
#include "host/models/base.hpp"
#include "host/models/user.hpp"
#include "host/permissions.hpp"

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace host {

class Bot;
class Cog;
class Command;
class Group;
class Context;
class View;
using ContextPtr = std::shared_ptr<Context>;
using CommandPtr = std::shared_ptr<Command>;

// ---------------------------------------------------------------- errors

class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The words of the message do not fit the command.
class UserInputError : public CommandError {
public:
    using CommandError::CommandError;
};

class MissingRequiredArgument : public UserInputError {
public:
    explicit MissingRequiredArgument(std::string param)
        : UserInputError(param + " is a required argument that is missing."), param_(std::move(param)) {}
    const std::string& param() const { return param_; }

private:
    std::string param_;
};

// A word that does not convert to its parameter's type (or an unclosed quote).
class BadArgument : public UserInputError {
public:
    using UserInputError::UserInputError;
};

class CheckFailure : public CommandError {
public:
    using CommandError::CommandError;
};

class MissingPermissions : public CheckFailure {
public:
    explicit MissingPermissions(std::vector<std::string> missing);
    const std::vector<std::string>& missing_permissions() const { return missing_; }

private:
    std::vector<std::string> missing_;
};

class NoPrivateMessage : public CheckFailure {
public:
    NoPrivateMessage() : CheckFailure("This command cannot be used in private messages.") {}
};

// An error that escaped a handler; original() is what the handler raised.
class CommandInvokeError : public CommandError {
public:
    CommandInvokeError(const std::string& command, std::exception_ptr original, const std::string& text)
        : CommandError(fmt_message(command, text)), original_(original) {}
    std::exception_ptr original() const { return original_; }

private:
    static std::string fmt_message(const std::string& command, const std::string& text) {
        return "Command raised an exception in '" + command + "': " + text;
    }
    std::exception_ptr original_;
};

// ---------------------------------------------------------------- context

class Context : public std::enable_shared_from_this<Context> {
public:
    Bot* bot = nullptr;
    MessagePtr message;
    AccountPtr author;       // a Member inside a guild
    GuildPtr guild;          // none in direct messages
    ChannelPtr channel;      // none in direct messages
    Snowflake channel_id = 0;
    std::string prefix;      // as typed
    std::string invoked_with;  // the word that named the entry reached
    CommandPtr command;      // the entry reached
    // The entry below the first group of the path that runs; none when a group runs itself.
    CommandPtr invoked_subcommand;
    // The word after a group that named none of its entries.
    std::optional<std::string> subcommand_passed;
    // The text after the root word, as typed.
    std::string arguments;

    // The author as a member of the guild; none in direct messages.
    MemberPtr member() const;
    // A new message in the invoking channel (never a reply); a view is registered for presses.
    Async<MessagePtr> send(MessageSend message, std::shared_ptr<View> view = nullptr);
};

// ---------------------------------------------------------------- arguments

// A handler parameter that takes the rest of the message as it is typed.
struct RestOfMessage {
    std::string text;
};

// A member of the guild, or, failing that, a whole number (an id of someone not in the guild).
using MemberOrId = std::variant<MemberPtr, std::int64_t>;

// Splits the text after the command words: words are separated by white space; a word may be
// quoted ("two words", with \" inside) to hold spaces or to be empty.
class ArgumentView {
public:
    explicit ArgumentView(std::string text) : text_(std::move(text)) {}
    // The next word, unquoted; none at the end. Throws BadArgument on an unclosed quote.
    std::optional<std::string> next_word();
    // The next plain word (command names: no quote handling); none at the end.
    std::optional<std::string> next_name();
    // Everything left, trimmed; none when nothing is left.
    std::optional<std::string> rest();
    bool at_end();
    std::size_t index() const { return pos_; }
    void set_index(std::size_t pos) { pos_ = pos; }

private:
    void skip_space();
    std::string text_;
    std::size_t pos_ = 0;
};

// The converters, usable on their own. Each throws BadArgument when the word names nothing.
// Member: "<@id>", "<@!id>", an id (cache, then a fetch), or a name, global name or nickname.
Async<MemberPtr> convert_member(ContextPtr ctx, std::string word);
// Text channel of the guild: "<#id>", an id or a name.
TextChannelPtr convert_text_channel(const Context& ctx, const std::string& word);
// Role of the guild: "<@&id>", an id or a name.
RolePtr convert_role(const Context& ctx, const std::string& word);
// A whole number with an optional sign; out of range is a conversion failure too.
std::int64_t convert_integer(const std::string& word);
Async<MemberOrId> convert_member_or_integer(ContextPtr ctx, std::string word);

struct ParamSpec {
    std::string name;
    std::string kind;  // "member", "integer", ... for help texts
    bool optional = false;
    bool rest = false;  // takes the rest of the message
    std::function<Async<std::any>(ContextPtr, std::string)> convert;
    std::any none;  // the value of an absent optional parameter
};

namespace detail {

template <class T>
struct ParamTraits;  // only the types below can be parameters

template <>
struct ParamTraits<MemberPtr> {
    static constexpr const char* kind = "member";
    static Async<std::any> convert(ContextPtr ctx, std::string word) {
        MemberPtr m = co_await convert_member(std::move(ctx), std::move(word));
        co_return std::any(std::move(m));
    }
};
template <>
struct ParamTraits<TextChannelPtr> {
    static constexpr const char* kind = "text channel";
    static Async<std::any> convert(ContextPtr ctx, std::string word) {
        co_return std::any(convert_text_channel(*ctx, word));
    }
};
template <>
struct ParamTraits<RolePtr> {
    static constexpr const char* kind = "role";
    static Async<std::any> convert(ContextPtr ctx, std::string word) { co_return std::any(convert_role(*ctx, word)); }
};
template <>
struct ParamTraits<MemberOrId> {
    static constexpr const char* kind = "member or integer";
    static Async<std::any> convert(ContextPtr ctx, std::string word) {
        MemberOrId v = co_await convert_member_or_integer(std::move(ctx), std::move(word));
        co_return std::any(std::move(v));
    }
};
template <>
struct ParamTraits<std::string> {
    static constexpr const char* kind = "text";
    static Async<std::any> convert(ContextPtr, std::string word) { co_return std::any(std::move(word)); }
};
template <>
struct ParamTraits<RestOfMessage> {
    static constexpr const char* kind = "text";
    static constexpr bool rest = true;
    static Async<std::any> convert(ContextPtr, std::string text) { co_return std::any(RestOfMessage{std::move(text)}); }
};
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ParamTraits<T> {
    static constexpr const char* kind = "integer";
    static Async<std::any> convert(ContextPtr, std::string word) {
        std::int64_t v = convert_integer(word);
        if constexpr (!std::is_same_v<T, std::int64_t>) {
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                throw BadArgument("Converting to \"int\" failed: \"" + word + "\" is out of range.");
        }
        co_return std::any(static_cast<T>(v));
    }
};

template <class T>
ParamSpec make_param(std::string name) {
    ParamSpec p;
    p.name = std::move(name);
    using Traits = ParamTraits<T>;
    p.kind = Traits::kind;
    if constexpr (requires { Traits::rest; }) p.rest = Traits::rest;
    p.convert = &Traits::convert;
    return p;
}

template <class T>
struct ParamFactory {
    static ParamSpec make(std::string name) { return make_param<T>(std::move(name)); }
};

// std::optional<T>: absent means none.
template <class T>
struct ParamFactory<std::optional<T>> {
    static Async<std::any> convert(ContextPtr ctx, std::string word) {
        std::any inner = co_await ParamTraits<T>::convert(std::move(ctx), std::move(word));
        co_return std::any(std::optional<T>(std::any_cast<T>(std::move(inner))));
    }
    static ParamSpec make(std::string name) {
        ParamSpec p = make_param<T>(std::move(name));
        p.optional = true;
        p.convert = &ParamFactory::convert;
        p.none = std::optional<T>();
        return p;
    }
};

template <class... P, class F, std::size_t... I>
Async<void> call_typed(const F& fn, ContextPtr ctx, std::vector<std::any>& values, std::index_sequence<I...>) {
    return fn(std::move(ctx), std::any_cast<P>(std::move(values[I]))...);
}

}  // namespace detail

// ---------------------------------------------------------------- entries

// Throws a CheckFailure (MissingPermissions, ...) or returns false to refuse the invocation.
using Check = std::function<bool(const Context&)>;

// The author's guild permissions must hold every flag given as true (administrator and
// ownership imply all). Outside guilds it refuses with NoPrivateMessage.
Check has_permissions(Permissions required);
Check has_permissions(std::initializer_list<std::pair<std::string_view, bool>> flags);

class Command : public std::enable_shared_from_this<Command> {
public:
    // Receives the converted values, one per ParamSpec, in order.
    using Handler = std::function<Async<void>(ContextPtr, std::vector<std::any>)>;

    Command(std::string name, Handler handler, std::vector<ParamSpec> params, std::string help);
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    const std::string& name() const { return name_; }
    // "dovaraze whitelist add"
    std::string qualified_name() const;
    const std::string& help() const { return help_; }
    Group* parent() const { return parent_; }
    Cog* cog() const { return cog_; }
    const std::vector<ParamSpec>& params() const { return params_; }
    const std::vector<Check>& checks() const { return checks_; }
    virtual bool is_group() const { return false; }

    Command& check(Check c);
    // "<user> [channel]" style, from the parameters.
    std::string signature() const;

    // Runs the checks; throws CheckFailure when one refuses.
    void run_checks(const Context& ctx) const;
    // Runs the checks, converts the arguments from `args` and awaits the handler. Errors
    // escaping the handler come out as CommandInvokeError.
    Async<void> invoke(ContextPtr ctx, ArgumentView args);

protected:
    friend class Group;
    friend class Cog;
    std::string name_;
    Handler handler_;
    std::vector<ParamSpec> params_;
    std::string help_;
    std::vector<Check> checks_;
    Group* parent_ = nullptr;
    Cog* cog_ = nullptr;
};

// Typed handlers: Async<void>(ContextPtr, P...), the converters following the parameter types
// MemberPtr, TextChannelPtr, RolePtr, MemberOrId, integers, std::string (one word) and
// RestOfMessage, each optionally wrapped in std::optional (absent: none). `names` name the
// parameters in error texts and help (parameter n is "argn" when not named).
// A member coroutine of `object` as a handler function.
template <class T, class... P>
std::function<Async<void>(ContextPtr, P...)> bind_object(T* object, Async<void> (T::*method)(ContextPtr, P...)) {
    return [object, method](ContextPtr ctx, P... args) -> Async<void> {
        return (object->*method)(std::move(ctx), std::move(args)...);
    };
}

template <class... P>
std::pair<Command::Handler, std::vector<ParamSpec>> bind_handler(std::function<Async<void>(ContextPtr, P...)> fn,
                                                                  std::vector<std::string> names = {}) {
    names.resize(sizeof...(P));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].empty()) names[i] = "arg" + std::to_string(i + 1);
    std::vector<ParamSpec> specs;
    std::size_t n = 0;
    (specs.push_back(detail::ParamFactory<std::decay_t<P>>::make(names[n++])), ...);
    Command::Handler handler = [fn = std::move(fn)](ContextPtr ctx, std::vector<std::any> values) -> Async<void> {
        return detail::call_typed<std::decay_t<P>...>(fn, std::move(ctx), values, std::index_sequence_for<P...>{});
    };
    return {std::move(handler), std::move(specs)};
}

class Group : public Command {
public:
    Group(std::string name, Handler handler, std::vector<ParamSpec> params, std::string help,
          bool invoke_without_command = true);

    bool is_group() const override { return true; }
    // True: the group's own handler runs only when the next word names none of its entries.
    // False: it runs first, then the entry named.
    bool invoke_without_command = true;

    // Entries in declaration order.
    const std::vector<CommandPtr>& commands() const { return children_; }
    CommandPtr get_command(std::string_view word) const;

    // Adds an entry; throws std::invalid_argument when the word is taken.
    Command& add(CommandPtr entry);

    template <class... P>
    Command& command(std::string name, std::function<Async<void>(ContextPtr, P...)> fn, std::string help,
                     std::vector<std::string> names = {}) {
        auto [handler, specs] = bind_handler<P...>(std::move(fn), std::move(names));
        return add(std::make_shared<Command>(std::move(name), std::move(handler), std::move(specs), std::move(help)));
    }
    template <class... P>
    Group& group(std::string name, std::function<Async<void>(ContextPtr, P...)> fn, std::string help,
                 std::vector<std::string> names = {}, bool invoke_without_command = true) {
        auto [handler, specs] = bind_handler<P...>(std::move(fn), std::move(names));
        auto g = std::make_shared<Group>(std::move(name), std::move(handler), std::move(specs), std::move(help),
                                         invoke_without_command);
        return static_cast<Group&>(add(std::move(g)));
    }
    // Member coroutines of the cog that declared the root: root.command("add", &MyCog::add, "...").
    template <class C, class... P>
    Command& command(std::string name, Async<void> (C::*method)(ContextPtr, P...), std::string help,
                     std::vector<std::string> names = {}) {
        return command<P...>(std::move(name), bind_method(method), std::move(help), std::move(names));
    }
    template <class C, class... P>
    Group& group(std::string name, Async<void> (C::*method)(ContextPtr, P...), std::string help,
                 std::vector<std::string> names = {}, bool invoke_without_command = true) {
        return group<P...>(std::move(name), bind_method(method), std::move(help), std::move(names),
                           invoke_without_command);
    }

    // Member coroutines of any object that outlives the command tree:
    //   root.command("add", &commands, &Commands::whitelist_add, "...").
    template <class T, class... P>
    Command& command(std::string name, T* object, Async<void> (T::*method)(ContextPtr, P...), std::string help,
                     std::vector<std::string> names = {}) {
        return command<P...>(std::move(name), bind_object(object, method), std::move(help), std::move(names));
    }
    template <class T, class... P>
    Group& group(std::string name, T* object, Async<void> (T::*method)(ContextPtr, P...), std::string help,
                 std::vector<std::string> names = {}, bool invoke_without_command = true) {
        return group<P...>(std::move(name), bind_object(object, method), std::move(help), std::move(names),
                           invoke_without_command);
    }

private:
    template <class C, class... P>
    std::function<Async<void>(ContextPtr, P...)> bind_method(Async<void> (C::*method)(ContextPtr, P...)) {
        if (!cog_) throw std::logic_error("member handlers need a group declared by a cog");
        C* self = static_cast<C*>(cog_);
        return [self, method](ContextPtr ctx, P... args) -> Async<void> {
            return (self->*method)(std::move(ctx), std::move(args)...);
        };
    }
    std::vector<CommandPtr> children_;
};

// ---------------------------------------------------------------- registry

class CommandRegistry {
public:
    explicit CommandRegistry(Bot& bot);

    using ErrorHandler = std::function<Async<void>(ContextPtr, std::exception_ptr)>;

    // Adds a cog's root entries; throws std::invalid_argument (adding nothing) when a root word
    // is already taken.
    void add_cog(const std::shared_ptr<Cog>& cog);
    // Throws what add_cog would, without adding.
    void check_cog(const Cog& cog) const;
    void remove_cog(const Cog* cog);
    // A root entry of no cog (the host program's own commands).
    void add(CommandPtr root);
    void remove(const std::string& name);

    std::vector<CommandPtr> roots() const;
    // By qualified name ("dovaraze whitelist add"); none when absent.
    CommandPtr get(std::string_view qualified_name) const;

    // Starts the invocation (as its own task) when the message is a command for this bot;
    // returns its context, or none when the message is not a command.
    ContextPtr process(const MessagePtr& message);
    // Builds the context without running anything; none when the message is no command.
    ContextPtr get_context(const MessagePtr& message) const;
    // Routes and runs one invocation; every error goes to the error handler.
    Async<void> invoke(ContextPtr ctx);

    // The command-error path; the default logs and answers in the channel.
    void set_error_handler(ErrorHandler handler) { on_error_ = std::move(handler); }
    static Async<void> default_error_handler(ContextPtr ctx, std::exception_ptr error);
    // The short text the default handler answers with; none for errors it only logs.
    static std::optional<std::string> error_text(std::exception_ptr error);

private:
    struct Root {
        CommandPtr command;
        std::shared_ptr<Cog> cog;  // kept alive while its handlers run
    };
    Async<void> run(ContextPtr ctx, std::string rest, std::shared_ptr<Cog> keep);
    const Root* find_root(std::string_view name) const;

    Bot& bot_;
    std::vector<Root> roots_;
    ErrorHandler on_error_;
};

}  // namespace host
