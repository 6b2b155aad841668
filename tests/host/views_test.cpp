/*
 * Drives buttons, modals and time-outs end to end against an emulated Discord. A test sends a view
 * as the bot, presses its buttons by label as some user, lets the loop go idle, then checks both
 * the view's fields and what the emulator recorded. The handlers of PanelView each answer an
 * interaction in a different way and leave a trace in a public field, which is how the tests see
 * that they ran. Time-outs are reached by running the loop forward, so the order and length of the
 * waits matter.
 */
#include "tests/host/bot_fixture.hpp"

#include "host/state.hpp"

#include <fmt/format.h>

using namespace std::chrono_literals;

using namespace commands_test;
using host::ButtonStyle;
using host::InteractionPtr;

namespace {

// Declared ahead because the modal points back at the panel while the panel's ask handler creates
// the modal.
class PanelView;

class AskModal : public host::Modal {
public:
    // The text input is kept as a member as well as added to the modal, so that on_submit can read
    // the submitted value from it.
    explicit AskModal(PanelView* parent) : Modal("Select Punishment Type"), parent(parent) {
        input = std::make_shared<host::TextInput>("Punishment Type");
        input->placeholder = "Enter: quarantine, kick, or ban";
        input->min_length = 3;
        input->max_length = 10;
        add_text_input(input);
    }
    host::Async<void> on_submit(InteractionPtr interaction) override;

    // A raw pointer does not keep the panel alive; the test's own shared_ptr has to outlast the
    // submission.
    PanelView* parent;
    std::shared_ptr<host::TextInput> input;
};

// A sub-panel sent as an ephemeral reply; its presses edit that reply through the token.
class SubView : public host::View {
public:
    SubView() : View(60s) { button("Flip", ButtonStyle::primary, &SubView::flip); }
    host::Async<void> flip(InteractionPtr interaction, host::Button&) {
        // Deferring acknowledges the press without new content; the visible change then comes from
        // editing the stored message.
        co_await interaction->response().defer();
        host::MessageEdit edit;
        edit.content = std::optional<std::string>("flipped");
        // shared_from_this needs the view to be owned by a shared_ptr, which is why views here are
        // made with make_shared.
        edit.view = shared_from_this();
        co_await message->edit(edit);
    }
    // Filled in by PanelView::sub once the reply has been sent; flip dereferences it unchecked, so
    // it must be set before the first press.
    host::MessagePtr message;
};

class PanelView : public host::View {
public:
    // The order of these calls is the order on screen: the first five buttons fill one row and
    // Close starts the second, as the layout test expects.
    explicit PanelView(Duration timeout) : View(timeout) {
        button("Toggle", ButtonStyle::primary, &PanelView::toggle);
        button("Private", ButtonStyle::secondary, &PanelView::privately);
        button("Ask", ButtonStyle::success, &PanelView::ask);
        button("Sub", ButtonStyle::primary, &PanelView::sub);
        button("Twice", ButtonStyle::secondary, &PanelView::twice);
        button("Close", ButtonStyle::danger, &PanelView::close);
    }

