/*
 * Looks up a key among the entry's earlier values and returns strings unchanged and integers in
 * decimal.
 */
#include "dovaraze/attribution/entry_text.hpp"

namespace dovaraze {

std::string before_text(const host::AuditLogEntry& entry, const char* key) {
    if (!entry.before || !entry.before->is_object()) return {};
    auto it = entry.before->find(key);
    if (it == entry.before->end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    // Booleans, fractions, nulls and nested values.
    return {};
}

}  // namespace dovaraze
