// Guild stickers: their fields, and the call that uploads one.
#include "host/models/misc.hpp"

#include "host/base64.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"
#include "host/snowflake.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

Sticker::Sticker(State* state, const json& d) : state_(state) {
    id = to_snowflake(d.at("id"));
    name = str_of(d, "name");
    description = str_of(d, "description");
    tags = str_of(d, "tags");
    format_type = static_cast<int>(int_of(d, "format_type", 1));
    available = bool_of(d, "available", true);
    guild_id = opt_snowflake(d, "guild_id");
    if (const json* u = field(d, "user")) user = state->store_user(*u);
}

std::string Sticker::url() const {
    const char* ext = format_type == 3 ? "json" : format_type == 4 ? "gif" : "png";
    return fmt::format("{}/stickers/{}.{}", state_->cdn_base, id, ext);
}

Async<StickerPtr> Guild::create_sticker(std::string name_, std::string description_, std::string emoji, File file,
                                        std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    // The seam carries JSON only: the upload travels base64-encoded with its file name.
    json body = {{"name", name_},
                 {"description", description_},
                 {"tags", emoji},
                 {"file", {{"filename", file.filename}, {"data", base64_encode(file.bytes)}}}};
    json answer = co_await state_->rest.post(fmt::format("/guilds/{}/stickers", id), body, reason);
    auto s = std::make_shared<Sticker>(state_, answer);
    stickers_.push_back(s);
    co_return s;
}

}  // namespace host
