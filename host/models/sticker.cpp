// Guild stickers: their fields, and the call that uploads one.
#include "host/models/misc.hpp"

#include "host/base64.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"
#include "host/snowflake.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

namespace {

// The content type Discord expects for a sticker file, from its leading bytes (PNG, APNG, GIF)
// or, for Lottie, its JSON text.
std::string sticker_content_type(const File& file) {
    if (file.bytes.rfind("GIF8", 0) == 0) return "image/gif";
    if (!file.bytes.empty() && file.bytes.front() == '{') return "application/json";
    return "image/png";
}

}  // namespace

Sticker::Sticker(State* state, const json& d) : state_(state) {
    id = to_snowflake(d.at("id"));
    name = str_of(d, "name");
    description = str_of(d, "description");
    tags = str_of(d, "tags");
    format_type = int_as<int>(d, "format_type", 1);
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
    // Discord takes sticker uploads as multipart/form-data only: three text parts and the file.
    MultipartForm form;
    form.fields = {{"name", name_}, {"description", description_}, {"tags", emoji}};
    form.files.push_back(FormFile{"file", file.filename, sticker_content_type(file), file.bytes});
    json answer = detail::json_answer(*state_, co_await state_->rest.post_form(fmt::format("/guilds/{}/stickers", id), std::move(form), reason));
    auto s = std::make_shared<Sticker>(state_, answer);
    stickers_.push_back(s);
    co_return s;
}

}  // namespace host
