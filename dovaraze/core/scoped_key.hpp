// A key a task holds in a table (a set, or a map keyed by it) for as long as it runs: "this guild's
// restoration is under way", "this attacker is being punished". The key goes when the last copy
// of its hold does, however the task ends (a return, an error, cancellation), so that nothing is
// left marked for ever by a task that failed half-way; a task that hands its work on to another
// hands a copy of the hold with it.
#pragma once
#include <memory>
#include <optional>
#include <utility>

namespace dovaraze {

template <class Table>
class ScopedKey {
public:
    using Key = typename Table::key_type;

    // Puts `key` in `table` and holds it; none when it is there already (another task holds it).
    // The table must outlive the hold.
    static std::optional<ScopedKey> claim(Table& table, Key key) {
        if (!table.emplace(key_entry(key)).second) return std::nullopt;
        return ScopedKey(std::make_shared<Held>(nullptr, &table, std::move(key)));
    }
    // The same for a table shared with tasks that may outlive its owner: the hold keeps it alive.
    static std::optional<ScopedKey> claim(std::shared_ptr<Table> table, Key key) {
        if (!table->emplace(key_entry(key)).second) return std::nullopt;
        Table* raw = table.get();
        return ScopedKey(std::make_shared<Held>(std::move(table), raw, std::move(key)));
    }

    const Key& key() const noexcept { return held_->key; }
    // The table's entry for the key (a map's value).
    auto& entry() const { return held_->table->at(held_->key); }

private:
    struct Held {
        Held(std::shared_ptr<Table> keep, Table* table, Key key)
            : keep(std::move(keep)), table(table), key(std::move(key)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { table->erase(key); }
        std::shared_ptr<Table> keep;
        Table* table;
        Key key;
    };
    explicit ScopedKey(std::shared_ptr<Held> held) : held_(std::move(held)) {}

    // What emplace takes for the key: the key itself for a set, the key with an empty value for a map.
    static auto key_entry(const Key& key) {
        if constexpr (requires { typename Table::mapped_type; })
            return typename Table::value_type(key, typename Table::mapped_type{});
        else
            return key;
    }

    std::shared_ptr<Held> held_;
};

}  // namespace dovaraze
