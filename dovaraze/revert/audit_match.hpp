// Telling which audit entry records the change an update event shows. Several people can change
// one object within seconds; only the entry that records this very change may be charged for it.
#pragma once
#include "host/json.hpp"
#include "host/models/misc.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

namespace dovaraze::revert_detail {

// A change is looked into a moment after its event, when its entry is usually readable.
inline constexpr std::chrono::seconds kSettlePause{1};
// An entry is about the event only when it was written this close to the event's arrival (however
// late the log made it readable).
inline constexpr double kEntryWindow = 10;

inline bool near_event(double arrived, double entry_time) { return std::abs(arrived - entry_time) < kEntryWindow; }

// The value the entry records for `key` on one side; null when that side carries none (Discord
// leaves out a side that was empty).
inline host::json side_value(const std::optional<host::json>& side, std::string_view key) {
    if (!side || !side->is_object()) return nullptr;
    auto it = side->find(std::string(key));
    return it == side->end() ? host::json(nullptr) : *it;
}

// Whether the entry records `key` changing at all.
inline bool records_key(const host::AuditLogEntry& entry, std::string_view key) {
    for (const auto& change : entry.changes)
        if (change.key == key) return true;
    return false;
}

// Whether the entry records `key` going from `old_value` to `new_value`; `same` compares one
// recorded value with one the event shows.
inline bool records_change(const host::AuditLogEntry& entry, std::string_view key, const host::json& old_value,
                           const host::json& new_value,
                           const std::function<bool(const host::json&, const host::json&)>& same =
                               [](const host::json& a, const host::json& b) { return a == b; }) {
    return records_key(entry, key) && same(side_value(entry.before, key), old_value) &&
           same(side_value(entry.after, key), new_value);
}

// Whether the entry records `key` changing away from `old_value`. Only the side before the change
// is compared: the listener's "after" object is the cache's, which later events may have changed
// again by the time the listener runs.
inline bool records_change_from(const host::AuditLogEntry& entry, std::string_view key, const host::json& old_value,
                                const std::function<bool(const host::json&, const host::json&)>& same =
                                    [](const host::json& a, const host::json& b) { return a == b; }) {
    return records_key(entry, key) && same(side_value(entry.before, key), old_value);
}

// A permission value as the audit log records it (a decimal string) or as a number.
inline std::optional<std::uint64_t> permission_bits(const host::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    std::uint64_t bits = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return bits;
}

template <class T>
host::json optional_json(const std::optional<T>& value) {
    return value ? host::json(*value) : host::json(nullptr);
}

}  // namespace dovaraze::revert_detail
