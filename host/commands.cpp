/*
 * Turns a chat message into a running text command. CommandRegistry matches the prefix and the
 * first word to a root, fills a Context and spawns a task; that task walks down through nested
 * groups, and the command it ends on runs its checks, converts the remaining words to typed values
 * and calls its handler. One ArgumentView carries the reading position through the walk and into
 * the parameters, so its order of reads decides which word goes where. Refusals travel as
 * CommandError exceptions and handler failures as CommandInvokeError; both end at the registry's
 * error handler, which answers the user for the first and logs the second.
 */
#include "host/commands.hpp"

#include "host/bot.hpp"
#include "host/cog.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/rest_client.hpp"
#include "host/spawn.hpp"
#include "host/state.hpp"
#include "host/text.hpp"
#include "host/ui.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace host {

namespace {

// The cast matters: isspace is undefined for a negative char, which a byte of non-ASCII UTF-8 text
// can be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The length limits keep short numbers out: "12345" is not an id, so it can still be a name or a
// plain integer. The end check refuses trailing characters, and a value too large for the type
// fails through ec.
std::optional<Snowflake> parse_id(std::string_view text) {
    if (text.size() < 15 || text.size() > 20) return std::nullopt;
    Snowflake v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The id of "<open id>" or of a bare id; `open` is "<@", "<#" or "<@&".
std::optional<Snowflake> mention_or_id(const std::string& word, std::string_view open, bool allow_bang = false) {
    // The length test asks for at least one character between the opening and the '>'. With "<#",
    // "<#>" has 3 characters and fails, as 3 is not above 3.
    if (word.size() > open.size() + 1 && word.compare(0, open.size(), open) == 0 && word.back() == '>') {
        std::string_view inner(word.data() + open.size(), word.size() - open.size() - 1);
        // Member mentions also come as "<@!id>". A role mention "<@&id>" read with the opening
        // "<@" leaves "&id", which parse_id refuses, so a role is not taken for a member.
        if (allow_bang && !inner.empty() && inner.front() == '!') inner.remove_prefix(1);
        return parse_id(inner);
    }
    // A word without the mention form is tried whole, as a bare id.
    return parse_id(word);
}

}  // namespace

// ---------------------------------------------------------------- errors

MissingPermissions::MissingPermissions(std::vector<std::string> missing)
    : CheckFailure([&] {
          // The base class is built before missing_, so the names are read here before the vector
          // is moved from.
          std::vector<std::string> names;
          for (const auto& m : missing) names.push_back(title_case(m));
          std::string list;
          for (std::size_t i = 0; i < names.size(); ++i) {
              // One name stands alone, two give "A and B", three give "A, B, and C": the comma
              // before "and" appears only from three names up.
              if (i) list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
              list += names[i];
          }
          return "You are missing " + list + " permission(s) to run this command.";
      }()),
      missing_(std::move(missing)) {}

// ---------------------------------------------------------------- ArgumentView

void ArgumentView::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Moves the position past blanks even when a word follows, so trailing spaces count as the end.
bool ArgumentView::at_end() {
    skip_space();
    return pos_ >= text_.size();
}

// Splits on blanks alone and gives quotes no meaning, as command names are single words. Returns
// nullopt only when nothing but blanks is left.
std::optional<std::string> ArgumentView::next_name() {
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
}

// A word that opens with a quote runs to the closing one, blanks included: "a b" c gives a b, then
// c. An empty pair of quotes gives an empty string, which counts as an argument, unlike nullopt.
std::optional<std::string> ArgumentView::next_word() {
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] != '"') return next_name();
    std::string out;
    std::size_t i = pos_ + 1;
    while (i < text_.size()) {
        char c = text_[i];
        // A backslash escapes only a quote or another backslash. Before any other character it is
        // kept as typed, so C:\dir keeps its backslash.
        if (c == '\\' && i + 1 < text_.size() && (text_[i + 1] == '"' || text_[i + 1] == '\\')) {
            out += text_[i + 1];
            i += 2;
            continue;
        }
        if (c == '"') {
            pos_ = i + 1;
            return out;
        }
        out += c;
        ++i;
    }
    // The position is still at the opening quote here, since pos_ moves only once the closing
    // quote is found.
    throw BadArgument("Expected closing \".");
}

