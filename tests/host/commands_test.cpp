/*
 * Checks how typed messages become handler calls. ToolCog registers a command tree whose handlers
 * append a short string to `calls`, and each test types messages as a member of an emulated guild,
 * then compares that vector, the recorded error kinds and the channel's last message with what it
 * expects. The vectors only grow, so a test that types several messages clears them in between.
 * Waiting runs on virtual time, so the thirty-second confirmation costs no real time.
 */
#include "tests/host/bot_fixture.hpp"

#include "host/cog.hpp"
#include "host/timeout.hpp"

#include <fmt/format.h>

using namespace std::chrono_literals;

using namespace commands_test;
using host::ContextPtr;

namespace {

// A small tree: tool [ping, log, role, remove, say, echo, confirm, inner [count, who]].
class ToolCog : public host::Cog {
public:
    // The cog's name is a parameter so that a second cog can claim the same root word under a
    // different name, as the uniqueness test does.
    explicit ToolCog(std::string name = "Tools") : Cog(std::move(name)) {
        auto admin = host::has_permissions({{"administrator", true}});
        auto& root = group("tool", &ToolCog::tool, "Main tool group");
        root.check(admin);
        root.command("ping", &ToolCog::ping, "Ping").check(admin);
        root.command("log", &ToolCog::log, "Set the log channel", {"channel"}).check(admin);
        root.command("role", &ToolCog::role, "Set a role", {"role"}).check(admin);
        root.command("remove", &ToolCog::remove, "Remove someone", {"user"}).check(admin);
        root.command("say", &ToolCog::say, "Say a word", {"word"}).check(admin);
        root.command("echo", &ToolCog::echo, "Echo the rest", {"text"}).check(admin);
        root.command("confirm", &ToolCog::confirm, "Ask for a confirmation").check(admin);
        auto& inner = root.group("inner", &ToolCog::inner, "Inner group");
        inner.check(admin);
        inner.command("count", &ToolCog::count, "Set a count", {"hours"}).check(admin);
        inner.command("who", &ToolCog::who, "Name a member", {"user"}).check(admin);
    }

    // One string per handler run, compared as a whole vector, so an extra or doubled call fails a
    // test as surely as a missing one.
    std::vector<std::string> calls;
    std::vector<std::string> prefixes;

    host::Async<void> tool(ContextPtr ctx) {
        // "tool+sub" would appear if the group's handler also ran on the way to a subcommand. The
        // tests expect only the deepest entry's string, so it must not.
        calls.push_back(ctx->invoked_subcommand ? "tool+sub" : "tool");
        prefixes.push_back(ctx->prefix);
        co_return;
    }
    host::Async<void> inner(ContextPtr ctx) {
        // A word that matches no subcommand stays readable here: "!tool inner nope" records
        // "inner:nope", plain "!tool inner" records "inner".
        calls.push_back("inner" + (ctx->subcommand_passed ? ":" + *ctx->subcommand_passed : std::string()));
        co_return;
    }
    host::Async<void> ping(ContextPtr ctx) {
        // Recorded before the send, so the call is noted even when the send throws.
        calls.push_back("ping");
        co_await ctx->send("pong");
    }
    // An optional parameter is empty only when the word is absent. A word that is there but does
    // not convert, such as a voice channel's mention, is a BadArgument and never "log:none".
    host::Async<void> log(ContextPtr, std::optional<host::TextChannelPtr> channel) {
        calls.push_back("log:" + (channel ? id((*channel)->id) : "none"));
        co_return;
    }
    host::Async<void> role(ContextPtr, std::optional<host::RolePtr> role) {
        calls.push_back("role:" + (role ? id((*role)->id) : "none"));
        co_return;
    }
    // Holds a member when the argument names one in the guild, else the bare number. That lets the
    // command act on someone who is not a member: "42" gives "remove:int:42", while "xyz" is a
    // BadArgument.
    host::Async<void> remove(ContextPtr, host::MemberOrId user) {
        if (auto* m = std::get_if<host::MemberPtr>(&user))
            calls.push_back("remove:member:" + id((*m)->id));
        else
            calls.push_back("remove:int:" + std::to_string(std::get<std::int64_t>(user)));
        co_return;
    }
    host::Async<void> say(ContextPtr, std::optional<std::string> word) {
        // The brackets tell an empty word from a missing one: a typed pair of quotes gives
        // "say:[]", no argument gives "say:none".
        calls.push_back("say:" + (word ? "[" + *word + "]" : "none"));
        co_return;
    }
    // Takes the remaining text as one argument: the outer spaces go, the inner ones stay, and
    // quotes are not needed.
    host::Async<void> echo(ContextPtr, host::RestOfMessage text) {
        calls.push_back("echo:[" + text.text + "]");
        co_return;
    }
    host::Async<void> count(ContextPtr, std::optional<int> hours) {
        calls.push_back("count:" + (hours ? std::to_string(*hours) : "none"));
        co_return;
    }
    // Not optional, so leaving the word out is a MissingRequiredArgument, and a user outside the
    // guild is a BadArgument.
    host::Async<void> who(ContextPtr, host::MemberPtr user) {
        calls.push_back("who:" + id(user->id));
        co_return;
    }
    host::Async<void> confirm(ContextPtr ctx) {
        co_await ctx->send("Type confirm within 30 seconds.");
        // Copied out so that the check owns the values it compares while the handler is suspended.
        Snowflake author = ctx->author->id, channel = ctx->channel_id;
        std::function<bool(const host::MessagePtr&)> check = [author, channel](const host::MessagePtr& m) {
            return m->author && m->author->id == author && m->channel_id == channel && m->content == "confirm";
        };
        // The outcome is kept in a flag because a coroutine may not co_await inside a catch
        // handler; the answer is therefore sent after the try block.
        bool confirmed = true;
        try {
            co_await ctx->bot->wait_for<host::MessagePtr>("message", check, 30s);
        } catch (const host::TimeoutError&) {
            confirmed = false;
        }
        calls.push_back(confirmed ? "confirmed" : "timed out");
        co_await ctx->send(confirmed ? "Done." : "Timed out.");
    }
};

class CommandsTest : public BotFixture {
protected:
    CommandsTest() {
        cog = std::make_shared<ToolCog>();
        // Run to completion here, so the tree is registered before a test types its first message.
        loop.run_task(bot->add_cog(cog));
    }
    // Shared with the bot, so a test can still read `calls` after the bot has dropped the cog.
    std::shared_ptr<ToolCog> cog;
};

}  // namespace

