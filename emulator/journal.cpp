/*
 * Searches the journal by a linear scan over its entries, keeping their order.
 */
#include "emulator/journal.hpp"

#include "emulator/rest/routes.hpp"

namespace emulator {

std::vector<const JournalEntry*> Journal::find(const std::string& method, const std::string& pattern) const {
    std::vector<const JournalEntry*> out;
    // The pointers refer into entries_, so a later add() or clear() can leave them dangling.
    for (const auto& e : entries_)
        if ((method == "*" || method == e.method) && (rest::path_matches(pattern, e.path) || pattern == e.route))
            out.push_back(&e);
    return out;
}

std::size_t Journal::count(const std::string& method, const std::string& pattern) const {
    return find(method, pattern).size();
}

}  // namespace emulator