// Takes the remaining text as typed, inner spacing and quotes included, and trims only the ends.
// The position goes to the end, so a later parameter finds nothing.
std::optional<std::string> ArgumentView::rest() {
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    std::string out = text_.substr(pos_);
    pos_ = text_.size();
    while (!out.empty() && is_space(out.back())) out.pop_back();
    return out;
}

// ---------------------------------------------------------------- converters

Async<MemberPtr> convert_member(ContextPtr ctx, std::string word) {
    GuildPtr guild = ctx->guild;
    if (!guild) throw BadArgument(fmt::format("Member \"{}\" not found.", word));
    // Once the word reads as an id, names are not tried: the member is looked up in the guild
    // object, then fetched, and otherwise not found.
    if (auto id = mention_or_id(word, "<@", true)) {
        if (auto m = guild->get_member(*id)) co_return m;
        MemberPtr fetched;
        try {
            // Only NotFound means that there is no such member. Other failures of the request pass
            // through to the caller, not disguised as a bad argument.
            fetched = co_await guild->fetch_member(*id);
        } catch (const NotFound&) {
        }
        if (fetched) co_return fetched;
        throw BadArgument(fmt::format("Member \"{}\" not found.", word));
    }
    auto members = guild->members();
    std::string name = word;
    std::optional<std::string> discriminator;
    // Recognises name#1234: a '#' followed by exactly four characters. If no member fits both
    // parts, the whole word is still tried as a name below.
    if (auto hash = word.rfind('#'); hash != std::string::npos && word.size() - hash == 5) {
        name = word.substr(0, hash);
        discriminator = word.substr(hash + 1);
    }
    if (discriminator)
        for (const auto& m : members)
            if (m->user()->name == name && m->user()->discriminator() == *discriminator) co_return m;
    // Three full passes rank the matches: a user name anywhere in the list beats a global name,
    // which beats a nickname. Within a pass the first member in the list wins, and case counts.
    for (const auto& m : members)
        if (m->user()->name == word) co_return m;
    for (const auto& m : members)
        if (m->user()->global_name() == word) co_return m;
    for (const auto& m : members)
        if (m->nick() == word) co_return m;
    throw BadArgument(fmt::format("Member \"{}\" not found.", word));
}

TextChannelPtr convert_text_channel(const Context& ctx, const std::string& word) {
    if (ctx.guild) {
        if (auto id = mention_or_id(word, "<#")) {
            // The cast gives null for a channel of another kind, which then reads as not found. A
            // word that parsed as an id is not compared with channel names.
            if (auto ch = std::dynamic_pointer_cast<TextChannel>(ctx.guild->get_channel(*id))) return ch;
        } else {
            for (const auto& ch : ctx.guild->text_channels())
                if (ch->name == word) return ch;
        }
    }
    throw BadArgument(fmt::format("Channel \"{}\" not found.", word));
}

RolePtr convert_role(const Context& ctx, const std::string& word) {
    if (ctx.guild) {
        // As with channels, an id that matches no role ends in the error without a search by name.
        // Outside a guild nothing can match.
        if (auto id = mention_or_id(word, "<@&")) {
            if (auto r = ctx.guild->get_role(*id)) return r;
        } else {
            for (const auto& r : ctx.guild->roles())
                if (r->name == word) return r;
        }
    }
    throw BadArgument(fmt::format("Role \"{}\" not found.", word));
}

