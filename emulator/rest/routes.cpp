/*
 * Holds the table of REST routes and matches request paths against it. Templates and paths are cut
 * by the same split_path and compared segment by segment. find_route, needs_auth and route_of walk
 * the table from the top and stop at the first row that fits both method and path, so row order
 * decides between overlapping templates. The table is built on first use and not altered
 * afterwards, so the Route pointers handed out stay valid until the program ends.
 */
#include "emulator/rest/routes.hpp"

#include "emulator/rest/handlers.hpp"

namespace emulator::rest {

// Skips slashes one at a time, then takes the text up to the next slash, so no segment is ever
// empty. "/guilds//5/" gives "guilds" and "5"; "" and "/" both give an empty list. A query string
// is not cut off here.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        auto j = path.find('/', i);
        // The last segment has no slash after it, so it runs to the end of the path.
        if (j == std::string::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

bool path_matches(const std::string& pattern, const std::string& path) {
    if (pattern.empty()) return true;
    auto p = split_path(pattern), s = split_path(path);
    if (p.size() != s.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == "*" || (!p[i].empty() && p[i].front() == '{')) continue;
        if (p[i] != s[i]) return false;
    }
    return true;
}

namespace {

// Rows with a fixed segment must stand above rows of the same method with a variable in that
// place. GET "/users/@me" comes before "/users/{user_id}", or get_user would be called with "@me"
// as the id; the PATCH rows for "/members/@me" and "/members/{user_id}" follow the same rule.
const std::vector<Route>& routes() {
    static const std::vector<Route> table = [] {
        // Each row gives method, template, handler and whether authorisation is needed; the empty
        // last field is filled after the list. Handlers read variables by position, not by name:
        // for "/guilds/{guild_id}/roles/{role_id}", params[0] is the guild and params[1] the role.
        // Renaming a variable changes what route_of returns, while reordering them changes what
        // the handler receives.
        std::vector<Route> t = {
            {"GET", "/gateway", get_gateway, false, {}},
            {"GET", "/gateway/bot", get_gateway_bot, true, {}},
            {"GET", "/users/@me", get_me, true, {}},
            {"GET", "/users/{user_id}", get_user, true, {}},
            {"POST", "/users/@me/channels", open_dm, true, {}},
            {"POST", "/oauth2/authorize", authorize_bot, true, {}},
            {"GET", "/oauth2/applications/@me", get_current_application, true, {}},
            {"GET", "/applications/@me", get_current_application, true, {}},
            {"GET", "/guilds/{guild_id}", get_guild, true, {}},
            {"PATCH", "/guilds/{guild_id}", edit_guild, true, {}},
            {"GET", "/guilds/{guild_id}/roles", list_roles, true, {}},
            {"POST", "/guilds/{guild_id}/roles", create_role, true, {}},
            {"PATCH", "/guilds/{guild_id}/roles", move_roles, true, {}},
            {"PATCH", "/guilds/{guild_id}/roles/{role_id}", edit_role, true, {}},
            {"DELETE", "/guilds/{guild_id}/roles/{role_id}", delete_role, true, {}},
            {"GET", "/guilds/{guild_id}/members", list_members, true, {}},
            {"PATCH", "/guilds/{guild_id}/members/@me", edit_me, true, {}},
            {"GET", "/guilds/{guild_id}/members/{user_id}", get_member, true, {}},
            {"PATCH", "/guilds/{guild_id}/members/{user_id}", edit_member, true, {}},
            {"DELETE", "/guilds/{guild_id}/members/{user_id}", kick_member, true, {}},
            {"PUT", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", add_member_role, true, {}},
            {"DELETE", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", remove_member_role, true, {}},
            {"GET", "/guilds/{guild_id}/bans", list_bans, true, {}},
            {"GET", "/guilds/{guild_id}/bans/{user_id}", get_ban, true, {}},
            {"PUT", "/guilds/{guild_id}/bans/{user_id}", create_ban, true, {}},
            {"DELETE", "/guilds/{guild_id}/bans/{user_id}", remove_ban, true, {}},
            {"GET", "/guilds/{guild_id}/audit-logs", get_audit_log, true, {}},
            {"GET", "/guilds/{guild_id}/integrations", list_integrations, true, {}},
            {"DELETE", "/guilds/{guild_id}/integrations/{integration_id}", delete_integration, true, {}},
            {"GET", "/guilds/{guild_id}/channels", list_channels, true, {}},
            {"POST", "/guilds/{guild_id}/channels", create_channel, true, {}},
            {"PATCH", "/guilds/{guild_id}/channels", move_channels, true, {}},
            {"GET", "/guilds/{guild_id}/threads/active", list_active_threads, true, {}},
            {"GET", "/guilds/{guild_id}/webhooks", list_guild_webhooks, true, {}},
            {"GET", "/guilds/{guild_id}/invites", list_guild_invites, true, {}},
            {"GET", "/guilds/{guild_id}/emojis", list_emojis, true, {}},
            {"POST", "/guilds/{guild_id}/emojis", create_emoji, true, {}},
            {"GET", "/guilds/{guild_id}/emojis/{emoji_id}", get_emoji, true, {}},
            {"PATCH", "/guilds/{guild_id}/emojis/{emoji_id}", edit_emoji, true, {}},
            {"DELETE", "/guilds/{guild_id}/emojis/{emoji_id}", delete_emoji, true, {}},
            {"GET", "/guilds/{guild_id}/stickers", list_stickers, true, {}},
            {"POST", "/guilds/{guild_id}/stickers", create_sticker, true, {}},
            {"GET", "/guilds/{guild_id}/stickers/{sticker_id}", get_sticker, true, {}},
            {"PATCH", "/guilds/{guild_id}/stickers/{sticker_id}", edit_sticker, true, {}},
            {"DELETE", "/guilds/{guild_id}/stickers/{sticker_id}", delete_sticker, true, {}},
            {"GET", "/channels/{channel_id}", get_channel, true, {}},
            {"PATCH", "/channels/{channel_id}", edit_channel, true, {}},
            {"DELETE", "/channels/{channel_id}", delete_channel, true, {}},
            {"PUT", "/channels/{channel_id}/permissions/{overwrite_id}", put_overwrite, true, {}},
            {"DELETE", "/channels/{channel_id}/permissions/{overwrite_id}", delete_overwrite, true, {}},
            {"POST", "/channels/{channel_id}/threads", create_thread, true, {}},
            {"GET", "/channels/{channel_id}/messages", list_messages, true, {}},
            {"POST", "/channels/{channel_id}/messages", create_message, true, {}},
            {"POST", "/channels/{channel_id}/messages/bulk-delete", bulk_delete, true, {}},
            {"GET", "/channels/{channel_id}/messages/{message_id}", get_message, true, {}},
            {"PATCH", "/channels/{channel_id}/messages/{message_id}", edit_message, true, {}},
            {"DELETE", "/channels/{channel_id}/messages/{message_id}", delete_message, true, {}},
            {"GET", "/channels/{channel_id}/webhooks", list_channel_webhooks, true, {}},
            {"POST", "/channels/{channel_id}/webhooks", create_webhook, true, {}},
            {"GET", "/channels/{channel_id}/invites", list_channel_invites, true, {}},
            {"POST", "/channels/{channel_id}/invites", create_invite, true, {}},
            {"GET", "/webhooks/{webhook_id}", get_webhook, true, {}},
            {"PATCH", "/webhooks/{webhook_id}", edit_webhook, true, {}},
            {"DELETE", "/webhooks/{webhook_id}", delete_webhook, true, {}},
            {"POST", "/webhooks/{webhook_id}/{webhook_token}", execute_webhook, false, {}},
            {"GET", "/webhooks/{application_id}/{interaction_token}/messages/{message_id}", get_token_message, false, {}},
            {"PATCH", "/webhooks/{application_id}/{interaction_token}/messages/{message_id}", edit_token_message, false, {}},
            {"DELETE", "/webhooks/{application_id}/{interaction_token}/messages/{message_id}", delete_token_message, false, {}},
            {"POST", "/interactions/{interaction_id}/{interaction_token}/callback", interaction_callback, false, {}},
            {"DELETE", "/webhooks/{webhook_id}/{webhook_token}", delete_webhook_token, false, {}},
            {"GET", "/invites/{invite_code}", get_invite, false, {}},
            {"DELETE", "/invites/{invite_code}", delete_invite, true, {}},
        };
        // Templates are split once here, so matching a request does not cut them again. The loop
        // needs a reference, as a copy would lose the segments.
        for (auto& r : t) r.segments = split_path(r.pattern);
        return t;
    }();
    return table;
}

// Fixed segments must be equal, case included; a variable takes any non-empty text. Values are
// appended while comparing, so a mismatch further on leaves the earlier ones in `params`:
// "/guilds/1/bans" against "/guilds/{guild_id}/roles" would add "1" and then fail. Callers pass
// null when they just need the yes or no.
bool matches(const Route& r, const std::vector<std::string>& segs, std::vector<std::string>* params) {
    if (r.segments.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& p = r.segments[i];
        if (!p.empty() && p.front() == '{') {
            if (segs[i].empty()) return false;
            if (params) params->push_back(segs[i]);
        } else if (p != segs[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// `path_known` is written without a null test, so it must point to a bool, while `params` may be
// null. The flag is also true when a route is found; it tells a wrong method from an unknown path
// when the result is null.
const Route* find_route(const std::string& method, const std::vector<std::string>& segs,
                        std::vector<std::string>* params, bool* path_known) {
    *path_known = false;
    for (const auto& r : routes()) {
        if (!matches(r, segs, nullptr)) continue;
        *path_known = true;
        // The search goes on because another row may hold the same path for this method: PATCH
        // "/guilds/1/roles" passes the GET and POST rows first.
        if (method != r.method) continue;
        // The second pass collects the variables now that the row is certain, so rejected rows
        // leave nothing in `params`.
        matches(r, segs, params);
        return &r;
    }
    return nullptr;
}

// The method counts as well as the path: GET "/invites/abc" needs no authorisation, DELETE on the
// same path does. A request that fits no row is reported as needing it.
bool needs_auth(const std::string& method, const std::string& path) {
    auto segs = split_path(path);
    for (const auto& r : routes())
        if (r.method == method && matches(r, segs, nullptr)) return r.needs_auth;
    return true;
}

// Requests that differ just in their ids share one result: "/guilds/1/roles" and "/guilds/2/roles"
// both give "/guilds/{guild_id}/roles" for GET. A known path under a method it has no row for,
// such as PUT here, comes back unchanged.
std::string route_of(const std::string& method, const std::string& path) {
    auto segs = split_path(path);
    for (const auto& r : routes())
        if (r.method == method && matches(r, segs, nullptr)) return r.pattern;
    return path;
}

}  // namespace emulator::rest