TEST_F(CommandsTest, RoutesToTheDeepestEntryAndConvertsArguments) {
    Snowflake outsider = discord.create_user("outsider");
    struct Case {
        std::string text;
        std::string call;   // expected handler call, "" for none
        std::string error;  // expected error kind, "" for none
    };
    // A case with neither call nor error is text that is no command at all: a space after the
    // prefix, a longer word than the root, or no prefix. 99999999999 does not fit an int and must
    // be refused, not wrapped.
    const std::vector<Case> cases = {
        {"!tool", "tool", ""},
        {"!tool bogus", "tool", ""},
        {"!tool inner", "inner", ""},
        {"!tool inner nope", "inner:nope", ""},
        {"!tool inner count 500", "count:500", ""},
        {"!tool inner count 0 extra words", "count:0", ""},
        {"?tool inner count", "count:none", ""},
        {"!tool inner count +3", "count:3", ""},
        {"!tool inner count abc", "", "BadArgument"},
        {"!tool inner count 99999999999", "", "BadArgument"},
        {"!tool inner who", "", "MissingRequiredArgument"},
        {"!tool inner who <@" + id(g.member) + ">", "who:" + id(g.member), ""},
        {"!tool inner who <@!" + id(g.member) + ">", "who:" + id(g.member), ""},
        {"!tool inner who " + id(g.member), "who:" + id(g.member), ""},
        {"!tool inner who member", "who:" + id(g.member), ""},
        {"!tool inner who nobody", "", "BadArgument"},
        {"!tool inner who " + id(outsider), "", "BadArgument"},
        {"!tool log", "log:none", ""},
        {"!tool log <#" + id(g.text) + ">", "log:" + id(g.text), ""},
        {"!tool log general", "log:" + id(g.text), ""},
        {"!tool log <#" + id(g.voice) + ">", "", "BadArgument"},
        {"!tool role", "role:none", ""},
        {"!tool role <@&" + id(g.member_role) + ">", "role:" + id(g.member_role), ""},
        {"!tool role Admin", "role:" + id(g.admin_role), ""},
        {"!tool role Nope", "", "BadArgument"},
        {"!tool remove <@" + id(g.member) + ">", "remove:member:" + id(g.member), ""},
        {"!tool remove " + id(outsider), "remove:int:" + id(outsider), ""},
        {"!tool remove 42", "remove:int:42", ""},
        {"!tool remove xyz", "", "BadArgument"},
        {"!tool remove", "", "MissingRequiredArgument"},
        {"!tool say", "say:none", ""},
        {"!tool say \"\"", "say:[]", ""},
        {"!tool say \"two words\" more", "say:[two words]", ""},
        {"!tool say \"open", "", "BadArgument"},
        {"!tool echo  hello   world ", "echo:[hello   world]", ""},
        {"! tool", "", ""},
        {"!tools", "", ""},
        {"tool", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        cog->calls.clear();
        errors.clear();
        type(g.admin, c.text);
        // The streamed front() is evaluated only when the expectation fails, which is when the
        // vector has an element.
        if (c.call.empty())
            EXPECT_TRUE(cog->calls.empty()) << cog->calls.front();
        else
            EXPECT_EQ(cog->calls, std::vector<std::string>{c.call});
        if (c.error.empty())
            EXPECT_TRUE(errors.empty()) << errors.front();
        else
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
    // The prefix as typed reaches the handler.
    cog->prefixes.clear();
    type(g.admin, "?tool");
    EXPECT_EQ(cog->prefixes, std::vector<std::string>{"?"});
}

TEST_F(CommandsTest, WithoutAdministratorNoHandlerRunsAndTheErrorPathAnswers) {
    for (const std::string text : {"!tool", "!tool inner", "!tool inner count 5", "!tool ping", "!tool inner nope"}) {
        SCOPED_TRACE(text);
        cog->calls.clear();
        errors.clear();
        type(g.member, text);
        EXPECT_TRUE(cog->calls.empty());
        // Exactly one error per message, although the root, the inner group and the command each
        // carry the check.
        EXPECT_EQ(errors, std::vector<std::string>{"MissingPermissions"});
        json reply = last_message();
        EXPECT_EQ(reply["author"]["id"], id(bot_id));
        EXPECT_NE(reply["content"].get<std::string>().find("Administrator"), std::string::npos) << reply["content"];
    }
    // The owner holds no administrator role but passes.
    cog->calls.clear();
    type(g.owner, "!tool ping");
    EXPECT_EQ(cog->calls, std::vector<std::string>{"ping"});
    EXPECT_EQ(last_message()["content"], "pong");
}

TEST_F(CommandsTest, ErrorPathAnswersUserErrorsAndOnlyLogsHandlerFailures) {
    type(g.admin, "!tool inner who");
    // "user" is the parameter name given when the command was registered.
    EXPECT_EQ(last_message()["content"], "user is a required argument that is missing.");
    type(g.admin, "!tool inner count abc");
    EXPECT_EQ(last_message()["content"], "\"abc\" is not a whole number.");

    // A failing send inside a handler reaches the error path as CommandInvokeError, no answer.
    emulator::Fault fault;
    fault.method = "POST";
    fault.path = "/channels/{channel_id}/messages";
    fault.status = 403;
    // Only the first matching request fails. An answer sent after it would get through, so its
    // absence below is the error path's choice and not the fault's doing.
    fault.times = 1;
    discord.add_fault(fault);
    // The two commands above have left their own error kinds here.
    errors.clear();
    type(g.admin, "!tool ping");
    EXPECT_EQ(errors, std::vector<std::string>{"CommandInvokeError"});
    EXPECT_EQ(last_message()["author"]["id"], id(g.admin));  // the command itself: no answer
}

TEST_F(CommandsTest, MessagesOfBotsAreNotCommands) {
    Snowflake other_bot = discord.create_bot("Other");
    // The administrator role rules out a missing permission as the reason that nothing runs.
    discord.add_member(g.guild, other_bot, {g.admin_role});
    type(other_bot, "!tool ping");
    EXPECT_TRUE(cog->calls.empty());
}

TEST_F(CommandsTest, ConfirmDialogWaitsOnVirtualTime) {
    // Confirmed: another member's "confirm" and the author's other words do not count.
    type(g.admin, "!tool confirm");
    // Fails the check on the author, and the next message on its content. The handler records only
    // once its wait has ended, so `calls` stays empty until then.
    type(g.member, "confirm");
    type(g.admin, "maybe");
    EXPECT_TRUE(cog->calls.empty());
    type(g.admin, "confirm");
    EXPECT_EQ(cog->calls, std::vector<std::string>{"confirmed"});
    EXPECT_EQ(last_message()["content"], "Done.");

    // Unanswered: the wait ends after 30 seconds of virtual time.
    cog->calls.clear();
    type(g.admin, "!tool confirm");
    // 29 seconds and then 2 more bracket the limit of 30: still waiting at 29, ended by 31.
    loop.run_for(29s);
    EXPECT_TRUE(cog->calls.empty());
    loop.run_for(2s);
    EXPECT_EQ(cog->calls, std::vector<std::string>{"timed out"});
    EXPECT_EQ(last_message()["content"], "Timed out.");
}

TEST_F(CommandsTest, TreeLeavesWithItsCogAndRootWordsAreUnique) {
    EXPECT_EQ(bot->commands().get("tool inner count")->qualified_name(), "tool inner count");
    EXPECT_EQ(bot->commands().get("tool inner count")->signature(), "[hours]");
    EXPECT_EQ(bot->commands().get("tool remove")->help(), "Remove someone");
    // A lookup needs the whole path to match. It does not fall back to the inner group as a typed
    // message does.
    EXPECT_EQ(bot->commands().get("tool inner nope"), nullptr);
    // A second cog claiming the same root word is refused before it loads.
    EXPECT_THROW(loop.run_task(bot->add_cog(std::make_shared<ToolCog>("Twin"))), std::invalid_argument);
    EXPECT_EQ(bot->get_cog("Twin"), nullptr);

    loop.run_task(bot->remove_cog("Tools"));
    EXPECT_EQ(bot->commands().get("tool"), nullptr);
    // The fixture's pointer keeps the cog alive, so an empty `calls` shows that the command is
    // gone, not the object.
    type(g.admin, "!tool ping");
    EXPECT_TRUE(cog->calls.empty());
}
