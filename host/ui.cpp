/*
 * Turns buttons, text inputs and modals into component JSON and routes each interaction back to
 * the live object that produced it, matched by custom id. ViewStore::attach and add_modal register
 * an instance and start its time-out; dispatch later looks it up and spawns the callback as a
 * separate task. The store owns registered views through shared pointers, while a view refers to
 * its store weakly, so the two form no cycle. finished_ is the state that stop, the timer and
 * dispatch share: once it is set, the view takes no new interactions.
 */
#include "host/ui.hpp"

#include "host/clock.hpp"
#include "host/models/interaction.hpp"
#include "host/models/message.hpp"
#include "host/models/user.hpp"

#include <boost/core/demangle.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <typeinfo>

namespace host {

std::string make_custom_id() {
    // Straight from the system's entropy source: ids are made a few per view, and no generator
    // state outlives the call.
    std::random_device source;
    // Each draw supplies 32 bits: a high half of 1 and a low half of 2 print as 0000000100000002.
    // The zero padding keeps the length fixed.
    auto word = [&source] { return (static_cast<std::uint64_t>(source()) << 32) | source(); };
    return fmt::format("{:016x}{:016x}", word(), word());
}

// ---------------------------------------------------------------- items

Item::Item() : custom_id(make_custom_id()) {}

Button::Button(std::string label, ButtonStyle style, Callback callback)
    : label(std::move(label)), style(style), callback(std::move(callback)) {}

json Button::to_component() const {
    json c = json::object();
    c["type"] = 2;
    c["style"] = static_cast<int>(style);
    c["label"] = label;
    c["custom_id"] = custom_id;
    c["disabled"] = disabled;
    return c;
}

TextInput::TextInput(std::string label) : label(std::move(label)) {}

json TextInput::to_component() const {
    json c = json::object();
    c["type"] = 4;
    c["custom_id"] = custom_id;
    c["style"] = static_cast<int>(style);
    c["label"] = label;
    c["required"] = required;
    // Unset options are left out of the object rather than sent as null.
    if (placeholder) c["placeholder"] = *placeholder;
    if (min_length) c["min_length"] = *min_length;
    if (max_length) c["max_length"] = *max_length;
    if (default_value) c["value"] = *default_value;
    return c;
}

// ---------------------------------------------------------------- View

View::View(std::optional<Duration> timeout) : timeout_(timeout) {}

View::~View() { timer_.cancel(); }

std::vector<Button*> View::buttons() const {
    std::vector<Button*> out;
    for (const auto& item : children_)
        if (auto* b = dynamic_cast<Button*>(item.get())) out.push_back(b);
    return out;
}

// The returned reference survives later additions: the vector may move its shared pointers when it
// grows, but the button itself stays put.
Button& View::add_button(std::string label, ButtonStyle style, Button::Callback callback) {
    auto b = std::make_shared<Button>(std::move(label), style, std::move(callback));
    Button& ref = *b;
    children_.push_back(std::move(b));
    return ref;
}

void View::add_item(std::shared_ptr<Item> item) {
    if (!item) throw std::invalid_argument("add_item: no item");
    children_.push_back(std::move(item));
}

Item* View::find_item(const std::string& custom_id) const {
    for (const auto& item : children_)
        if (item->custom_id == custom_id) return item.get();
    return nullptr;
}

void View::stop() {
    // Makes a repeated stop, or one after the time-out, do nothing.
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    // Comes last: dropping the store's references may destroy this view, so nothing may touch a
    // member afterwards.
    if (auto store = store_.lock()) store->forget(this);
}

Async<bool> View::interaction_check(InteractionPtr) { co_return true; }
Async<void> View::on_timeout() { co_return; }

// typeid on the dereferenced object gives the derived view's class, so the log names the concrete
// view.
Async<void> View::on_error(InteractionPtr interaction, std::exception_ptr error, Item* item) {
    std::string what = fmt::format("view {} for item {}", boost::core::demangle(typeid(*this).name()),
                                   item ? item->custom_id : "(none)");
    if (auto store = store_.lock()) log_escaped_error(*store->logger(), what, error);
    co_return;
}

// Fills rows up to a width of 5, where a button takes 1 and a text input the whole row. Seven
// buttons give rows of five and two; a button, a text input and a button give three rows, since 1
// + 5 and then 5 + 1 both exceed 5.
json View::to_components() const {
    json rows = json::array();
    json row = json::array();
    int width = 0;
    for (const auto& item : children_) {
        int w = dynamic_cast<const TextInput*>(item.get()) ? 5 : 1;
        if (width + w > 5) {
            rows.push_back(json{{"type", 1}, {"components", std::move(row)}});
            row = json::array();
            width = 0;
        }
        row.push_back(item->to_component());
        width += w;
    }
    if (!row.empty()) rows.push_back(json{{"type", 1}, {"components", std::move(row)}});
    return rows;
}

void View::start(const std::shared_ptr<ViewStore>& store) {
    store_ = store;
    // Attaching the same view to a second message comes here again; the guard prevents a second
    // timer and leaves the deadline alone.
    if (started_ || finished_) return;
    started_ = true;
    if (!timeout_) return;
    Clock& clock = store->clock();
    expiry_ = clock.monotonic() + timeout_->count();
    timer_ = spawn(store->executor(), run_timer(shared_from_this(), &clock), "view time-out", store->logger());
}

// Moves only the deadline. The sleeping timer is not woken; it reads the new value when its
// current sleep ends.
void View::refresh_timeout() {
    if (!timeout_ || finished_) return;
    if (auto store = store_.lock()) expiry_ = store->clock().monotonic() + timeout_->count();
}

// Sleeps until the deadline, then checks whether it has moved. With a time-out of 180 started at 0
// and a press at 100, it wakes at 180, finds 100 left and ends at 280. Holding self keeps the view
// alive while the timer runs, even after its message is detached.
Async<void> View::run_timer(std::shared_ptr<View> self, Clock* clock) {
    while (!self->finished_) {
        double left = self->expiry_ - clock->monotonic();
        if (left <= 0) break;
        co_await clock->sleep(Duration(left));
    }
    if (self->finished_) co_return;
    // The view is finished and unregistered before on_timeout runs, so presses arriving meanwhile
    // find nothing, and a stop() inside on_timeout returns early instead of cancelling the task it
    // runs in.
    self->finished_ = true;
    self->timed_out_ = true;
    if (auto store = self->store_.lock()) store->forget(self.get());
    co_await self->on_timeout();
}

// ---------------------------------------------------------------- Modal

Modal::Modal(std::string title, std::optional<Duration> timeout)
    : View(timeout), title(std::move(title)), custom_id(make_custom_id()) {}

TextInput& Modal::add_text_input(std::shared_ptr<TextInput> input) {
    if (!input) throw std::invalid_argument("add_text_input: no input");
    TextInput& ref = *input;
    add_item(std::move(input));
    return ref;
}

std::vector<TextInput*> Modal::text_inputs() const {
    std::vector<TextInput*> out;
    for (const auto& item : children())
        if (auto* t = dynamic_cast<TextInput*>(item.get())) out.push_back(t);
    return out;
}

Async<void> Modal::on_submit(InteractionPtr) { co_return; }

json Modal::to_components() const {
    // A modal holds one text input per row.
    json rows = json::array();
    for (const auto& item : children()) rows.push_back(json{{"type", 1}, {"components", json::array({item->to_component()})}});
    return rows;
}

json Modal::to_modal() const {
    return json{{"custom_id", custom_id}, {"title", title}, {"components", to_components()}};
}

// ---------------------------------------------------------------- ViewStore

ViewStore::ViewStore(Executor executor, Clock& clock, std::shared_ptr<spdlog::logger> log)
    : executor_(std::move(executor)), clock_(clock), log_(std::move(log)) {}

void ViewStore::attach(const ViewPtr& view, Snowflake message_id) {
    // No view, or a finished one, still has to end the routing to whatever view the message had
    // before.
    if (!view) return detach_message(message_id);
    if (view->is_finished()) return detach_message(message_id);
    // A replaced view only loses this message: it is not stopped, and a running timer still
    // reaches its on_timeout.
    by_message_[message_id] = view;
    view->start(shared_from_this());
}

void ViewStore::detach_message(Snowflake message_id) { by_message_.erase(message_id); }

void ViewStore::add_modal(const ModalPtr& modal, Snowflake user_id) {
    if (!modal || modal->is_finished()) return;
    modals_[{user_id, modal->custom_id}] = modal;
    modal->start(shared_from_this());
}

// One view may be registered under several messages, so both maps are swept whole. The pointer is
// only compared, so the first sweep may release the view.
void ViewStore::forget(const View* view) {
    std::erase_if(by_message_, [&](const auto& entry) { return entry.second.get() == view; });
    std::erase_if(modals_, [&](const auto& entry) { return entry.second.get() == view; });
}

ViewPtr ViewStore::view_for(Snowflake message_id) const {
    auto it = by_message_.find(message_id);
    return it == by_message_.end() ? nullptr : it->second;
}

// Counts distinct views: one shown on three messages counts once.
std::size_t ViewStore::live_views() const {
    std::vector<const View*> seen;
    for (const auto& [id, v] : by_message_)
        if (std::find(seen.begin(), seen.end(), v.get()) == seen.end()) seen.push_back(v.get());
    return seen.size();
}

namespace {

// The by-value pointers keep view and item alive in the coroutine frame after dispatch returns.
// The error is carried out of the handler because co_await is not allowed inside a catch block.
Async<void> run_press(ViewPtr view, std::shared_ptr<Item> item, InteractionPtr interaction) {
    std::exception_ptr error;
    try {
        bool allow = co_await view->interaction_check(interaction);
        if (!allow) co_return;
        // Placed after the check so that a refused press does not prolong the view.
        view->refresh_timeout();
        if (auto* b = dynamic_cast<Button*>(item.get()); b && b->callback) co_await b->callback(interaction, *b);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) co_await view->on_error(interaction, error, item.get());
}

Async<void> run_submit(ModalPtr modal, InteractionPtr interaction) {
    std::exception_ptr error;
    try {
        bool allow = co_await modal->interaction_check(interaction);
        if (!allow) co_return;
        co_await modal->on_submit(interaction);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        co_await modal->on_error(interaction, error, nullptr);
        co_return;
    }
    // Reached only on success: after a refusal or an error the modal stays registered and can be
    // submitted again.
    modal->stop();
}

// Finds the owning pointer for a raw one. A null item yields null, because add_item admits no null
// children.
std::shared_ptr<Item> shared_item(const View& view, const Item* item) {
    for (const auto& c : view.children())
        if (c.get() == item) return c;
    return nullptr;
}

}  // namespace

bool ViewStore::dispatch(const InteractionPtr& interaction) {
    if (!interaction) return false;
    const json& data = interaction->data;
    std::string custom_id = data.is_object() && data.contains("custom_id") && data["custom_id"].is_string()
                                ? data["custom_id"].get<std::string>()
                                : std::string();
    if (interaction->type == 3) {
        if (!interaction->message) return false;
        ViewPtr view = view_for(interaction->message->id);
        if (!view || view->is_finished()) return false;
        auto item = shared_item(*view, view->find_item(custom_id));
        if (!item) return false;
        spawn(executor_, run_press(view, item, interaction), "view interaction", log_);
        return true;
    }
    if (interaction->type == 5) {
        if (!interaction->user) return false;
        auto it = modals_.find({interaction->user->id, custom_id});
        if (it == modals_.end()) return false;
        ModalPtr modal = it->second;
        if (modal->is_finished()) return false;
        // Values are copied in before the task is spawned, so on_submit can read them.
        if (const json* rows = data.is_object() && data.contains("components") ? &data["components"] : nullptr) {
            for (const auto& row : *rows) {
                if (!row.is_object() || !row.contains("components")) continue;
                for (const auto& c : row["components"]) {
                    if (!c.is_object() || !c.contains("custom_id")) continue;
                    auto* input = dynamic_cast<TextInput*>(modal->find_item(c["custom_id"].get<std::string>()));
                    // Unknown ids and items that are not text inputs give null and are skipped; an
                    // input without a submitted string keeps its earlier value.
                    if (input && c.contains("value") && c["value"].is_string()) input->value = c["value"].get<std::string>();
                }
            }
        }
        modal->refresh_timeout();
        spawn(executor_, run_submit(modal, interaction), "modal submission", log_);
        return true;
    }
    return false;
}

}  // namespace host