// Accepts one leading sign and digits to the very end: "+5" gives 5, while "5x", "+" and a number
// beyond 64 bits are refused.
std::int64_t convert_integer(const std::string& word) {
    std::string_view text = word;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars takes no '+' of its own, so "+-1" and "++1" fail here as they should.
    bool bad_sign = !text.empty() && text.front() == '-' && word.front() == '+';
    if (text.empty() || bad_sign || ec != std::errc() || end != text.data() + text.size())
        throw BadArgument(fmt::format("\"{}\" is not a whole number.", word));
    return v;
}

// The member reading goes first, so a number that is also a member's id or name gives the member.
// Only BadArgument leads on to the integer; a failed request ends the conversion.
Async<MemberOrId> convert_member_or_integer(ContextPtr ctx, std::string word) {
    MemberPtr member;
    try {
        member = co_await convert_member(ctx, word);
    } catch (const BadArgument&) {
    }
    if (member) co_return MemberOrId(member);
    try {
        co_return MemberOrId(convert_integer(word));
    } catch (const BadArgument&) {
        throw BadArgument(fmt::format("\"{}\" is neither a member nor a whole number.", word));
    }
}

// ---------------------------------------------------------------- checks

Check has_permissions(Permissions required) {
    // The required set is copied into the check, which outlives this call.
    return [required](const Context& ctx) {
        MemberPtr m = ctx.member();
        // Without a guild, or with an author who is not a Member, there are no permissions to
        // read.
        if (!ctx.guild || !m) throw NoPrivateMessage();
        Permissions have = m->guild_permissions();
        std::vector<std::string> missing;
        // Gathers all that is lacking before throwing, so the user is told in one answer.
        for (const auto& name : required.names())
            if (!have.get(name)) missing.push_back(name);
        if (!missing.empty()) throw MissingPermissions(std::move(missing));
        return true;
    };
}

Check has_permissions(std::initializer_list<std::pair<std::string_view, bool>> flags) {
    return has_permissions(Permissions::from_names(flags));
}

// ---------------------------------------------------------------- Context

MemberPtr Context::member() const { return std::dynamic_pointer_cast<Member>(author); }

Async<MessagePtr> Context::send(MessageSend message, std::shared_ptr<View> view) {
    // Holds the context for the whole coroutine, since its fields are read after waits.
    auto keep = shared_from_this();
    // A view passed here replaces the one in the message; without one, the message keeps its own.
    if (view) message.view = std::move(view);
    if (channel) co_return co_await channel->send(std::move(message));
    // A direct message channel is not cached; post to it by id.
    json answer = co_await bot->rest().post(fmt::format("/channels/{}/messages", channel_id), message.to_json());
    auto sent = bot->state().make_message(answer);
    // Attached only after the post, because the message id it is filed under comes with the
    // answer.
    if (message.view) bot->state().views->attach(message.view, sent->id);
    co_return sent;
}

// ---------------------------------------------------------------- Command, Group

Command::Command(std::string name, Handler handler, std::vector<ParamSpec> params, std::string help)
    : name_(std::move(name)), handler_(std::move(handler)), params_(std::move(params)), help_(std::move(help)) {
    // Lookup reads names with next_name, which stops at a blank, so a name that is empty or holds
    // one could never be matched. The test reads name_, as the parameter has been moved from.
    if (name_.empty() || std::any_of(name_.begin(), name_.end(), is_space))
        throw std::invalid_argument("a command name is one word: '" + name_ + "'");
}

// Walks from the innermost group outwards, putting each name in front: for log under dovaraze it
// gives "dovaraze log".
std::string Command::qualified_name() const {
    std::string out = name_;
    for (const Group* g = parent_; g; g = g->parent()) out = g->name() + " " + out;
    return out;
}

Command& Command::check(Check c) {
    checks_.push_back(std::move(c));
    return *this;
}

// Required parameters stand in angle brackets, optional ones in square brackets, and one that
// takes the rest of the line gets dots: "<member> [reason...]".
std::string Command::signature() const {
    std::string out;
    for (const auto& p : params_) {
        if (!out.empty()) out += ' ';
        std::string name = p.rest ? p.name + "..." : p.name;
        out += p.optional ? "[" + name + "]" : "<" + name + ">";
    }
    return out;
}

