// One item of a recovery's phase, tried and recorded: a channel or role deleted, made again or
// moved, a ban lifted, a role's or a channel's permissions put back. Discord may refuse or fail any
// single item; the phase goes on with the next, and the run records what each came to.
#pragma once
#include "host/async.hpp"
#include "host/errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovaraze {

// How one item ended.
struct ItemEnd {
    enum class How { done, nothing_to_do, failed };
    How how = How::nothing_to_do;
    bool refused = false;  // Discord refused the bot's permissions (403)
    int status = 0;        // the failure's HTTP status; 0 when it had none
    std::string error;     // failed: why
    std::string name;      // done: what it was done under

    bool done() const { return how == How::done; }
    bool failed() const { return how == How::failed; }
};

// What the run records of one kind of item: the text of what it did, and of what it failed to
// do; each followed by the item.
struct ItemTexts {
    std::string_view done;
    std::string_view failed;
};

// Runs `work` (a callable returning host::Async<std::optional<std::string>>: the name the item
// was done under, none when there was nothing to do after all) and says how it ended. Only
// cancellation leaves it.
template <class Work>
host::Async<ItemEnd> try_item(Work work) {
    ItemEnd end;
    try {
        std::optional<std::string> done = co_await work();
        end.how = done ? ItemEnd::How::done : ItemEnd::How::nothing_to_do;
        end.name = done.value_or(std::string());
        co_return end;
    } catch (const host::Forbidden& e) {
        end.refused = true;
        end.status = e.status();
        end.error = e.what();
    } catch (const host::HTTPException& e) {
        end.status = e.status();
        end.error = e.what();
    } catch (const std::exception& e) {
        end.error = e.what();
    }
    end.how = ItemEnd::How::failed;
    co_return end;
}

// The run's texts for how the item ended: the done text with the name it was done under, or the
// failed text with `item` and why it failed; nothing when there was nothing to do.
void record_item(std::vector<std::string>& actions, const ItemEnd& end, ItemTexts texts, std::string_view item);

// One item, tried and recorded: `work` as for try_item (it logs what it did); a failure is logged
// by `log_error(end)` and recorded under `item`.
template <class Work, class LogError>
host::Async<ItemEnd> attempt(std::vector<std::string>& actions, ItemTexts texts, std::string item, Work work,
                             LogError log_error) {
    ItemEnd end = co_await try_item(std::move(work));
    if (end.failed()) log_error(end);
    record_item(actions, end, texts, item);
    co_return end;
}

}  // namespace dovaraze
