/*
 * Appends at most one line per call, since done and failed exclude each other.
 */
#include "dovaraze/recovery/recovery_item.hpp"

#include "dovaraze/recovery/action_texts.hpp"

namespace dovaraze {

void record_item(std::vector<std::string>& actions, const ItemEnd& end, ItemTexts texts, std::string_view item) {
    // An empty done text leaves the success unrecorded.
    if (end.done() && !texts.done.empty()) actions.push_back(recovery_text::text(texts.done, end.name));
    if (end.failed()) actions.push_back(recovery_text::failed(texts.failed, item, end.refused));
}

}  // namespace dovaraze