    host::Async<void> toggle(InteractionPtr interaction, host::Button&) {
        ++toggles;
        // Stays 0 when the interaction carries no user.
        presser = interaction->user ? interaction->user->id : 0;
        host::MessageEdit edit;
        // Only the content is set. With the view field left alone the message keeps its buttons,
        // which the press test confirms by still finding two rows.
        edit.content = std::optional<std::string>(fmt::format("Toggled {}", toggles));
        co_await interaction->response().edit_message(edit);
    }
    host::Async<void> privately(InteractionPtr interaction, host::Button&) {
        // An interaction takes one response, so the second message has to go through the
        // follow-up; the true argument makes each visible to the presser alone.
        co_await interaction->response().send_message("Only you", true);
        co_await interaction->followup().send("And later", true);
    }
    host::Async<void> ask(InteractionPtr interaction, host::Button&) {
        co_await interaction->response().send_modal(std::make_shared<AskModal>(this));
    }
    host::Async<void> sub(InteractionPtr interaction, host::Button&) {
        auto view = std::make_shared<SubView>();
        co_await interaction->response().send_message("Sub panel", true, view);
        // The reply's message exists only after the send, so it is fetched second and handed to
        // the sub-view, which edits it later.
        view->message = co_await interaction->original_response();
        sub_view = view;
    }
    host::Async<void> twice(InteractionPtr interaction, host::Button&) {
        co_await interaction->response().defer();
        try {
            // The defer above has used up the one response, so this call is expected to throw;
            // without the defer it would go through and second_refused would stay false.
            co_await interaction->response().send_message("again");
        } catch (const host::InteractionResponded&) {
            second_refused = true;
        }
    }
    host::Async<void> close(InteractionPtr interaction, host::Button&) {
        // Stopping the view first does not prevent this handler from answering: the presser still
        // gets "Closed".
        stop();
        co_await interaction->response().send_message("Closed", true);
    }
    host::Async<void> on_timeout() override {
        ++timeouts;
        // Disabling changes the items in memory only; the edit below is what shows it on the
        // message.
        for (const auto& item : children()) item->disabled = true;
        // Null unless the sender stored the sent message, as send_panel does; a view without one
        // times out with no edit.
        if (message) {
            host::MessageEdit edit;
            edit.view = shared_from_this();
            co_await message->edit(edit);
        }
    }

