// Message components: views of buttons, modals of text inputs, and the store that routes
// presses and submissions to the live instances of this process.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/models/base.hpp"
#include "host/spawn.hpp"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

class Clock;
class View;
class Modal;
class ViewStore;
class Button;
using ViewPtr = std::shared_ptr<View>;
using ModalPtr = std::shared_ptr<Modal>;

// Discord's button styles (link and premium buttons are not offered).
enum class ButtonStyle : int { primary = 1, secondary = 2, success = 3, danger = 4 };

// One component of a view or modal. The custom id is made by the host, unique per item.
class Item {
public:
    Item();
    virtual ~Item() = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    std::string custom_id;
    bool disabled = false;

    virtual json to_component() const = 0;
};

class Button : public Item {
public:
    using Callback = std::function<Async<void>(InteractionPtr, Button&)>;
    Button(std::string label, ButtonStyle style, Callback callback);

    std::string label;
    ButtonStyle style;
    Callback callback;

    json to_component() const override;
};

enum class TextInputStyle : int { short_ = 1, paragraph = 2 };

class TextInput : public Item {
public:
    explicit TextInput(std::string label);

    std::string label;
    std::optional<std::string> placeholder;
    bool required = true;
    std::optional<int> min_length;
    std::optional<int> max_length;
    std::optional<std::string> default_value;  // what the dialog opens with
    TextInputStyle style = TextInputStyle::short_;
    // What the user entered, after a submission.
    std::string value;

    json to_component() const override;
};

// Buttons declared in order, laid out five to a row. A view lives while it is attached to a
// message (or shown as a modal) and neither stopped nor timed out; presses reach only live views.
class View : public std::enable_shared_from_this<View> {
public:
    // `timeout`: the time without a press after which the view ends and on_timeout runs; none
    // never times out. The time counts from the first time the view is sent, and restarts at
    // every press that passes interaction_check.
    explicit View(std::optional<Duration> timeout = std::chrono::seconds{180});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    std::optional<Duration> timeout() const { return timeout_; }
    const std::vector<std::shared_ptr<Item>>& children() const { return children_; }
    std::vector<Button*> buttons() const;

    // Adds a button at the end.
    Button& add_button(std::string label, ButtonStyle style, Button::Callback callback);
    void add_item(std::shared_ptr<Item> item);

    // Ends the view: no further presses, no time-out. Never waits.
    void stop();
    bool is_finished() const { return finished_; }
    bool timed_out() const { return timed_out_; }

    // Whether a press may reach its callback; the default lets every press through.
    virtual Async<bool> interaction_check(InteractionPtr interaction);
    // Runs once when the time-out passes without a press (never after stop()).
    virtual Async<void> on_timeout();
    // A callback's escaped error; the default logs it.
    virtual Async<void> on_error(InteractionPtr interaction, std::exception_ptr error, Item* item);

    // The "components" of a message showing this view: action rows of at most five buttons.
    virtual json to_components() const;

    // Used by the store.
    void start(const std::shared_ptr<ViewStore>& store);
    void refresh_timeout();
    Item* find_item(const std::string& custom_id) const;

protected:
    // A member coroutine as a button: button("Save", ButtonStyle::success, &MyView::save).
    template <class V>
    Button& button(std::string label, ButtonStyle style, Async<void> (V::*method)(InteractionPtr, Button&)) {
        V* self = static_cast<V*>(this);
        Button::Callback fn = [self, method](InteractionPtr i, Button& b) -> Async<void> {
            return (self->*method)(std::move(i), b);
        };
        return add_button(std::move(label), style, std::move(fn));
    }

private:
    friend class ViewStore;
    static Async<void> run_timer(std::shared_ptr<View> self, Clock* clock);

    std::optional<Duration> timeout_;
    std::vector<std::shared_ptr<Item>> children_;
    bool finished_ = false;
    bool timed_out_ = false;
    bool started_ = false;
    double expiry_ = 0;  // clock monotonic seconds
    std::weak_ptr<ViewStore> store_;
    TaskHandle timer_;
};

// A dialog with a title and text inputs, shown with interaction.response().send_modal(modal).
// Its custom id is made by the host. No time-out unless one is given.
class Modal : public View {
public:
    explicit Modal(std::string title, std::optional<Duration> timeout = std::nullopt);

    std::string title;
    std::string custom_id;

    TextInput& add_text_input(std::shared_ptr<TextInput> input);
    std::vector<TextInput*> text_inputs() const;

    // Runs when the user submits the dialog; the inputs carry their values by then.
    virtual Async<void> on_submit(InteractionPtr interaction);

    // {custom_id, title, components} as the modal callback sends it.
    json to_modal() const;
    json to_components() const override;
};

// The live views (by the message that shows them) and modals (by user and custom id).
class ViewStore : public std::enable_shared_from_this<ViewStore> {
public:
    // Errors escaping the views' callbacks go to `log`.
    ViewStore(Executor executor, Clock& clock, std::shared_ptr<spdlog::logger> log);

    // A live view becomes the view of that message (and starts its timer); a finished one only
    // stops routing presses on it.
    void attach(const ViewPtr& view, Snowflake message_id);
    void detach_message(Snowflake message_id);
    void add_modal(const ModalPtr& modal, Snowflake user_id);
    // Drops every registration of the view (it stopped or timed out).
    void forget(const View* view);

    // Routes a component press or a modal submission to its live instance and starts the
    // callback as its own task. False when no live instance takes it.
    bool dispatch(const InteractionPtr& interaction);

    ViewPtr view_for(Snowflake message_id) const;
    std::size_t live_views() const;
    std::size_t live_modals() const { return modals_.size(); }

    Executor executor() const { return executor_; }
    Clock& clock() const { return clock_; }
    const std::shared_ptr<spdlog::logger>& logger() const { return log_; }

private:
    Executor executor_;
    Clock& clock_;
    std::shared_ptr<spdlog::logger> log_;
    std::map<Snowflake, ViewPtr> by_message_;
    std::map<std::pair<Snowflake, std::string>, ModalPtr> modals_;
};

// A fresh custom id: 32 random hexadecimal digits.
std::string make_custom_id();

}  // namespace host
