// A map that keeps insertion order, the way the state tables and the files they are written to
// expect. Entries live in list nodes, so a reference to a value stays valid while other entries
// are added or removed: callers hold a guild's configuration across waits while other tasks add
// guilds to the same table.
#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovaraze {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using size_type = std::size_t;

private:
    using List = std::list<value_type>;

public:
    using iterator = typename List::iterator;
    using const_iterator = typename List::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items) {
        for (const auto& item : items) insert_or_assign(item.first, item.second);
    }
    OrderedMap(const OrderedMap& other) : items_(other.items_) { reindex(); }
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            items_ = other.items_;
            reindex();
        }
        return *this;
    }
    // Moving a std::list keeps its nodes, so the index's iterators stay valid.
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }

    size_type size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }

    bool contains(const K& key) const { return index_.count(key) != 0; }
    size_type count(const K& key) const { return index_.count(key); }

    iterator find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? items_.end() : it->second;
    }
    const_iterator find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? items_.end() : const_iterator(it->second);
    }

    V& at(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) throw std::out_of_range("OrderedMap::at: key not found");
        return it->second->second;
    }
    const V& at(const K& key) const {
        auto it = index_.find(key);
        if (it == index_.end()) throw std::out_of_range("OrderedMap::at: key not found");
        return it->second->second;
    }

    // Pointer to the value, or nullptr when the key is absent.
    V* get(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* get(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }

    // Inserts a default value at the end when the key is absent.
    V& operator[](const K& key) { return try_emplace(key).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
        auto it = index_.find(key);
        if (it != index_.end()) return {it->second, false};
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        auto node = std::prev(items_.end());
        try {
            index_.emplace(key, node);
        } catch (...) {
            items_.pop_back();
            throw;
        }
        return {node, true};
    }

    // A present key keeps its place and takes the new value; an absent key goes to the end.
    template <class M>
    std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::forward<M>(value);
            return {it->second, false};
        }
        return try_emplace(key, std::forward<M>(value));
    }

    size_type erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return 0;
        items_.erase(it->second);
        index_.erase(it);
        return 1;
    }
    iterator erase(const_iterator pos) {
        index_.erase(pos->first);
        return items_.erase(pos);
    }

    void clear() noexcept {
        items_.clear();
        index_.clear();
    }

    // The keys in order: a snapshot to walk while entries are added or removed.
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.first);
        return out;
    }

    // Equal when both hold the same keys with equal values, whatever their order.
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a) {
            const V* other = b.get(key);
            if (!other || !(*other == value)) return false;
        }
        return true;
    }

private:
    void reindex() {
        index_.clear();
        for (auto it = items_.begin(); it != items_.end(); ++it) index_.emplace(it->first, it);
    }

    List items_;
    std::unordered_map<K, iterator, Hash> index_;
};

}  // namespace dovaraze
