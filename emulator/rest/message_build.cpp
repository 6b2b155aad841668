// Messages as Discord composes them from a request body: content and embed limits, attachments
// stored as assets, webhook authors, mentions under allowed_mentions, and replies.
#include "emulator/rest/message_build.hpp"

#include "emulator/permissions.hpp"
#include "emulator/rest/ctx.hpp"
#include "emulator/rest/fields.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace emulator::rest {

namespace {

// Ids found in "<@123>", "<@!123>" (users) or "<@&123>" (roles).
std::vector<Snowflake> scan_mentions(const std::string& text, bool roles) {
    // Ids keep the order of their first appearance, without repeats. In "<@5> <@&7> <@!5>" a scan
    // for users gives 5 once, and a scan for roles gives 7.
    std::vector<Snowflake> out;
    std::size_t i = 0;
    while ((i = text.find("<@", i)) != std::string::npos) {
        std::size_t j = i + 2;
        bool is_role = j < text.size() && text[j] == '&';
        if (j < text.size() && (text[j] == '!' || text[j] == '&')) ++j;
        std::size_t k = j;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
        if (k > j && k < text.size() && text[k] == '>' && is_role == roles && k - j <= 20) {
            Snowflake id = std::stoull(text.substr(j, k - j));
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
        // Scanning resumes where the digits stopped, which is at least two characters on, so the
        // loop advances even after a malformed mention. In "<@<@5>" the first "<@" fails at index
        // 2 and the search then finds the inner mention there.
        i = k;
    }
    return out;
}

// A component's custom_id: 1-100 characters, and no other component of the message has it.
void check_custom_id(const json& component, const std::string& at, std::set<std::string>& seen) {
    // value() returns a temporary whose life the const reference extends. A missing id and an
    // explicit null both arrive as null and fail as required.
    const json& value = component.value("custom_id", json(nullptr));
    if (!value.is_string()) invalid_form(at + ".custom_id", "This field is required", "BASE_TYPE_REQUIRED");
    std::string id = value.get<std::string>();
    auto n = code_points(id);
    if (n < 1 || n > 100) invalid_form(at + ".custom_id", "Must be between 1 and 100 in length.", "BASE_TYPE_BAD_LENGTH");
    // insert reports false when the id is already in the set. The caller passes one set for all
    // rows, so a repeat in another row is caught too.
    if (!seen.insert(id).second)
        invalid_form(at + ".custom_id", "Component custom id cannot be duplicated", "COMPONENT_CUSTOM_ID_DUPLICATED");
}

// Type 4 is left out on purpose of the range: it is no select, and validate_components rejects it
// as an unknown choice.
bool is_select(int type) { return type == 3 || (type >= 5 && type <= 8); }

// Passes when the key is absent or null, and accepts a text of exactly `max` characters. `path`
// only names the field in the error.
void check_text(const json& obj, const char* key, std::size_t max, const std::string& path) {
    if (!obj.contains(key) || obj[key].is_null()) return;
    if (!obj[key].is_string()) invalid_form(path, "Could not interpret value as string.", "BASE_TYPE_STRING");
    if (code_points(obj[key].get<std::string>()) > max)
        invalid_form(path, fmt::format("Must be {} or fewer in length.", max), "BASE_TYPE_MAX_LENGTH");
}

}  // namespace

void validate_allowed_mentions(const json& allowed) {
    if (!allowed.is_object()) invalid_form("allowed_mentions", "Expected an object.", "DICT_TYPE_CONVERT");
    // Remembers which kinds parse names, so the id lists below can be tested against them.
    std::set<std::string> parsed;
    if (allowed.contains("parse") && !allowed["parse"].is_null()) {
        const json& p = allowed["parse"];
        if (!p.is_array()) invalid_form("allowed_mentions.parse", "Expected a list.", "LIST_TYPE_CONVERT");
        for (std::size_t i = 0; i < p.size(); ++i) {
            // An entry that is not a string equals none of the three words, so it is refused here
            // and the get below can rely on a string.
            if (p[i] != "users" && p[i] != "roles" && p[i] != "everyone")
                invalid_form(fmt::format("allowed_mentions.parse.{}", i), "Value must be one of ('roles', 'users', 'everyone').",
                             "BASE_TYPE_CHOICES");
            parsed.insert(p[i].get<std::string>());
        }
    }
    for (const char* key : {"users", "roles"}) {
        if (!allowed.contains(key) || allowed[key].is_null()) continue;
        const json& list = allowed[key];
        auto at = std::string("allowed_mentions.") + key;
        if (!list.is_array()) invalid_form(at, "Expected a list.", "LIST_TYPE_CONVERT");
        if (list.size() > 100) invalid_form(at, "Must be 100 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
        // Only a list that holds ids conflicts with parse. With parse ["users"], an empty users
        // list passes and users ["5"] is refused.
        if (!list.empty() && parsed.count(key))
            invalid_form("allowed_mentions",
                         fmt::format("parse:[\"{0}\"] and {0}: [ids...] are mutually exclusive.", key),
                         "MESSAGE_ALLOWED_MENTIONS_PARSE_EXCLUSIVE");
    }
}

void validate_components(const json& components) {
    if (!components.is_array()) invalid_form("components", "Expected a list.", "LIST_TYPE_CONVERT");
    if (components.size() > 5) invalid_form("components", "Must be 5 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
    // Shared by every row, because a custom_id must be unique in the whole message and not just in
    // its row.
    std::set<std::string> seen;
    for (std::size_t r = 0; r < components.size(); ++r) {
        const json& row = components[r];
        auto rat = fmt::format("components.{}", r);
        if (!row.is_object()) invalid_form(rat, "Expected an object.", "DICT_TYPE_CONVERT");
        // Comparing as json means a type of "1" as text is refused with this form error instead of
        // failing a conversion. A missing type becomes 0 and is refused as well.
        if (row.value("type", json(0)) != json(1))
            invalid_form(rat + ".type", "Only action rows may sit at the top level.", "UNION_TYPE_CHOICES");
        const json& items = row.value("components", json(nullptr));
        if (!items.is_array()) invalid_form(rat + ".components", "This field is required", "BASE_TYPE_REQUIRED");
        if (items.empty() || items.size() > 5)
            invalid_form(rat + ".components", "Must be between 1 and 5 in length.", "BASE_TYPE_BAD_LENGTH");
        for (std::size_t i = 0; i < items.size(); ++i) {
            const json& c = items[i];
            auto at = fmt::format("{}.components.{}", rat, i);
            if (!c.is_object()) invalid_form(at, "Expected an object.", "DICT_TYPE_CONVERT");
            int type = c.value("type", 0);
            if (type == 2) {
                int style = c.value("style", 0);
                if (style < 1 || style > 6) invalid_form(at + ".style", "Value must be one of {1, 2, 3, 4, 5, 6}.", "BASE_TYPE_CHOICES");
                check_text(c, "label", 80, at + ".label");
                // Style 5 is a link: it needs a url and may not carry a custom_id. Styles 1 to 4
                // must have a custom_id, and style 6 is asked for neither.
                if (style == 5) {
                    if (!c.contains("url")) invalid_form(at + ".url", "This field is required", "BASE_TYPE_REQUIRED");
                    if (c.contains("custom_id"))
                        invalid_form(at + ".custom_id", "A link button cannot have a custom id.", "BUTTON_COMPONENT_URL_WITH_CUSTOM_ID");
                } else if (style != 6) {
                    check_custom_id(c, at, seen);
                }
            } else if (is_select(type)) {
                // Tested when the loop reaches the select, so a button beside a select is refused
                // whichever of them comes first.
                if (items.size() > 1)
                    invalid_form(rat + ".components", "A select menu must be alone in its row.", "COMPONENT_LAYOUT_WIDTH_EXCEEDED");
                check_custom_id(c, at, seen);
                check_text(c, "placeholder", 150, at + ".placeholder");
            } else {
                invalid_form(at + ".type", "Value must be one of {2, 3, 5, 6, 7, 8}.", "UNION_TYPE_CHOICES");
            }
        }
    }
}

void validate_embeds(const json& embeds) {
    if (!embeds.is_array()) invalid_form("embeds", "Expected a list.", "LIST_TYPE_CONVERT");
    if (embeds.size() > 10) invalid_form("embeds", "Must be 10 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
    // Runs across all the embeds of the message, not one at a time; the lambda below adds to it by
    // reference.
    std::size_t total = 0;
    for (std::size_t i = 0; i < embeds.size(); ++i) {
        const json& e = embeds[i];
        auto at = fmt::format("embeds.{}", i);
        if (!e.is_object()) invalid_form(at, "Expected an object.", "DICT_TYPE_CONVERT");
        // Enforces one field's own limit and then adds its length to the total. Absent and null
        // fields add nothing.
        auto check = [&](const json& obj, const char* key, std::size_t max, const std::string& path) {
            if (!obj.contains(key) || obj[key].is_null()) return;
            if (!obj[key].is_string()) invalid_form(path, "Could not interpret value as string.", "BASE_TYPE_STRING");
            auto n = code_points(obj[key].get<std::string>());
            if (n > max) invalid_form(path, fmt::format("Must be {} or fewer in length.", max), "BASE_TYPE_MAX_LENGTH");
            total += n;
        };
        check(e, "title", 256, at + ".title");
        check(e, "description", 4096, at + ".description");
        if (e.contains("footer") && e["footer"].is_object()) check(e["footer"], "text", 2048, at + ".footer.text");
        if (e.contains("author") && e["author"].is_object()) check(e["author"], "name", 256, at + ".author.name");
        if (e.contains("fields")) {
            const json& fields = e["fields"];
            if (!fields.is_array()) invalid_form(at + ".fields", "Expected a list.", "LIST_TYPE_CONVERT");
            if (fields.size() > 25) invalid_form(at + ".fields", "Must be 25 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
            for (std::size_t f = 0; f < fields.size(); ++f) {
                auto fat = fmt::format("{}.fields.{}", at, f);
                if (!fields[f].is_object()) invalid_form(fat, "Expected an object.", "DICT_TYPE_CONVERT");
                // A field needs both texts, and an empty one counts as missing.
                for (const char* key : {"name", "value"}) {
                    // Catches missing, null and empty texts only. A number passes this test and is
                    // refused as a non-string by the checks after the loop.
                    const json& text = fields[f].value(key, json(nullptr));
                    if (text.is_null() || (text.is_string() && text.get_ref<const std::string&>().empty()))
                        invalid_form(fat + "." + key, "This field is required", "BASE_TYPE_REQUIRED");
                }
                check(fields[f], "name", 256, fat + ".name");
                check(fields[f], "value", 1024, fat + ".value");
            }
        }
    }
    // Embeds that each keep their own limits can still fail together: two descriptions of 3001
    // characters are fine alone but add up to 6002.
    if (total > 6000) invalid_form("embeds", "Embed size exceeds maximum size of 6000", "MAX_EMBED_SIZE_EXCEEDED");
}

// Works in order: content, embeds, attachments and components are checked, an empty result is
// refused, the message gets its id and author, and mentions and the reply come last because they
// add to the finished object. `body` is a copy, so pointers into it, such as `allowed` below, stay
// valid until the return.
json message_json(Ctx& ctx, Channel& c, Snowflake author, json body, std::optional<Snowflake> webhook_id,
                  Snowflake actor, bool interaction_answer) {
    std::string content;
    if (body.contains("content") && !body["content"].is_null()) {
        if (!body["content"].is_string()) invalid_form("content", "Could not interpret value as string.", "BASE_TYPE_STRING");
        content = body["content"].get<std::string>();
        if (code_points(content) > 2000) invalid_form("content", "Must be 2000 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
    }
    json embeds = json::array();
    if (body.contains("embeds") && !body["embeds"].is_null()) {
        validate_embeds(body["embeds"]);
        for (const auto& e : body["embeds"]) {
            json copy = e;
            // Embeds without a type are stored as "rich", the default apply_message_edit also
            // fills in.
            if (!copy.contains("type")) copy["type"] = "rich";
            embeds.push_back(copy);
        }
    }
    json attachments = json::array();
    if (body.contains("attachments") && body["attachments"].is_array()) {
        for (const auto& a : body["attachments"]) {
            // Each attachment has its own id, which is part of its path, so two files with the
            // same name in one message do not overwrite each other.
            Snowflake aid = ctx.world.next_id();
            std::string filename = a.value("filename", std::string("file"));
            std::string path = fmt::format("attachments/{}/{}/{}", c.id, aid, filename);
            std::size_t size = a.value("size", std::size_t{0});
            // When the bytes are sent along, they are stored and their real length replaces the
            // size the body stated. Without them only the description is kept.
            if (a.contains("data") && a["data"].is_string()) {
                std::string bytes = decode_base64_field(a["data"].get<std::string>(), "attachments");
                size = bytes.size();
                ctx.world.assets[path] = bytes;
                if (ctx.world.asset_sink) ctx.world.asset_sink(path, bytes);
            }
            // A url given in the body wins; otherwise it is built from the CDN base and the path
            // the bytes are stored under.
            std::string url = a.value("url", ctx.world.cdn_base + "/" + path);
            json att = {{"id", id_str(aid)}, {"filename", filename}, {"size", size}, {"url", url}, {"proxy_url", url}};
            if (a.contains("content_type")) att["content_type"] = a["content_type"];
            attachments.push_back(att);
        }
    }
    bool has_stickers = body.contains("sticker_ids") && body["sticker_ids"].is_array() && !body["sticker_ids"].empty();
    if (body.contains("components") && !body["components"].is_null()) validate_components(body["components"]);
    // Anything present and not null has passed validation as an array by now, so this only tells a
    // filled list from an empty one.
    bool has_components = body.contains("components") && body["components"].is_array() && !body["components"].empty();
    // An empty array counts as nothing, so a message needs at least one of text, an embed, an
    // attachment, a sticker or a component row.
    if (content.empty() && embeds.empty() && attachments.empty() && !has_stickers && !has_components)
        throw ApiError(400, 50006, "Cannot send an empty message");

    // Null for a channel outside a guild; the mention, role and reply steps below branch on it.
    Guild* g = c.guild_id ? ctx.world.find_guild(*c.guild_id) : nullptr;
    json msg;
    Snowflake id = ctx.world.next_id();
    msg["type"] = 0;
    msg["content"] = content;
    msg["mentions"] = json::array();
    msg["mention_roles"] = json::array();
    msg["attachments"] = attachments;
    msg["embeds"] = embeds;
    // Read back from the id instead of the clock, so a message's timestamp always agrees with its
    // id.
    msg["timestamp"] = ctx.world.iso_time(World::snowflake_time(id));
    msg["edited_timestamp"] = nullptr;
    msg["flags"] = body.value("flags", 0);
    msg["components"] = has_components ? body["components"] : json::array();
    msg["id"] = id_str(id);
    msg["channel_id"] = id_str(c.id);
    if (webhook_id) {
        // at() throws for an unknown id, so the caller must pass a webhook that exists.
        const Webhook& w = ctx.world.webhooks.at(*webhook_id);
        std::string name = w.name;
        // The override names the author of this message only; the webhook keeps its own name.
        if (body.contains("username") && !body["username"].is_null()) name = text_field(body, "username", 1, 80, false);
        json a = {{"id", id_str(*webhook_id)}, {"username", name}, {"avatar", w.avatar ? json(*w.avatar) : json(nullptr)},
                  {"discriminator", "0000"}, {"public_flags", 0}, {"flags", 0}, {"bot", w.author_bot},
                  {"global_name", nullptr}};
        if (body.contains("avatar_url") && body["avatar_url"].is_string()) a["avatar_url"] = body["avatar_url"];
        msg["author"] = a;
        msg["webhook_id"] = id_str(*webhook_id);
    } else {
        msg["author"] = ctx.world.user_json(author);
    }
    msg["pinned"] = false;
    msg["mention_everyone"] = false;
    msg["tts"] = body.value("tts", false);

    // Mentions, honouring allowed_mentions the way Discord does. Without the object, content is
    // parsed in full, except in an application's answers to interactions, which ping users only.
    const json* allowed = body.contains("allowed_mentions") && !body["allowed_mentions"].is_null() ? &body["allowed_mentions"] : nullptr;
    if (allowed) validate_allowed_mentions(*allowed);
    // Says whether a whole kind of mention may ping. An allowed_mentions object without parse
    // gives an empty list, so sending {} silences every kind, while sending no object allows them
    // all outside interaction answers.
    auto parse_allows = [&](const char* what) {
        if (!allowed) return !interaction_answer || std::string_view(what) == "users";
        const json& p = allowed->value("parse", json::array());
        return std::find(p.begin(), p.end(), json(what)) != p.end();
    };
    // Lets single ids through when parse does not name their kind: parse [] with users ["5"] pings
    // user 5 and nobody else. Ids may be given as strings or as numbers.
    auto listed = [&](const char* key, Snowflake id) {
        if (!allowed || !allowed->contains(key)) return false;
        for (const auto& v : (*allowed)[key])
            if (v.is_string() ? v.get<std::string>() == id_str(id) : (v.is_number() && v.get<Snowflake>() == id)) return true;
        return false;
    };
    // Webhooks may ping everyone and every role; anyone else needs Mention Everyone for
    // @everyone, @here and roles that are not mentionable.
    bool may_everyone = webhook_id.has_value() || !g ||
                        (perm::in_channel(ctx.world, *g, c, actor) & perm::mention_everyone);
    // Text, permission and allowed_mentions must all agree. When one does not, the words stay in
    // the content and only the flag remains false.
    if ((content.find("@everyone") != std::string::npos || content.find("@here") != std::string::npos) &&
        may_everyone && parse_allows("everyone"))
        msg["mention_everyone"] = true;
    std::vector<Snowflake> mentioned;
    // Ids that belong to no user are dropped. The rest wait in `mentioned`, since a reply may
    // still add its author.
    for (Snowflake uid : scan_mentions(content, false))
        if (ctx.world.find_user(uid) && (parse_allows("users") || listed("users", uid))) mentioned.push_back(uid);
    for (Snowflake rid : scan_mentions(content, true)) {
        // Outside a guild there is no map to search, so the iterator is only a placeholder; the
        // next line tests g first and never compares it.
        auto role = g ? g->roles.find(rid) : decltype(g->roles)::iterator{};
        if (!g || role == g->roles.end()) continue;
        if (!role->second.mentionable && !may_everyone) continue;
        if (parse_allows("roles") || listed("roles", rid)) msg["mention_roles"].push_back(id_str(rid));
    }

    if (body.contains("message_reference") && body["message_reference"].is_object()) {
        const json& ref = body["message_reference"];
        Snowflake mid = parse_id(ref.value("message_id", json(nullptr)), "message_reference.message_id");
        // Without a channel_id the reference points into the channel being posted to.
        Snowflake cid = ref.contains("channel_id") ? parse_id(ref["channel_id"], "message_reference.channel_id") : c.id;
        Channel* rc = ctx.world.find_channel(cid);
        // Also a placeholder when the channel is unknown, and also guarded by the null test that
        // comes first on the next line.
        auto it = rc ? rc->messages.find(mid) : decltype(c.messages)::iterator{};
        if (!rc || it == rc->messages.end()) {
            // With fail_if_not_exists set to false the message is still sent, as an ordinary one
            // of type 0 without a reference.
            if (ref.value("fail_if_not_exists", true))
                invalid_form("message_reference", "Unknown message", "MESSAGE_REFERENCE_UNKNOWN_MESSAGE");
        } else {
            // Type 19 marks a reply.
            msg["type"] = 19;
            msg["message_reference"] = {{"type", 0}, {"message_id", id_str(mid)}, {"channel_id", id_str(cid)}};
            if (g) msg["message_reference"]["guild_id"] = id_str(g->id);
            json referenced = it->second;
            // The quoted message loses its own quote, so a reply to a reply carries one level and
            // a long chain does not grow with every answer.
            referenced.erase("referenced_message");
            msg["referenced_message"] = referenced;
            // A reply pings by default, but once allowed_mentions is present replied_user has to
            // be set to true for that.
            bool ping = allowed ? allowed->value("replied_user", false) : true;
            const json& ra = it->second["author"];
            // A webhook message's author id is the webhook's, not a user's, so there is nobody to
            // ping.
            if (ping && !it->second.contains("webhook_id")) {
                Snowflake rid = parse_id(ra["id"], "author");
                // An author already mentioned in the text is not listed a second time.
                if (std::find(mentioned.begin(), mentioned.end(), rid) == mentioned.end()) mentioned.push_back(rid);
            }
        }
    }
    for (Snowflake uid : mentioned) {
        json u = ctx.world.user_json(uid);
        // Member data is attached only when the user is in this guild; other mentioned users
        // appear without it.
        if (g)
            if (auto* m = ctx.world.find_member(*g, uid)) u["member"] = ctx.world.member_json(*g, *m, false);
        msg["mentions"].push_back(u);
    }
    return msg;
}

// Touches only the keys the body contains, so an edit that leaves out embeds keeps the old ones. A
// null clears the field: content becomes an empty string, and embeds and components become empty
// arrays.
void apply_message_edit(Ctx& ctx, json& msg, const json& body) {
    if (body.contains("content")) {
        std::string content = body["content"].is_null() ? "" : body["content"].get<std::string>();
        if (code_points(content) > 2000) invalid_form("content", "Must be 2000 or fewer in length.", "BASE_TYPE_MAX_LENGTH");
        msg["content"] = content;
    }
    if (body.contains("embeds")) {
        // Works on a copy, so the embeds reach the message only after they pass validation and
        // have their type filled in.
        json embeds = body["embeds"].is_null() ? json::array() : body["embeds"];
        validate_embeds(embeds);
        for (auto& e : embeds)
            if (!e.contains("type")) e["type"] = "rich";
        msg["embeds"] = embeds;
    }
    if (body.contains("components")) {
        if (!body["components"].is_null()) validate_components(body["components"]);
        msg["components"] = body["components"].is_null() ? json::array() : body["components"];
    }
    // Stamped even when the body holds none of the three keys.
    msg["edited_timestamp"] = ctx.world.iso_time(ctx.world.now());
}

}  // namespace emulator::rest