// Checks run in the order they were added and the first refusal ends them. A check may throw its
// own error for a precise text; a plain false gets this general one.
void Command::run_checks(const Context& ctx) const {
    for (const auto& c : checks_)
        if (!c(ctx)) throw CheckFailure("The check functions for command " + qualified_name() + " failed.");
}

Async<void> Command::invoke(ContextPtr ctx, ArgumentView args) {
    // Ahead of the conversions, so a refused user causes no member fetch and sees the refusal
    // before any complaint about arguments.
    run_checks(*ctx);
    std::vector<std::any> values;
    for (const auto& p : params_) {
        std::optional<std::string> word = p.rest ? args.rest() : args.next_word();
        if (!word) {
            if (!p.optional) throw MissingRequiredArgument(p.name);
            // An absent optional still takes its place in the list, as the handler receives the
            // values by position.
            values.push_back(p.none);
            continue;
        }
        std::any value = co_await p.convert(ctx, std::move(*word));
        values.push_back(std::move(value));
    }
    // Words beyond the parameters are ignored.
    std::exception_ptr error;
    std::string text;
    try {
        // Only this call is wrapped in CommandInvokeError. Errors from the checks and conversions
        // above leave as they are, which is how the registry tells a refusal from a failure in the
        // handler.
        co_await handler_(ctx, std::move(values));
    } catch (const std::exception& e) {
        error = std::current_exception();
        text = e.what();
    }
    if (error) throw CommandInvokeError(qualified_name(), error, text);
}

Group::Group(std::string name, Handler handler, std::vector<ParamSpec> params, std::string help,
             bool invoke_without_command)
    : Command(std::move(name), std::move(handler), std::move(params), std::move(help)),
      invoke_without_command(invoke_without_command) {}

CommandPtr Group::get_command(std::string_view word) const {
    for (const auto& c : children_)
        if (c->name() == word) return c;
    return nullptr;
}

// Returns the stored entry, so calls such as check() can be chained on it. Names must be unique
// within this group only.
Command& Group::add(CommandPtr entry) {
    if (!entry) throw std::invalid_argument("Group::add: no entry");
    if (get_command(entry->name()))
        throw std::invalid_argument(fmt::format("'{}' already has an entry '{}'", qualified_name(), entry->name()));
    // A plain pointer back to this group, which owns the entry through children_.
    entry->parent_ = this;
    // The whole subtree answers to the cog that declared this group.
    std::vector<Command*> stack{entry.get()};
    // The entry may be a group that already has entries, so the cog is passed down to any depth. A
    // stack takes the place of recursion.
    while (!stack.empty()) {
        Command* c = stack.back();
        stack.pop_back();
        c->cog_ = cog_;
        if (auto* g = dynamic_cast<Group*>(c))
            for (const auto& child : g->children_) stack.push_back(child.get());
    }
    children_.push_back(std::move(entry));
    return *children_.back();
}

// ---------------------------------------------------------------- registry

CommandRegistry::CommandRegistry(Bot& bot) : bot_(bot), on_error_(&CommandRegistry::default_error_handler) {}

// The pointer leads into roots_ and is good only until roots_ changes, so it must not be kept
// across a wait.
const CommandRegistry::Root* CommandRegistry::find_root(std::string_view name) const {
    for (const auto& r : roots_)
        if (r.command->name() == name) return &r;
    return nullptr;
}

void CommandRegistry::check_cog(const Cog& cog) const {
    for (const auto& c : cog.commands())
        if (find_root(c->name()))
            throw std::invalid_argument(
                fmt::format("the command '{}' of cog '{}' is already registered", c->name(), cog.qualified_name()));
}

