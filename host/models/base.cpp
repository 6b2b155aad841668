// What every cached object shares.
#include "host/models/base.hpp"

#include <fmt/format.h>

namespace host {

std::string Object::to_string() const { return fmt::format("Object(id={})", id); }

}  // namespace host
