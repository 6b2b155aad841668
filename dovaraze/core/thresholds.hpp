// One guild's limits: action type (or limit name) to a count, in the order its configuration
// file holds them. Nearly every guild holds only the known action types, in their usual order
// (the defaults, perhaps with some removed or changed), and every protected guild keeps its
// record for the life of the process, so those keep their values in a fixed array and their
// order costs nothing. Any other key, or another order, is kept in full as the file has it, so a
// saved file reads back and writes again byte for byte.
#pragma once
#include "dovaraze/core/ordered_map.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovaraze {

class Thresholds {
public:
    static constexpr std::size_t kKnown = 18;
    using key_type = std::string;
    using mapped_type = std::int64_t;
    using size_type = std::size_t;
    // What iteration yields: the key (valid while the map is unchanged) and its value.
    using value_type = std::pair<const std::string&, std::int64_t>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Thresholds::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        friend class Thresholds;
        using General = OrderedMap<std::string, std::int64_t>::const_iterator;
        const_iterator(const Thresholds* owner, std::size_t known, General general)
            : owner_(owner), known_(known), general_(general) {}

        const Thresholds* owner_ = nullptr;
        std::size_t known_ = 0;  // the known type's index in the compact form (kKnown at the end)
        General general_{};      // the entry in the full form
    };
    using iterator = const_iterator;

    Thresholds() = default;
    Thresholds(std::initializer_list<std::pair<std::string_view, std::int64_t>> items);
    Thresholds(const Thresholds& other);
    Thresholds& operator=(const Thresholds& other);
    Thresholds(Thresholds&&) noexcept = default;
    Thresholds& operator=(Thresholds&&) noexcept = default;
    ~Thresholds();

    const_iterator begin() const;
    const_iterator end() const;

    size_type size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    bool contains(std::string_view key) const { return get(key) != nullptr; }
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

    // Throws std::out_of_range when the key is absent.
    std::int64_t& at(std::string_view key);
    const std::int64_t& at(std::string_view key) const;
    // Pointer to the value, or nullptr when the key is absent; valid until the next change.
    std::int64_t* get(std::string_view key);
    const std::int64_t* get(std::string_view key) const;
    // Inserts 0 at the end when the key is absent.
    std::int64_t& operator[](std::string_view key);
    // A present key keeps its place and takes the new value; an absent key goes to the end.
    // True when the key was added.
    bool insert_or_assign(std::string_view key, std::int64_t value);
    size_type erase(std::string_view key);
    void clear() noexcept;

    // The keys in order: a snapshot to walk while entries are added or removed.
    std::vector<std::string> keys() const;

    // Equal when both hold the same keys with equal values, whatever their order.
    friend bool operator==(const Thresholds& a, const Thresholds& b);

    // The known action types, in their usual order: the defaults' keys.
    static const std::array<std::string, kKnown>& known_names();

private:
    using General = OrderedMap<std::string, std::int64_t>;

    // Moves the entries to the full form, which keeps any key in any order.
    General& make_general();
    // Back to the compact form when the entries allow it again.
    void try_compact();

    // The compact form, while general_ is empty: the known types held (bit i for known_names()[i]),
    // in the usual order, with their values by index.
    std::array<std::int64_t, kKnown> values_{};
    std::uint32_t present_ = 0;
    // The full form, when a key is not a known type or the known types are out of their order.
    std::unique_ptr<General> general_;
};

}  // namespace dovaraze