void CommandRegistry::add_cog(const std::shared_ptr<Cog>& cog) {
    // Tests the whole cog before the first push, so a clash leaves roots_ untouched.
    check_cog(*cog);
    for (const auto& c : cog->commands()) roots_.push_back(Root{c, cog});
}

void CommandRegistry::remove_cog(const Cog* cog) {
    // Compares the cog object, not names. Roots registered through add() have a null cog and stay.
    std::erase_if(roots_, [&](const Root& r) { return r.cog.get() == cog; });
}

void CommandRegistry::add(CommandPtr root) {
    if (!root) throw std::invalid_argument("CommandRegistry::add: no command");
    if (find_root(root->name()))
        throw std::invalid_argument(fmt::format("the command '{}' is already registered", root->name()));
    roots_.push_back(Root{std::move(root), nullptr});
}

void CommandRegistry::remove(const std::string& name) {
    std::erase_if(roots_, [&](const Root& r) { return r.command->name() == name; });
}

std::vector<CommandPtr> CommandRegistry::roots() const {
    std::vector<CommandPtr> out;
    for (const auto& r : roots_) out.push_back(r.command);
    return out;
}

// Follows the words down the tree: "dovaraze log" finds the root dovaraze, then its entry log. An
// empty name, an unknown word or a word after a plain command gives null.
CommandPtr CommandRegistry::get(std::string_view qualified_name) const {
    ArgumentView words{std::string(qualified_name)};
    auto first = words.next_name();
    if (!first) return nullptr;
    const Root* root = find_root(*first);
    if (!root) return nullptr;
    CommandPtr cur = root->command;
    while (auto word = words.next_name()) {
        auto* g = dynamic_cast<Group*>(cur.get());
        if (!g) return nullptr;
        cur = g->get_command(*word);
        if (!cur) return nullptr;
    }
    return cur;
}

// Decides whether a message is a command at all; null means it is not, and no error is reported.
// Messages by bots are passed over, so bots cannot set commands off.
ContextPtr CommandRegistry::get_context(const MessagePtr& message) const {
    if (!message || !message->author || message->author->user()->bot) return nullptr;
    const std::string& content = message->content;
    const std::string* prefix = nullptr;
    // The first prefix in the list that fits wins. If "!" stands before "!!", the message "!!log"
    // is read as the command "!log".
    for (const auto& p : bot_.options().prefixes)
        if (!p.empty() && content.compare(0, p.size(), p) == 0) {
            prefix = &p;
            break;
        }
    if (!prefix) return nullptr;
    // The command word follows the prefix directly.
    if (content.size() == prefix->size() || is_space(content[prefix->size()])) return nullptr;
    ArgumentView view(content.substr(prefix->size()));
    auto word = view.next_name();
    if (!word) return nullptr;
    const Root* root = find_root(*word);
    if (!root) return nullptr;
    auto ctx = std::make_shared<Context>();
    ctx->bot = &bot_;
    ctx->message = message;
    ctx->author = message->author;
    ctx->guild = message->guild();
    ctx->channel = message->channel();
    ctx->channel_id = message->channel_id;
    ctx->prefix = *prefix;
    ctx->invoked_with = *word;
    ctx->command = root->command;
    // The view began after the prefix, so its index is counted from there. For "!dovaraze log" the
    // prefix is 1 long and the index 8, and the arguments start at 9: " log".
    ctx->arguments = content.substr(prefix->size() + view.index());
    return ctx;
}

ContextPtr CommandRegistry::process(const MessagePtr& message) {
    ContextPtr ctx = get_context(message);
    if (!ctx) return nullptr;
    // Returns without waiting for the command; its outcome is seen through the dispatched events
    // and the error handler.
    spawn(bot_.executor(), invoke(ctx), "command " + ctx->command->name(), bot_.logger(kHostLogger));
    return ctx;
}