    int toggles = 0;
    int timeouts = 0;
    Snowflake presser = 0;
    bool second_refused = false;
    std::string answer;
    host::MessagePtr message;
    std::shared_ptr<SubView> sub_view;
};

// Defined after PanelView because it writes to a member, which needs the complete type.
host::Async<void> AskModal::on_submit(InteractionPtr interaction) {
    parent->answer = input->value;
    co_await interaction->response().send_message("Set to " + input->value, true);
}

class ViewsTest : public BotFixture {
protected:
    // Sends a panel to the text channel as the bot and returns the message's JSON.
    json send_panel(const std::shared_ptr<PanelView>& view) {
        auto channel = bot->get_channel(g.text);
        host::MessageSend m("Panel");
        m.view = view;
        // Stored so that on_timeout has a message to edit. The JSON returned is a copy from this
        // moment, so later edits must be read with last_message again.
        view->message = loop.run_task(channel->send(m));
        return last_message();
    }
    // `user` presses `label` on the message; returns the interaction id.
    Snowflake press(Snowflake user, const json& message, const std::string& label) {
        json payload = discord.actor(user).press(std::stoull(message["channel_id"].get<std::string>()),
                                                 std::stoull(message["id"].get<std::string>()), label);
        // Runs the handler before returning, so callers can check its effects straight away.
        loop.run_until_idle();
        return std::stoull(payload["id"].get<std::string>());
    }
    std::vector<std::string> ephemeral_texts(Snowflake user) {
        std::vector<std::string> out;
        for (const auto& m : discord.ephemeral_messages(user)) out.push_back(m["content"].get<std::string>());
        // Sorted so that expectations do not depend on arrival order: "And later" compares before
        // "Only you" although it is sent second.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Reduces a message to its rows of label and style number, for example {"Toggle", 1}, so a whole
// layout is compared at once.
std::vector<std::vector<std::pair<std::string, int>>> layout(const json& message) {
    std::vector<std::vector<std::pair<std::string, int>>> rows;
    for (const auto& row : message["components"]) {
        rows.emplace_back();
        for (const auto& b : row["components"]) rows.back().emplace_back(b["label"].get<std::string>(), b["style"].get<int>());
    }
    return rows;
}

}  // namespace

TEST_F(ViewsTest, ButtonsAreLaidOutInOrderFivePerRow) {
    auto view = std::make_shared<PanelView>(60s);
    json message = send_panel(view);
    using Row = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(layout(message), (std::vector<Row>{{{"Toggle", 1}, {"Private", 2}, {"Ask", 3}, {"Sub", 1}, {"Twice", 2}},
                                                 {{"Close", 4}}}));
    // A set drops duplicates, so a size of six means that no two buttons share a custom_id.
    std::set<std::string> ids;
    for (const auto& row : message["components"])
        for (const auto& b : row["components"]) ids.insert(b["custom_id"].get<std::string>());
    EXPECT_EQ(ids.size(), 6u);
}

TEST_F(ViewsTest, PressesReachTheLiveViewAndAnswersReachThePresser) {
    auto view = std::make_shared<PanelView>(60s);
    json message = send_panel(view);

    // Update: the message itself changes for everyone.
    Snowflake i = press(g.member, message, "Toggle");
    EXPECT_EQ(view->toggles, 1);
    EXPECT_EQ(view->presser, g.member);
    EXPECT_EQ(discord.interaction(i)->response_type, 7);
    EXPECT_EQ(last_message()["content"], "Toggled 1");
    EXPECT_EQ(last_message()["components"].size(), 2u);

    // Ephemeral answer and follow-up: only the presser sees them; the channel holds neither.
    press(g.member, message, "Private");
    EXPECT_EQ(ephemeral_texts(g.member), (std::vector<std::string>{"And later", "Only you"}));
    EXPECT_TRUE(ephemeral_texts(g.admin).empty());
    EXPECT_EQ(last_message()["content"], "Toggled 1");

    // One answer per interaction.
    press(g.admin, message, "Twice");
    EXPECT_TRUE(view->second_refused);

    // A view sent in an ephemeral answer takes presses there and edits through the token.
    press(g.admin, message, "Sub");
    ASSERT_TRUE(view->sub_view);
    // Stays null when no ephemeral message matches, which the assertion below catches before the
    // press uses its ids.
    json sub;
    for (const auto& m : discord.ephemeral_messages(g.admin))
        if (m["content"] == "Sub panel") sub = m;
    ASSERT_FALSE(sub.is_null());
    press(g.admin, sub, "Flip");
    bool flipped = false;
    for (const auto& m : discord.ephemeral_messages(g.admin)) flipped = flipped || m["content"] == "flipped";
    EXPECT_TRUE(flipped);
}

TEST_F(ViewsTest, ModalIsShownEmptyAndSubmittedValueReachesOnSubmit) {
    auto view = std::make_shared<PanelView>(60s);
    json message = send_panel(view);
    Snowflake i = press(g.admin, message, "Ask");
    ASSERT_TRUE(discord.interaction(i));
    EXPECT_EQ(discord.interaction(i)->response_type, 9);
    json modal = discord.interaction(i)->modal;
    ASSERT_FALSE(modal.is_null());
    EXPECT_EQ(modal["title"], "Select Punishment Type");
    const json& input = modal["components"][0]["components"][0];
    EXPECT_EQ(input["label"], "Punishment Type");
    EXPECT_EQ(input["placeholder"], "Enter: quarantine, kick, or ban");
    EXPECT_EQ(input["min_length"], 3);
    EXPECT_EQ(input["max_length"], 10);
    // No value key at all means the field opens empty, not prefilled.
    EXPECT_FALSE(input.contains("value"));
    std::string cid = input["custom_id"].get<std::string>();

    auto admin = discord.actor(g.admin);
    // Two characters fall below the minimum of 3, "quarantine!" has 11 against a maximum of 10,
    // and the third try omits the field. Each throws at submission, and the interaction can still
    // be submitted properly afterwards.
    EXPECT_THROW(admin.submit_modal(i, {{cid, "ab"}}), std::invalid_argument);
    EXPECT_THROW(admin.submit_modal(i, {{cid, "quarantine!"}}), std::invalid_argument);
    EXPECT_THROW(admin.submit_modal(i, {}), std::invalid_argument);
    admin.submit_modal(i, {{cid, "ban"}});
    loop.run_until_idle();
    EXPECT_EQ(view->answer, "ban");
    EXPECT_EQ(ephemeral_texts(g.admin), std::vector<std::string>{"Set to ban"});
}

TEST_F(ViewsTest, TimeOutCountsFromTheLastPressAndEndsTheView) {
    auto view = std::make_shared<PanelView>(60s);
    json message = send_panel(view);
    loop.run_for(50s);
    press(g.admin, message, "Toggle");  // restarts the 60 seconds
    // The press at 50 s moves the deadline from 60 s to 110 s. This reaches 105 s, past the old
    // deadline but short of the new one; the next 10 s cross it.
    loop.run_for(55s);
    EXPECT_EQ(view->timeouts, 0);
    EXPECT_FALSE(view->is_finished());
    loop.run_for(10s);
    EXPECT_EQ(view->timeouts, 1);
    EXPECT_TRUE(view->is_finished());
    // on_timeout disabled the buttons and edited the message with the view alone.
    json after = last_message();
    EXPECT_EQ(after["content"], "Toggled 1");
    for (const auto& row : after["components"])
        for (const auto& b : row["components"]) EXPECT_TRUE(b["disabled"].get<bool>());
    EXPECT_EQ(bot->state().views->live_views(), 0u);
    // Ten more spans of the time-out show that it fires once only.
    loop.run_for(600s);
    EXPECT_EQ(view->timeouts, 1);
}

TEST_F(ViewsTest, StoppedViewNoLongerAnswersAndGetsNoTimeout) {
    auto view = std::make_shared<PanelView>(60s);
    json message = send_panel(view);
    press(g.admin, message, "Close");
    EXPECT_TRUE(view->is_finished());
    EXPECT_EQ(ephemeral_texts(g.admin), std::vector<std::string>{"Closed"});

    // The buttons are still shown, but the press reaches no view: it stays unanswered.
    Snowflake i = press(g.member, message, "Toggle");
    loop.run_for(5s);
    EXPECT_EQ(view->toggles, 0);
    EXPECT_FALSE(discord.interaction(i)->response_type.has_value());
    // Twice the time-out passes, so a stopped view that still had a running timer would be caught
    // here.
    loop.run_for(120s);
    EXPECT_EQ(view->timeouts, 0);
}

TEST_F(ViewsTest, EditingWithNoViewRemovesComponentsAndStopsRouting) {
    auto view = std::make_shared<PanelView>(60s);
    json message = send_panel(view);
    host::MessageEdit edit;
    // An empty pointer assigned explicitly differs from a field left unset, as in toggle: it
    // removes the buttons and the message's entry in the view store.
    edit.view = std::shared_ptr<host::View>();
    loop.run_task(view->message->edit(edit));
    EXPECT_TRUE(last_message()["components"].empty());
    EXPECT_EQ(bot->state().views->view_for(view->message->id), nullptr);
}

namespace {
// Lets only one user's presses through, as an owner check would.
class OwnerOnlyView : public host::View {
public:
    explicit OwnerOnlyView(Snowflake owner) : View(30s), owner(owner) {
        button("Go", ButtonStyle::primary, &OwnerOnlyView::go);
    }
    // A false result keeps the press from reaching go, and, as the test below shows, from
    // extending the time-out.
    host::Async<bool> interaction_check(InteractionPtr interaction) override {
        co_return interaction->user && interaction->user->id == owner;
    }
    host::Async<void> go(InteractionPtr interaction, host::Button&) {
        ++presses;
        co_await interaction->response().defer();
    }
    Snowflake owner;
    int presses = 0;
    int timeouts = 0;
    host::Async<void> on_timeout() override {
        ++timeouts;
        co_return;
    }
};
}  // namespace

TEST_F(ViewsTest, InteractionCheckFiltersPressesWithoutRestartingTheTimeOut) {
    auto view = std::make_shared<OwnerOnlyView>(g.admin);
    host::MessageSend m("Owner only");
    m.view = view;
    loop.run_task(bot->get_channel(g.text)->send(m));
    json message = last_message();
    loop.run_for(20s);
    press(g.member, message, "Go");
    EXPECT_EQ(view->presses, 0);
    loop.run_for(11s);  // 31 s after sending: the refused press did not restart the time-out
    EXPECT_EQ(view->timeouts, 1);

    auto second = std::make_shared<OwnerOnlyView>(g.admin);
    // The first view has already timed out, so the same message text is sent again with a fresh
    // view for the owner's press.
    m.view = second;
    loop.run_task(bot->get_channel(g.text)->send(m));
    press(g.admin, last_message(), "Go");
    EXPECT_EQ(second->presses, 1);
}
