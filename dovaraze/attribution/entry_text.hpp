// What an audit entry records of the item it is about, read as text.
#pragma once
#include "host/models/misc.hpp"

#include <string>

namespace dovaraze {

// What the entry says the item's `key` was before the change (a deleted item's name, a channel's
// type), as text; empty when it does not say.
std::string before_text(const host::AuditLogEntry& entry, const char* key);

}  // namespace dovaraze