Async<void> CommandRegistry::invoke(ContextPtr ctx) {
    std::shared_ptr<Cog> keep;
    // Handlers bound by a cog hold a plain pointer to it. The shared_ptr found here stays in the
    // frame until the run ends, so removing the cog meanwhile does not destroy it. It is null for
    // a command added without a cog.
    for (const auto& r : roots_)
        if (r.command == ctx->command) keep = r.cog;
    co_await run(ctx, ctx->arguments, keep);
}

Async<void> CommandRegistry::run(ContextPtr ctx, std::string rest, std::shared_ptr<Cog> keep) {
    std::exception_ptr error;
    try {
        ArgumentView view(std::move(rest));
        CommandPtr root = ctx->command;
        CommandPtr cur = root;
        // Goes one level down per round. With " log #general" left after dovaraze, the word log
        // finds the child, the cast ends the loop if that is a plain command, and " #general"
        // remains for its parameters.
        while (auto* g = dynamic_cast<Group*>(cur.get())) {
            std::size_t before = view.index();
            auto word = view.next_name();
            CommandPtr child = word ? g->get_command(*word) : nullptr;
            if (!g->invoke_without_command) {
                // The group runs first, on no arguments of its own, then the entry named.
                ctx->command = cur;
                co_await cur->invoke(ctx, ArgumentView(std::string()));
            }
            if (!child) {
                ctx->subcommand_passed = word;
                // The word named no entry, so it is given back and becomes the group's own first
                // argument.
                view.set_index(before);
                if (!g->invoke_without_command) {
                    ctx->invoked_subcommand = nullptr;
                    // The group has already run above, so clearing cur keeps it from running a
                    // second time.
                    cur = nullptr;
                }
                break;
            }
            ctx->invoked_with = *word;
            cur = child;
        }
        if (cur) {
            ctx->command = cur;
            // Set only when the walk ended on a plain command below the root; it stays null when a
            // group handles the call itself.
            ctx->invoked_subcommand = (cur != root && !cur->is_group()) ? cur : nullptr;
            co_await cur->invoke(ctx, view);
        }
    } catch (const std::exception&) {
        // Kept and dealt with after the block, because a coroutine may not await inside a catch
        // handler.
        error = std::current_exception();
    }
    if (!error) {
        bot_.dispatch("command_completion", {ctx});
        co_return;
    }
    // Listeners are told of the error as well as the handler below, whichever kind of error it is.
    bot_.dispatch("command_error", {ctx, error});
    std::exception_ptr handler_error;
    try {
        co_await on_error_(ctx, error);
    } catch (const std::exception&) {
        handler_error = std::current_exception();
    }
    // An error from the handler itself, such as a reply that cannot be sent, is logged and goes no
    // further.
    if (handler_error) log_escaped_error(*bot_.logger(kHostLogger), "the command error handler", handler_error);
}

// The text fit for the user, or nullopt when the error belongs in the log: a handler's failure or
// an exception that is not a CommandError.
std::optional<std::string> CommandRegistry::error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CommandInvokeError&) {
        return std::nullopt;
    } catch (const CommandError& e) {
        return std::string(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

Async<void> CommandRegistry::default_error_handler(ContextPtr ctx, std::exception_ptr error) {
    std::string name = ctx->command ? ctx->command->qualified_name() : ctx->invoked_with;
    auto text = error_text(error);
    if (!text) {
        std::exception_ptr original = error;
        try {
            std::rethrow_exception(error);
        } catch (const CommandInvokeError& e) {
            // Unwrapped so that the log shows the handler's own exception, not the wrapper.
            if (e.original()) original = e.original();
        } catch (...) {
        }
        log_escaped_error(*ctx->bot->logger(kHostLogger), "command " + name, original);
        co_return;
    }
    ctx->bot->logger(kHostLogger)->warn("Command '{}' refused for {}: {}", name, ctx->author ? ctx->author->id : 0,
                                        *text);
    // Sent after the log line, so the refusal is on record even if the reply fails.
    co_await ctx->send(*text);
}

}  // namespace host
