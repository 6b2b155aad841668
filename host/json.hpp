// JSON types. Payloads keep their key order so files and journals read the way they were written.
#pragma once
#include <nlohmann/json.hpp>

namespace host {
using json = nlohmann::ordered_json;
}
