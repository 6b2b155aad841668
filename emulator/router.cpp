// Dispatch, shared checks, and the account, guild, role, member, ban, audit-log and integration
// routes. Channel-side routes live in router_channels.cpp.
#include "emulator/router.hpp"

#include "emulator/permissions.hpp"
#include "emulator/router_ctx.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace emulator {

// Answers emulated Discord-style REST calls by matching the method and path against a static route
// table and running the member function found there. A handler resolves ids from the path, checks
// membership and permissions, validates the body, changes the shared World state, sends gateway
// events and returns a JSON response. Failures travel as ApiError or JSON exceptions and become
// error bodies in handle. Audit entries are stored during the handler but queued for the gateway,
// and handle flushes that queue once the handler has ended, so audit events follow the events of
// the change itself. Helpers that change roles and members send their own events, while the
// calling route writes the audit entry.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        auto j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

namespace {

// One row of the route table. The rows leave segments empty, and routes() fills it from pattern,
// so that matching compares ready-made pieces instead of splitting the pattern on every request.
struct Route {
    const char* method;
    const char* pattern;
    Router::Handler handler;
    bool needs_auth;
    std::vector<std::string> segments;
};

// Builds the table on first use and keeps it for the life of the process. Callers get the same
// vector each time, which is why find_route can hand out pointers into it.
std::vector<Route>& routes() {
    static std::vector<Route> table = [] {
        using R = Router;
        // Row order matters because the first row that fits wins. A literal such as /users/@me has
        // to stand before /users/{user_id}, or "@me" would be captured as an id; the two PATCH
        // rows for members/@me and members/{user_id} follow the same rule. The boolean says
        // whether an account is required. Most rows that pass false carry a token in the path
        // instead.
        std::vector<Route> t = {
            {"GET", "/users/@me", &R::get_me, true, {}},
            {"GET", "/users/{user_id}", &R::get_user, true, {}},
            {"POST", "/users/@me/channels", &R::open_dm, true, {}},
            {"POST", "/oauth2/authorize", &R::authorize_bot, true, {}},
            {"GET", "/guilds/{guild_id}", &R::get_guild, true, {}},
            {"PATCH", "/guilds/{guild_id}", &R::edit_guild, true, {}},
            {"GET", "/guilds/{guild_id}/roles", &R::list_roles, true, {}},
            {"POST", "/guilds/{guild_id}/roles", &R::create_role, true, {}},
            {"PATCH", "/guilds/{guild_id}/roles", &R::move_roles, true, {}},
            {"PATCH", "/guilds/{guild_id}/roles/{role_id}", &R::edit_role, true, {}},
            {"DELETE", "/guilds/{guild_id}/roles/{role_id}", &R::delete_role, true, {}},
            {"GET", "/guilds/{guild_id}/members", &R::list_members, true, {}},
            {"PATCH", "/guilds/{guild_id}/members/@me", &R::edit_me, true, {}},
            {"GET", "/guilds/{guild_id}/members/{user_id}", &R::get_member, true, {}},
            {"PATCH", "/guilds/{guild_id}/members/{user_id}", &R::edit_member, true, {}},
            {"DELETE", "/guilds/{guild_id}/members/{user_id}", &R::kick_member, true, {}},
            {"PUT", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", &R::add_member_role, true, {}},
            {"DELETE", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", &R::remove_member_role, true, {}},
            {"GET", "/guilds/{guild_id}/bans", &R::list_bans, true, {}},
            {"GET", "/guilds/{guild_id}/bans/{user_id}", &R::get_ban, true, {}},
            {"PUT", "/guilds/{guild_id}/bans/{user_id}", &R::create_ban, true, {}},
            {"DELETE", "/guilds/{guild_id}/bans/{user_id}", &R::remove_ban, true, {}},
            {"GET", "/guilds/{guild_id}/audit-logs", &R::get_audit_log, true, {}},
            {"GET", "/guilds/{guild_id}/integrations", &R::list_integrations, true, {}},
            {"DELETE", "/guilds/{guild_id}/integrations/{integration_id}", &R::delete_integration, true, {}},
            {"GET", "/guilds/{guild_id}/channels", &R::list_channels, true, {}},
            {"POST", "/guilds/{guild_id}/channels", &R::create_channel, true, {}},
            {"PATCH", "/guilds/{guild_id}/channels", &R::move_channels, true, {}},
            {"GET", "/guilds/{guild_id}/threads/active", &R::list_active_threads, true, {}},
            {"GET", "/guilds/{guild_id}/webhooks", &R::list_guild_webhooks, true, {}},
            {"GET", "/guilds/{guild_id}/invites", &R::list_guild_invites, true, {}},
            {"GET", "/guilds/{guild_id}/emojis", &R::list_emojis, true, {}},
            {"POST", "/guilds/{guild_id}/emojis", &R::create_emoji, true, {}},
            {"GET", "/guilds/{guild_id}/emojis/{emoji_id}", &R::get_emoji, true, {}},
            {"PATCH", "/guilds/{guild_id}/emojis/{emoji_id}", &R::edit_emoji, true, {}},
            {"DELETE", "/guilds/{guild_id}/emojis/{emoji_id}", &R::delete_emoji, true, {}},
            {"GET", "/guilds/{guild_id}/stickers", &R::list_stickers, true, {}},
            {"POST", "/guilds/{guild_id}/stickers", &R::create_sticker, true, {}},
            {"GET", "/guilds/{guild_id}/stickers/{sticker_id}", &R::get_sticker, true, {}},
            {"PATCH", "/guilds/{guild_id}/stickers/{sticker_id}", &R::edit_sticker, true, {}},
            {"DELETE", "/guilds/{guild_id}/stickers/{sticker_id}", &R::delete_sticker, true, {}},
            {"GET", "/channels/{channel_id}", &R::get_channel, true, {}},
            {"PATCH", "/channels/{channel_id}", &R::edit_channel, true, {}},
            {"DELETE", "/channels/{channel_id}", &R::delete_channel, true, {}},
            {"PUT", "/channels/{channel_id}/permissions/{overwrite_id}", &R::put_overwrite, true, {}},
            {"DELETE", "/channels/{channel_id}/permissions/{overwrite_id}", &R::delete_overwrite, true, {}},
            {"POST", "/channels/{channel_id}/threads", &R::create_thread, true, {}},
            {"GET", "/channels/{channel_id}/messages", &R::list_messages, true, {}},
            {"POST", "/channels/{channel_id}/messages", &R::create_message, true, {}},
            {"POST", "/channels/{channel_id}/messages/bulk-delete", &R::bulk_delete, true, {}},
            {"GET", "/channels/{channel_id}/messages/{message_id}", &R::get_message, true, {}},
            {"PATCH", "/channels/{channel_id}/messages/{message_id}", &R::edit_message, true, {}},
            {"DELETE", "/channels/{channel_id}/messages/{message_id}", &R::delete_message, true, {}},
            {"GET", "/channels/{channel_id}/webhooks", &R::list_channel_webhooks, true, {}},
            {"POST", "/channels/{channel_id}/webhooks", &R::create_webhook, true, {}},
            {"GET", "/channels/{channel_id}/invites", &R::list_channel_invites, true, {}},
            {"POST", "/channels/{channel_id}/invites", &R::create_invite, true, {}},
            {"GET", "/webhooks/{webhook_id}", &R::get_webhook, true, {}},
            {"PATCH", "/webhooks/{webhook_id}", &R::edit_webhook, true, {}},
            {"DELETE", "/webhooks/{webhook_id}", &R::delete_webhook, true, {}},
            {"POST", "/webhooks/{webhook_id}/{webhook_token}", &R::execute_webhook, false, {}},
            {"GET", "/webhooks/{application_id}/{interaction_token}/messages/{message_id}", &R::get_token_message, false, {}},
            {"PATCH", "/webhooks/{application_id}/{interaction_token}/messages/{message_id}", &R::edit_token_message, false, {}},
            {"DELETE", "/webhooks/{application_id}/{interaction_token}/messages/{message_id}", &R::delete_token_message, false, {}},
            {"POST", "/interactions/{interaction_id}/{interaction_token}/callback", &R::interaction_callback, false, {}},
            {"DELETE", "/webhooks/{webhook_id}/{webhook_token}", &R::delete_webhook_token, false, {}},
            {"GET", "/invites/{invite_code}", &R::get_invite, false, {}},
            {"DELETE", "/invites/{invite_code}", &R::delete_invite, true, {}},
        };
        // Patterns go through the same splitter as request paths, so leading, trailing and doubled
        // slashes are dropped on both sides in the same way.
        for (auto& r : t) r.segments = split_path(r.pattern);
        return t;
    }();
    return table;
}

// Compares segment by segment: a pattern piece starting with '{' accepts any non-empty value, and
// other pieces must be equal. Captured values are appended in path order, so for
// /guilds/{guild_id}/roles/{role_id} params[0] is the guild and params[1] the role. A null params
// makes it a pure test. On a mismatch, values captured so far stay in params, so callers test
// first and capture afterwards.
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

// Finds the row for a method and path. path_known separates the two kinds of failure: DELETE
// /users/5 fits the path of a GET row but has no DELETE row, so the result is null with path_known
// true, which handle turns into 405 instead of 404.
const Route* find_route(const std::string& method, const std::vector<std::string>& segs,
                        std::vector<std::string>* params, bool* path_known) {
    *path_known = false;
    for (const auto& r : routes()) {
        if (!matches(r, segs, nullptr)) continue;
        *path_known = true;
        if (method != r.method) continue;
        // The second pass captures the values. Capturing in the first would leave stray entries in
        // params whenever the path fits but the method does not.
        matches(r, segs, params);
        return &r;
    }
    return nullptr;
}

// Builds the common error body. The errors object is added only when given, so plain failures
// carry just message and code.
host::RestResponse error_response(int status, int code, const std::string& message, const json& errors = nullptr) {
    host::RestResponse r;
    r.status = status;
    r.body = {{"message", message}, {"code", code}};
    if (!errors.is_null()) r.body["errors"] = errors;
    return r;
}

}  // namespace

// ---------------------------------------------------------------- context helpers

std::optional<std::string> Router::Ctx::query(const std::string& key) const {
    // A missing key gives nullopt, while a key present with an empty value gives an empty string;
    // the typed readers below depend on that difference.
    auto it = req.query.find(key);
    if (it == req.query.end()) return std::nullopt;
    return it->second;
}

// Reads a whole-number query value. An absent key gives nullopt, but a present value that is not a
// number is refused, not ignored.
std::optional<long long> Router::Ctx::query_int(const std::string& key) const {
    auto v = query(key);
    if (!v) return std::nullopt;
    try {
        std::size_t used = 0;
        long long n = std::stoll(*v, &used);
        // stoll stops at the first character it cannot use, so "12abc" would pass as 12. Here used
        // is 2 while the size is 5, and the throw sends it to the same handler as text without
        // digits or a number too large for long long.
        if (used != v->size()) throw std::invalid_argument("trailing");
        return n;
    } catch (const std::exception&) {
        invalid_form(key, "Value \"" + *v + "\" is not int.", "NUMBER_TYPE_COERCE");
    }
}

std::optional<Snowflake> Router::Ctx::query_id(const std::string& key) const {
    auto v = query(key);
    if (!v) return std::nullopt;
    // The text is wrapped in a JSON string so that query ids go through the same parser, and fail
    // with the same kind of error, as ids in a body.
    return parse_id(json(*v), key);
}

// Reads the page size. Values outside 1 to max are refused instead of clamped: with max 100, both
// 0 and 101 are errors. The fallback passes the same test, so a route has to give one inside its
// own range.
long long Router::Ctx::limit(long long fallback, long long max) const {
    long long n = query_int("limit").value_or(fallback);
    if (n < 1 || n > max)
        invalid_form("limit", "int value should be between 1 and " + std::to_string(max) + ".", "NUMBER_TYPE_MAX");
    return n;
}

// Gives handlers an object they can query with contains. A missing or null body counts as an
// object without fields, so routes whose fields are optional need no special case.
const json& Router::Ctx::body() const {
    // Static because the function returns a reference, which must outlive the call.
    static const json empty = json::object();
    if (!req.body || req.body->is_null()) return empty;
    if (!req.body->is_object()) invalid_form("_", "Expected an object.", "DICT_TYPE_CONVERT");
    return *req.body;
}

// Unlike body(), this has no empty default: a missing body is an error, since a route that takes a
// list has nothing to work on without one.
const json& Router::Ctx::array_body() const {
    if (!req.body || !req.body->is_array()) invalid_form("_", "Expected an array.", "LIST_TYPE_CONVERT");
    return *req.body;
}

// The reason stored with audit entries and bans. An empty one counts as absent, and one that is
// too long is cut to 512 instead of failing the request.
std::optional<std::string> Router::Ctx::reason() const {
    if (!req.reason || req.reason->empty()) return std::nullopt;
    return req.reason->substr(0, 512);
}

host::RestResponse ok(json body) {
    host::RestResponse r;
    r.status = 200;
    r.body = std::move(body);
    return r;
}

host::RestResponse created(json body) {
    host::RestResponse r;
    r.status = 201;
    r.body = std::move(body);
    return r;
}

host::RestResponse no_content() {
    host::RestResponse r;
    r.status = 204;
    r.body = nullptr;
    return r;
}

// Reads a string field and checks its length in code points, not bytes, so an accented letter
// stored as two UTF-8 bytes counts once. Null counts as missing. A missing optional field gives an
// empty string without the minimum being applied, so a caller that must tell "absent" from "empty"
// tests contains first.
std::string text_field(const json& body, const std::string& key, std::size_t min, std::size_t max, bool required) {
    // The contains test has to come first, because operator[] on a const json object requires the
    // key to exist.
    if (!body.contains(key) || body[key].is_null()) {
        if (required) invalid_form(key, "This field is required", "BASE_TYPE_REQUIRED");
        return {};
    }
    if (!body[key].is_string()) invalid_form(key, "Could not interpret value as string.", "BASE_TYPE_STRING");
    const auto& s = body[key].get_ref<const std::string&>();
    auto n = code_points(s);
    if (n < min || n > max)
        invalid_form(key, fmt::format("Must be between {} and {} in length.", min, max), "BASE_TYPE_BAD_LENGTH");
    return s;
}

// Reads an integer within an inclusive range. Strings and floating-point numbers such as 5.0 are
// refused. Callers check that the key exists; if it does not, at() throws a JSON exception, which
// handle reports as a 400.
long long int_field(const json& body, const std::string& key, long long min, long long max) {
    const json& v = body.at(key);
    if (!v.is_number_integer()) invalid_form(key, "Value is not int.", "NUMBER_TYPE_COERCE");
    long long n = v.get<long long>();
    if (n < min || n > max)
        invalid_form(key, fmt::format("int value should be between {} and {}.", min, max), "NUMBER_TYPE_MAX");
    return n;
}

// Accepts JSON true and false only, so 0, 1 and "true" are refused. As with int_field, the key has
// to be present.
bool bool_field(const json& body, const std::string& key) {
    const json& v = body.at(key);
    if (!v.is_boolean()) invalid_form(key, "Must be either true or false.", "BOOLEAN_TYPE_COERCE");
    return v.get<bool>();
}

// Turns an ISO date and time into seconds since the Unix epoch, keeping fractions of a second. The
// six numeric parts are required, so a bare date gives nullopt. Text without an offset is read as
// UTC.
std::optional<double> parse_iso(const std::string& text) {
    int y, mo, d, h, mi;
    double s;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // The seconds are added separately as a double, because tm_sec is an integer and would lose
    // the fraction. timegm reads the fields as UTC, where mktime would apply the local time zone.
    tm.tm_sec = 0;
    double base = static_cast<double>(timegm(&tm)) + s;
    // An explicit offset other than UTC shifts the instant.
    auto tpos = text.find('T');
    // The search starts at the 'T' so that the hyphens inside the date are not taken for an offset
    // sign.
    auto sign = text.find_first_of("+-", tpos);
    if (sign != std::string::npos) {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + sign + 1, "%d:%d", &oh, &om) >= 1) {
            double off = oh * 3600.0 + om * 60.0;
            // Local time ahead of UTC is an earlier instant, so the sign is reversed.
            // 12:00:00+02:00 subtracts 7200 seconds and gives 10:00 UTC; 12:00:00-05:30 adds 19800
            // and gives 17:30 UTC.
            base += text[sign] == '+' ? -off : off;
        }
    }
    return base;
}

// Builds one audit change. A discarded JSON value marks a side that does not exist and leaves its
// key out, whereas null is a real value and is written, so "nickname cleared" differs from "object
// created".
json change(const std::string& key, const json& old_value, const json& new_value) {
    json c;
    c["key"] = key;
    if (!old_value.is_discarded()) c["old_value"] = old_value;
    if (!new_value.is_discarded()) c["new_value"] = new_value;
    return c;
}

// Lists the differences between two snapshots, in the order of keys. Comparing {} with {"name":
// "x"} gives an entry with new_value alone, which is how creation is recorded, and swapping the
// arguments records deletion. Equal values, and keys found on neither side, give no entry, so an
// empty result means that nothing in the listed keys changed.
json diff(const json& before, const json& after, const std::vector<std::string>& keys) {
    json out = json::array();
    const json absent(json::value_t::discarded);
    for (const auto& k : keys) {
        bool hb = before.is_object() && before.contains(k);
        bool ha = after.is_object() && after.contains(k);
        if (!hb && !ha) continue;
        if (hb && ha && before[k] == after[k]) continue;
        out.push_back(change(k, hb ? before[k] : absent, ha ? after[k] : absent));
    }
    return out;
}

// ---------------------------------------------------------------- router core

Router::Router(World& world, Gateway& gateway, Settings& settings)
    : world_(world), gateway_(gateway), settings_(settings) {}

// Maps a concrete path to its pattern, so GET /guilds/42/roles gives /guilds/{guild_id}/roles. A
// request that fits no row gives its own path back.
std::string Router::route_of(const std::string& method, const std::string& path) {
    auto segs = split_path(path);
    for (const auto& r : routes())
        if (r.method == method && matches(r, segs, nullptr)) return r.pattern;
    return path;
}

// Entry point for a request. It finds the route, checks that an account is present where the row
// demands one, runs the handler and turns known exceptions into responses. Account 0 means that
// nobody is signed in. Since the route is looked up first, an unknown path gives 404 even without
// an account.
host::RestResponse Router::handle(Snowflake account, const host::RestRequest& request) {
    auto segs = split_path(request.path);
    Ctx ctx{account, request, {}};
    bool known = false;
    const Route* route = find_route(request.method, segs, &ctx.params, &known);
    if (!route) {
        if (known) return error_response(405, 0, "405: Method Not Allowed");
        return error_response(404, 0, "404: Not Found");
    }
    if (route->needs_auth && account == 0) return error_response(401, 0, "401: Unauthorized");
    host::RestResponse response;
    try {
        response = (this->*(route->handler))(ctx);
    } catch (const ApiError& e) {
        response = error_response(e.status, e.code, e.what(), e.errors);
    } catch (const json::exception& e) {
        json errors = {{"_errors", json::array({{{"code", "BASE_TYPE_INVALID"}, {"message", e.what()}}})}};
        response = error_response(400, 50035, "Invalid Form Body", errors);
    }
    // Runs after failures too, so entries written before a handler threw are still announced and
    // do not linger until the next request.
    flush_audit_events();
    return response;
}

// ---------------------------------------------------------------- shared checks

Guild& Router::guild_for(Ctx& ctx, const std::string& segment) {
    Guild& g = world_.guild(parse_path_id(segment, 10004, "Guild"));
    if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
    return g;
}

// Resolves a channel the caller may see. In a guild that takes membership as well as the view
// permission in this channel; a channel without a guild is open to its recipients alone.
Channel& Router::channel_for(Ctx& ctx, const std::string& segment) {
    Channel& c = world_.channel(parse_path_id(segment, 10003, "Channel"));
    if (c.guild_id) {
        Guild& g = world_.guild(*c.guild_id);
        if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
        if (!(perm::in_channel(world_, g, c, ctx.account) & perm::view_channel))
            throw ApiError(403, 50001, "Missing Access");
    } else if (std::find(c.recipients.begin(), c.recipients.end(), ctx.account) == c.recipients.end()) {
        throw ApiError(403, 50001, "Missing Access");
    }
    return c;
}

// For actions that make sense only inside a guild: a channel without a guild id is refused before
// the id is read.
Guild& Router::guild_of(Channel& channel) {
    if (!channel.guild_id) throw ApiError(400, 50003, "Cannot execute action on a DM channel");
    return world_.guild(*channel.guild_id);
}

// Demands guild-wide permissions. Comparing with perms itself, instead of testing for non-zero,
// means that a caller who passes several bits requires them all.
void Router::require(const Guild& g, Snowflake account, std::uint64_t perms) {
    if ((perm::base(world_, g, account) & perms) != perms) missing_permissions();
}

// The channel version of require: the permissions are computed for this channel and account
// instead of for the guild as a whole.
void Router::require_in(const Guild& g, const Channel& c, Snowflake account, std::uint64_t perms) {
    if ((perm::in_channel(world_, g, c, account) & perms) != perms) missing_permissions();
}

// Decides whether one member may act on another. The owner test on the target comes first, so even
// the owner cannot be the target of the owner's own action. Otherwise the owner passes, and anyone
// else needs a strictly higher top role: 5 against 4 passes, 4 against 4 is refused. A member is
// therefore refused when targeting themselves.
void Router::require_above(const Guild& g, Snowflake actor, Snowflake target) {
    if (perm::is_owner(g, target)) missing_permissions();
    if (perm::is_owner(g, actor)) return;
    if (world_.top_position(g, actor) <= world_.top_position(g, target)) missing_permissions();
}

// Requires the role to lie strictly below the actor's highest one, so members cannot change the
// role that gives them their own rank.
void Router::require_role_below(const Guild& g, Snowflake actor, const Role& role) {
    if (perm::is_owner(g, actor)) return;
    if (role.id == g.id) return;  // @everyone sits below everyone
    if (role.position >= world_.top_position(g, actor)) missing_permissions();
}

// Prevents handing out permissions the actor lacks. With have 0110 and perms 0011, perms & ~have
// is 0001, so the call is refused; perms 0010 gives 0 and passes. Administrators and the owner may
// grant anything.
void Router::require_grantable(const Guild& g, Snowflake actor, std::uint64_t perms) {
    std::uint64_t have = perm::base(world_, g, actor);
    if (have & perm::administrator || perm::is_owner(g, actor)) return;
    if (perms & ~have) missing_permissions();
}

// The same subset test against the permissions held in one channel. A guild-wide administrator is
// let through before the channel is looked at.
void Router::require_grantable_in(const Guild& g, const Channel& c, Snowflake actor, std::uint64_t perms) {
    if (perm::base(world_, g, actor) & perm::administrator) return;
    std::uint64_t have = perm::in_channel(world_, g, c, actor);
    if (perms & ~have) missing_permissions();
}

// Appends an entry to the guild's log and queues its gateway event. Callers make the change first
// and then record it. The returned reference is to the entry as stored, not to a temporary copy.
AuditEntry& Router::write_audit(Ctx& ctx, Guild& g, int action, std::optional<Snowflake> target, json changes,
                                json options) {
    AuditEntry e;
    e.id = world_.next_id();
    e.action_type = action;
    // Requests without an account, such as those on token routes, leave the user unset instead of
    // recording account 0.
    if (ctx.account) e.user_id = ctx.account;
    if (target) e.target_id = id_str(*target);
    e.changes = changes.is_array() ? std::move(changes) : json::array();
    e.options = std::move(options);
    e.reason = ctx.reason();
    // get_audit_log hides the entry until this moment, and the gateway event is held back by the
    // same delay. The monotonic clock is used on both sides of that comparison.
    e.visible_at = world_.monotonic() + settings_.audit_visibility_delay;
    g.audit_log.push_back(std::move(e));
    // The event data is built now, from the stored entry, so the queued event shows the entry as
    // it is at this point.
    json data = world_.audit_entry_json(g.audit_log.back());
    data["guild_id"] = id_str(g.id);
    pending_audit_.push_back({g.id, std::move(data)});
    return g.audit_log.back();
}

// Sends the queued audit events, restricted to members who hold the audit-log permission. The
// queue is moved out first, so anything queued during sending waits for the next flush instead of
// disturbing the loop.
void Router::flush_audit_events() {
    auto pending = std::move(pending_audit_);
    pending_audit_.clear();
    for (auto& p : pending) {
        // A delayed event is passed on by guild id, while an immediate one looks the guild up
        // again and is dropped if the guild no longer exists.
        if (settings_.audit_visibility_delay > 0) {
            gateway_.to_guild_later(settings_.audit_visibility_delay, p.guild, "GUILD_AUDIT_LOG_ENTRY_CREATE",
                                    std::move(p.data), perm::view_audit_log);
        } else if (auto* g = world_.find_guild(p.guild)) {
            gateway_.to_guild(*g, "GUILD_AUDIT_LOG_ENTRY_CREATE", std::move(p.data), perm::view_audit_log);
        }
    }
}

// Serialises the member as it is now, so callers store their changes before calling it.
void Router::emit_member_update(const Guild& g, const Member& m) {
    json data = world_.member_json(g, m);
    data["guild_id"] = id_str(g.id);
    gateway_.to_guild(g, "GUILD_MEMBER_UPDATE", std::move(data));
}

// Shared by role creation and update, which differ only in the event name. Role deletion sends
// just the id and does not go through here.
void Router::emit_role(const Guild& g, const Role& r, const std::string& name) {
    gateway_.to_guild(g, name, {{"guild_id", id_str(g.id)}, {"role", world_.role_json(r)}});
}

// Draws eight characters and tries again if the code is already in use, so a new invite cannot
// replace an existing one.
std::string Router::new_invite_code() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        std::string code;
        // The modulus is the number of letters and digits, 26 + 26 + 10 = 62, which keeps the
        // index off the string's closing NUL.
        for (int i = 0; i < 8; ++i) code += alphabet[rng_() % 62];
        if (!world_.invites.count(code)) return code;
    }
}

// Draws 68 characters from an alphabet of 64, the 62 letters and digits plus '-' and '_'. Unlike
// invite codes, the result is not compared with existing tokens.
std::string Router::new_token() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    for (int i = 0; i < 68; ++i) token += alphabet[rng_() % 64];
    return token;
}

// ---------------------------------------------------------------- effects

Role& Router::add_role(Guild& g, Role role, std::optional<int> position) {
    int top = 0;
    for (const auto& [id, r] : g.roles) top = std::max(top, r.position);
    // The range runs from 1, as 0 belongs to @everyone, to one above the current top. With a top
    // of 3, a request for 10 becomes 4 and leaves no gap. top starts at 0, so the upper bound
    // cannot fall below 1.
    int pos = std::clamp(position.value_or(1), 1, top + 1);
    // Makes room by moving roles at or above the slot up by one. With roles at 1, 2 and 3 and a
    // new one at 2, the old 2 and 3 become 3 and 4.
    for (auto& [id, r] : g.roles)
        if (id != g.id && r.position >= pos) ++r.position;
    role.position = pos;
    // Copied before the move below, after which role should not be read.
    Snowflake id = role.id;
    g.roles[id] = std::move(role);
    auto shifted = world_.normalize_role_positions(g);
    emit_role(g, g.roles.at(id), "GUILD_ROLE_CREATE");
    // Joins the roles changed by normalising with those pushed up by the insertion. Being a set,
    // it gives a role that is in both groups a single update event. The new role is left out
    // because its create event already carries its position.
    std::set<Snowflake> moved(shifted.begin(), shifted.end());
    for (const auto& [rid, r] : g.roles)
        if (rid != id && r.position >= pos && rid != g.id) moved.insert(rid);
    for (Snowflake rid : moved)
        if (rid != id) emit_role(g, g.roles.at(rid), "GUILD_ROLE_UPDATE");
    return g.roles.at(id);
}

// Adds a user to the guild with the given roles. The roles are taken as they are, so callers make
// sure that they exist in the guild.
Member& Router::add_member(Guild& g, Snowflake user_id, std::vector<Snowflake> roles) {
    Member m;
    m.user_id = user_id;
    m.roles = std::move(roles);
    m.joined_at = world_.now();
    // Serialised here because m is moved into the guild further down.
    json data = world_.member_json(g, m);
    data["guild_id"] = id_str(g.id);
    // Sent before the member joins, so a joining bot hears of itself through GUILD_CREATE only.
    gateway_.to_guild(g, "GUILD_MEMBER_ADD", std::move(data));
    g.members[user_id] = std::move(m);
    const User* u = world_.find_user(user_id);
    // Sent after the insertion, so the guild snapshot the bot receives already includes its own
    // membership.
    if (u && u->bot) gateway_.to_users({user_id}, "GUILD_CREATE", world_.guild_create_json(g));
    return g.members.at(user_id);
}

// Takes a user out of the guild, whether by kick, ban or removal of an integration. The caller
// writes the audit entry, because the recorded action differs between those cases. For a bot it
// also removes what install_bot created.
void Router::remove_member(Guild& g, Snowflake user_id) {
    // Erasing comes first, so the user is no longer a member when the guild is told. A bot learns
    // of its removal from the GUILD_DELETE sent to it directly.
    g.members.erase(user_id);
    gateway_.to_guild(g, "GUILD_MEMBER_REMOVE", {{"guild_id", id_str(g.id)}, {"user", world_.user_json(user_id)}});
    const User* u = world_.find_user(user_id);
    if (!u || !u->bot) return;
    gateway_.to_users({user_id}, "GUILD_DELETE", {{"id", id_str(g.id)}});
    // A departing bot takes its integration and managed role with it.
    bool integrations_changed = false;
    for (auto it = g.integrations.begin(); it != g.integrations.end();) {
        // erase returns the next valid iterator, so the loop advances by hand only when it keeps
        // the element. The role loop below works the same way.
        if (it->second.bot_id == user_id) {
            it = g.integrations.erase(it);
            integrations_changed = true;
        } else {
            ++it;
        }
    }
    for (auto it = g.roles.begin(); it != g.roles.end();) {
        if (it->second.managed && it->second.bot_id == user_id) {
            Snowflake rid = it->first;
            it = g.roles.erase(it);
            // Strips the role from the remaining members before it is announced as gone. Other
            // code looks up member roles with at(), which would throw on an id left behind.
            for (auto& [mid, m] : g.members) std::erase(m.roles, rid);
            gateway_.to_guild(g, "GUILD_ROLE_DELETE", {{"guild_id", id_str(g.id)}, {"role_id", id_str(rid)}});
        } else {
            ++it;
        }
    }
    // Closes the gaps left by the removed roles and announces those whose position changed as a
    // result.
    for (Snowflake rid : world_.normalize_role_positions(g)) emit_role(g, g.roles.at(rid), "GUILD_ROLE_UPDATE");
    if (integrations_changed) gateway_.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
}

// Puts a bot into a guild with its integration and managed role, and returns the role's id. The
// integration and role refer to each other by id, so both ids are drawn before either object is
// stored. It does not test for an existing membership; authorize_bot does that before calling.
Snowflake Router::install_bot(Guild& g, Snowflake bot_id, std::uint64_t permissions, std::optional<Snowflake> by,
                              std::optional<int> role_position) {
    User& bot = world_.user(bot_id);
    Integration integ;
    integ.id = world_.next_id();
    integ.name = bot.username;
    integ.bot_id = bot_id;
    integ.user_id = by;
    Role role;
    role.id = world_.next_id();
    role.name = bot.username;
    role.permissions = permissions;
    role.managed = true;
    role.bot_id = bot_id;
    role.integration_id = integ.id;
    integ.role_id = role.id;
    integ.scopes_permissions = permissions;
    // Stored once its fields are complete, because the map receives a copy and later changes to
    // integ would not reach it.
    g.integrations[integ.id] = integ;
    // The role has to exist before the member is added with it, so the member and guild events
    // refer to a role already announced.
    Snowflake rid = add_role(g, std::move(role), role_position).id;
    add_member(g, bot_id, {rid});
    gateway_.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
    return rid;
}

// ---------------------------------------------------------------- users

host::RestResponse Router::get_me(Ctx& ctx) {
    json u = world_.user_json(world_.user(ctx.account));
    u["verified"] = true;
    u["mfa_enabled"] = false;
    u["flags"] = 0;
    u["locale"] = "en-US";
    return ok(u);
}

host::RestResponse Router::get_user(Ctx& ctx) {
    return ok(world_.user_json(world_.user(parse_path_id(ctx.params[0], 10013, "User"))));
}

// Returns the direct-message channel between the caller and another user, creating it on first
// request. Repeating the request gives the same channel.
host::RestResponse Router::open_dm(Ctx& ctx) {
    const json& body = ctx.body();
    if (!body.contains("recipient_id")) invalid_form("recipient_id", "This field is required", "BASE_TYPE_REQUIRED");
    Snowflake other = parse_id(body["recipient_id"], "recipient_id");
    world_.user(other);
    // Ordering the pair makes the key independent of who asks: user 7 opening a channel with 3,
    // and 3 with 7, both look up (3, 7).
    auto key = std::minmax(ctx.account, other);
    auto it = world_.dm_channels.find(key);
    if (it == world_.dm_channels.end()) {
        Channel c;
        c.id = world_.next_id();
        c.type = dm;
        c.recipients = {ctx.account};
        // A channel with oneself has a single recipient instead of the same id twice.
        if (other != ctx.account) c.recipients.push_back(other);
        world_.channels[c.id] = c;
        it = world_.dm_channels.emplace(key, c.id).first;
    }
    // The caller sees the other party as the recipient.
    Channel& c = world_.channels.at(it->second);
    json out = world_.channel_json(c);
    json rec = json::array();
    // The size test keeps a channel with oneself from being answered with an empty recipient list.
    for (Snowflake u : c.recipients)
        if (u != ctx.account || c.recipients.size() == 1) rec.push_back(world_.user_json(u));
    out["recipients"] = rec;
    return ok(out);
}

// ---------------------------------------------------------------- guild

host::RestResponse Router::get_guild(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json out = world_.guild_json(g);
    // Only the exact text "true" asks for counts; any other value is ignored without an error.
    if (ctx.query("with_counts") == std::optional<std::string>("true")) {
        out["approximate_member_count"] = g.members.size();
        out["approximate_presence_count"] = 0;
    }
    return ok(out);
}

// Changes guild settings. The name, icon, owner, channel, verification and timeout checks run
// before the first write, so a request refused by one of them leaves the guild as it was.
// Snapshots from before and after are then compared, and an event and audit entry follow only if a
// compared key differs.
host::RestResponse Router::edit_guild(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_guild);
    const json& body = ctx.body();
    json before = world_.guild_json(g);
    std::optional<std::string> name;
    if (body.contains("name")) name = text_field(body, "name", 2, 100, true);
    // Three states are needed: the outer optional is empty when the field is absent, the inner one
    // is empty when the icon is to be removed, and otherwise it holds the decoded image.
    std::optional<std::optional<std::string>> icon_bytes;
    bool animated = false;
    if (body.contains("icon")) {
        if (body["icon"].is_null())
            icon_bytes.emplace(std::nullopt);
        else if (body["icon"].is_string())
            icon_bytes.emplace(decode_data_uri(body["icon"].get<std::string>(), "icon", &animated));
        else
            invalid_form("icon", "Invalid image data", "IMAGE_INVALID");
    }
    std::optional<Snowflake> new_owner;
    if (body.contains("owner_id")) {
        new_owner = parse_id(body["owner_id"], "owner_id");
        // Managing the guild is not enough to give it away: only the current owner may, and the
        // new owner has to be a member already.
        if (!perm::is_owner(g, ctx.account)) missing_permissions();
        if (!g.members.count(*new_owner)) unknown(10007, "Unknown Member");
    }
    for (const char* key : {"afk_channel_id", "system_channel_id", "rules_channel_id", "public_updates_channel_id"}) {
        if (body.contains(key) && !body[key].is_null()) {
            Snowflake cid = parse_id(body[key], key);
            auto* c = world_.find_channel(cid);
            // A channel without a guild has an empty guild_id, which compares unequal to g.id, so
            // direct messages are refused along with channels of other guilds.
            if (!c || c->guild_id != g.id) invalid_form(key, "Unknown channel", "CHANNEL_INVALID");
        }
    }
    // Called for its range check; the value itself is stored further down with the other extra
    // fields.
    if (body.contains("verification_level")) int_field(body, "verification_level", 0, 4);
    if (body.contains("afk_timeout")) {
        long long t = int_field(body, "afk_timeout", 60, 3600);
        // The range check alone is too wide: 600 lies between 60 and 3600 but is not one of the
        // accepted steps.
        if (t != 60 && t != 300 && t != 900 && t != 1800 && t != 3600)
            invalid_form("afk_timeout", "Value must be one of {60, 300, 900, 1800, 3600}.", "BASE_TYPE_CHOICES");
    }
    // Validated; apply.
    if (name) g.name = *name;
    if (icon_bytes) {
        if (*icon_bytes)
            g.icon = world_.store_asset("icons", g.id, **icon_bytes, animated);
        else
            g.icon.reset();
    }
    if (new_owner) g.owner_id = *new_owner;
    for (const char* key : {"description", "afk_channel_id", "system_channel_id", "rules_channel_id",
                            "public_updates_channel_id", "verification_level", "afk_timeout",
                            "default_message_notifications", "explicit_content_filter", "preferred_locale",
                            "premium_progress_bar_enabled", "system_channel_flags"}) {
        // Copied as JSON, nulls included, so sending null stores null under the key instead of
        // removing it.
        if (body.contains(key)) g.extra[key] = body[key];
    }
    if (body.contains("features") && body["features"].is_array()) g.features = body["features"].get<std::vector<std::string>>();
    json after = world_.guild_json(g);
    // The audit log names the icon icon_hash, while the guild JSON calls it icon. The copies get
    // the extra key, so the response and event keep their usual shape.
    json b = before, a = after;
    b["icon_hash"] = b["icon"];
    a["icon_hash"] = a["icon"];
    json changes = diff(b, a,
                        {"name", "icon_hash", "description", "owner_id", "afk_channel_id", "system_channel_id",
                         "rules_channel_id", "public_updates_channel_id", "verification_level", "afk_timeout",
                         "default_message_notifications", "explicit_content_filter", "preferred_locale",
                         "premium_progress_bar_enabled", "features"});
    // Sending the current values again, such as the same name, leaves this list empty and so
    // produces neither event nor audit entry.
    if (!changes.empty()) {
        gateway_.to_guild(g, "GUILD_UPDATE", after);
        write_audit(ctx, g, audit::guild_update, g.id, changes);
    }
    return ok(after);
}

// Adds a bot to a guild, or updates the integration of one that is already there. The bot's id
// comes from the query string, while guild and permissions come from the body. A banned bot is
// refused before either path.
host::RestResponse Router::authorize_bot(Ctx& ctx) {
    const json& body = ctx.body();
    auto client = ctx.query_id("client_id");
    if (!client) invalid_form("client_id", "This field is required", "BASE_TYPE_REQUIRED");
    if (!body.contains("guild_id")) invalid_form("guild_id", "This field is required", "BASE_TYPE_REQUIRED");
    Guild& g = world_.guild(parse_id(body["guild_id"], "guild_id"));
    if (!g.members.count(ctx.account)) throw ApiError(403, 50001, "Missing Access");
    require(g, ctx.account, perm::manage_guild);
    User* bot = world_.find_user(*client);
    if (!bot || !bot->bot) unknown(10002, "Unknown Application");
    std::uint64_t perms = body.contains("permissions") ? parse_permissions(body["permissions"], "permissions") : 0;
    if (g.bans.count(*client)) throw ApiError(403, 40007, "The user is banned from this guild.");
    if (!g.members.count(*client)) {
        Snowflake rid = install_bot(g, *client, perms, ctx.account, std::nullopt);
        Snowflake integration = g.roles.at(rid).integration_id.value_or(0);
        // Installing leaves two entries with different targets: the integration for the first, the
        // bot's user id for the second.
        write_audit(ctx, g, audit::integration_create, integration,
                    json::array({change("type", json(json::value_t::discarded), "discord"),
                                 change("name", json(json::value_t::discarded), bot->username)}));
        write_audit(ctx, g, audit::bot_add, *client, json::array());
    } else {
        // Authorising a bot that is already in the guild updates its integration: the managed
        // role takes the newly granted permissions.
        for (auto& [iid, integ] : g.integrations) {
            if (integ.bot_id != *client) continue;
            std::uint64_t old_permissions = integ.scopes_permissions;
            integ.scopes_permissions = perms;
            // The role is touched only if the permissions differ, so repeating an authorisation
            // does not send a needless role update. The integration event and audit entry are
            // written either way.
            if (integ.role_id && g.roles.count(*integ.role_id) && old_permissions != perms) {
                Role& role = g.roles.at(*integ.role_id);
                role.permissions = perms;
                emit_role(g, role, "GUILD_ROLE_UPDATE");
            }
            gateway_.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
            write_audit(ctx, g, audit::integration_update, iid,
                        json::array({change("scopes", json::array({"bot", "applications.commands"}),
                                            json::array({"bot", "applications.commands"}))}));
            break;
        }
    }
    return ok({{"location", "https://discord.com/oauth2/authorized"}});
}

// ---------------------------------------------------------------- roles

host::RestResponse Router::list_roles(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    json out = json::array();
    for (const Role* r : world_.sorted_roles(g)) out.push_back(world_.role_json(*r));
    return ok(out);
}

namespace {
const std::vector<std::string> role_keys = {"name", "permissions", "color", "hoist", "mentionable", "icon",
                                            "unicode_emoji"};

// Renames icon to icon_hash, the key that role_audit_keys compares. The parameter must be a real
// role object; for creation and deletion the callers pass an empty object straight to diff as the
// other side.
json role_audit_view(const json& role) {
    json v = role;
    v["icon_hash"] = role.value("icon", json(nullptr));
    v.erase("icon");
    return v;
}

const std::vector<std::string> role_audit_keys = {"name", "permissions", "color", "hoist", "mentionable",
                                                  "icon_hash", "unicode_emoji"};
}  // namespace

// Creates a role directly above @everyone. Fields that are absent or null keep their defaults.
host::RestResponse Router::create_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_roles);
    const json& body = ctx.body();
    Role r;
    r.name = body.contains("name") && !body["name"].is_null() ? text_field(body, "name", 0, 100, false) : "new role";
    // The role whose id equals the guild's is @everyone, so a new role starts with the permissions
    // that everyone has.
    r.permissions = g.roles.at(g.id).permissions;
    if (body.contains("permissions") && !body["permissions"].is_null())
        r.permissions = parse_permissions(body["permissions"], "permissions");
    if (body.contains("color") && !body["color"].is_null()) r.color = static_cast<int>(int_field(body, "color", 0, 0xFFFFFF));
    if (body.contains("hoist") && !body["hoist"].is_null()) r.hoist = bool_field(body, "hoist");
    if (body.contains("mentionable") && !body["mentionable"].is_null()) r.mentionable = bool_field(body, "mentionable");
    if (body.contains("unicode_emoji") && body["unicode_emoji"].is_string()) r.unicode_emoji = body["unicode_emoji"].get<std::string>();
    std::optional<std::string> icon;
    bool animated = false;
    if (body.contains("icon") && body["icon"].is_string())
        icon = decode_data_uri(body["icon"].get<std::string>(), "icon", &animated);
    // Checked on the final value, whether it came from the request or from the @everyone default.
    require_grantable(g, ctx.account, r.permissions);
    // @everyone is stored in the same map and counts towards the limit, so 249 further roles are
    // the most a guild can hold by this route.
    if (g.roles.size() >= 250) throw ApiError(400, 30005, "Maximum number of guild roles reached (250)");
    r.id = world_.next_id();
    // The image is filed under the role's id, so it can be stored only once the id is drawn, and
    // after the checks that might still refuse the request.
    if (icon) r.icon = world_.store_asset("role-icons", r.id, *icon, false);
    Role& role = add_role(g, std::move(r), std::nullopt);
    json rj = world_.role_json(role);
    write_audit(ctx, g, audit::role_create, role.id, diff(json::object(), role_audit_view(rj), role_audit_keys));
    return ok(rj);
}

// Reorders roles from a list of id and position pairs. The whole list is checked before any role
// moves. The order is then rebuilt and renumbered from 1, and an event goes out for each role
// whose number changed. The answer is the full role list.
host::RestResponse Router::move_roles(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_roles);
    const json& body = ctx.array_body();
    std::vector<std::pair<Snowflake, int>> moves;
    // Positions must lie below this value. The owner gets the largest int, so the accepted range
    // of up to 100000 stays within reach.
    int actor_top = perm::is_owner(g, ctx.account) ? INT32_MAX : world_.top_position(g, ctx.account);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const json& item = body[i];
        if (!item.is_object() || !item.contains("id")) invalid_form(fmt::format("{}.id", i), "This field is required", "BASE_TYPE_REQUIRED");
        Snowflake id = parse_id(item["id"], fmt::format("{}.id", i));
        Role& r = world_.role(g, id);
        if (id == g.id) continue;
        if (!item.contains("position") || item["position"].is_null()) continue;
        int pos = static_cast<int>(int_field(item, "position", 0, 100000));
        // Both ends are checked: the role has to start below the actor's top role and may not be
        // moved to that height or beyond. A position of 0 is then raised to 1, because 0 belongs
        // to @everyone.
        if (r.position >= actor_top || pos >= actor_top) missing_permissions();
        moves.emplace_back(id, std::max(pos, 1));
    }
    // The steps below rely on sorted_roles giving the lowest role first, since index 0 becomes
    // position 1.
    std::vector<Snowflake> order;
    for (const Role* r : world_.sorted_roles(g))
        if (r->id != g.id) order.push_back(r->id);
    // Lower targets go in first, so that later insertions, which land at or above them, do not
    // push them off their place.
    std::sort(moves.begin(), moves.end(), [](auto& a, auto& b) { return a.second < b.second; });
    // The moving roles are all taken out before any is put back, so the target indexes count only
    // roles that are already settled. With A, B, C, D and D sent to 2, the list becomes A, B, C;
    // inserting at index 1 gives A, D, B, C. D goes from 4 to 2, B from 2 to 3 and C from 3 to 4.
    for (auto& [id, pos] : moves) std::erase(order, id);
    for (auto& [id, pos] : moves) {
        // Positions start at 1 and indexes at 0. A target beyond the end becomes the end, so 100
        // in a list of three appends.
        auto at = std::min<std::size_t>(static_cast<std::size_t>(pos - 1), order.size());
        order.insert(order.begin() + static_cast<long>(at), id);
    }
    std::vector<Snowflake> changed;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Role& r = g.roles.at(order[i]);
        if (r.position != static_cast<int>(i + 1)) {
            r.position = static_cast<int>(i + 1);
            changed.push_back(r.id);
        }
    }
    for (Snowflake id : changed) emit_role(g, g.roles.at(id), "GUILD_ROLE_UPDATE");
    json out = json::array();
    for (const Role* r : world_.sorted_roles(g)) out.push_back(world_.role_json(*r));
    return ok(out);
}

// Edits a role through a copy, so a check that fails halfway leaves the stored role unchanged. The
// copy replaces the original once the fields have been read, and an edit without effect sends no
// event and writes no audit entry.
host::RestResponse Router::edit_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_roles);
    Role& r = world_.role(g, parse_path_id(ctx.params[1], 10011, "Role"));
    require_role_below(g, ctx.account, r);
    const json& body = ctx.body();
    Role next = r;
    // A name sent for @everyone is ignored without an error.
    if (body.contains("name") && !body["name"].is_null() && r.id != g.id) next.name = text_field(body, "name", 1, 100, true);
    if (body.contains("permissions") && !body["permissions"].is_null()) {
        next.permissions = parse_permissions(body["permissions"], "permissions");
        // Only added bits need to be held by the actor. Going from 1100 to 1001 adds 0001, and
        // that bit is tested; the kept 1000 and the dropped 0100 are not.
        require_grantable(g, ctx.account, next.permissions & ~r.permissions);
    }
    // Null means back to no colour, unlike hoist and mentionable, where null leaves the value
    // alone.
    if (body.contains("color")) next.color = body["color"].is_null() ? 0 : static_cast<int>(int_field(body, "color", 0, 0xFFFFFF));
    if (body.contains("hoist") && !body["hoist"].is_null()) next.hoist = bool_field(body, "hoist");
    if (body.contains("mentionable") && !body["mentionable"].is_null()) next.mentionable = bool_field(body, "mentionable");
    if (body.contains("unicode_emoji"))
        next.unicode_emoji = body["unicode_emoji"].is_string() ? std::optional(body["unicode_emoji"].get<std::string>()) : std::nullopt;
    if (body.contains("icon")) {
        if (body["icon"].is_null())
            next.icon.reset();
        else
            next.icon = world_.store_asset("role-icons", r.id, decode_data_uri(body["icon"].get<std::string>(), "icon"), false);
    }
    // Taken before the assignment, since r is a reference to the stored role and shows the new
    // values afterwards.
    json before = world_.role_json(r);
    r = next;
    json after = world_.role_json(r);
    json changes = diff(role_audit_view(before), role_audit_view(after), role_audit_keys);
    if (!changes.empty()) {
        emit_role(g, r, "GUILD_ROLE_UPDATE");
        write_audit(ctx, g, audit::role_update, r.id, changes);
    }
    return ok(after);
}

// Deletes a role, takes it from its holders and closes the gap in the order. @everyone cannot be
// deleted, and neither can managed roles, which go when their bot leaves through remove_member.
host::RestResponse Router::delete_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_roles);
    Role& r = world_.role(g, parse_path_id(ctx.params[1], 10011, "Role"));
    if (r.id == g.id) throw ApiError(400, 50028, "Invalid Role");
    require_role_below(g, ctx.account, r);
    if (r.managed) throw ApiError(400, 50028, "Invalid Role");
    // The snapshot and the id are saved first because r refers to the map element that the erase
    // destroys; the audit entry needs both.
    json before = world_.role_json(r);
    Snowflake rid = r.id;
    g.roles.erase(rid);
    for (auto& [mid, m] : g.members) std::erase(m.roles, rid);
    gateway_.to_guild(g, "GUILD_ROLE_DELETE", {{"guild_id", id_str(g.id)}, {"role_id", id_str(rid)}});
    for (Snowflake id : world_.normalize_role_positions(g)) emit_role(g, g.roles.at(id), "GUILD_ROLE_UPDATE");
    write_audit(ctx, g, audit::role_delete, rid, diff(role_audit_view(before), json::object(), role_audit_keys));
    return no_content();
}

// ---------------------------------------------------------------- members

host::RestResponse Router::list_members(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    long long limit = ctx.limit(1, 1000);
    Snowflake after = ctx.query_id("after").value_or(0);
    json out = json::array();
    for (auto it = g.members.upper_bound(after); it != g.members.end() && static_cast<long long>(out.size()) < limit; ++it)
        out.push_back(world_.member_json(g, it->second));
    return ok(out);
}

host::RestResponse Router::get_member(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    // Tested before the membership, so an id that belongs to no user is reported as an unknown
    // user and not as a missing member.
    if (!world_.find_user(uid)) unknown(10013, "Unknown User");
    return ok(world_.member_json(g, world_.member(g, uid)));
}

// Lets a member change their own nickname, the one field read here. A request without it answers
// with the member unchanged.
host::RestResponse Router::edit_me(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    const json& body = ctx.body();
    Member& m = world_.member(g, ctx.account);
    if (!body.contains("nick")) return ok(world_.member_json(g, m));
    // Either permission is enough, hence the test for any common bit instead of the full match
    // that require makes.
    if (!(perm::base(world_, g, ctx.account) & (perm::change_nickname | perm::manage_nicknames))) missing_permissions();
    std::optional<std::string> nick;
    if (!body["nick"].is_null()) nick = text_field(body, "nick", 0, 32, false);
    // An empty nickname means none, so "" and null have the same effect.
    if (nick && nick->empty()) nick.reset();
    if (nick != m.nick) {
        json changes = json::array({change("nick", m.nick ? json(*m.nick) : json(nullptr), nick ? json(*nick) : json(nullptr))});
        m.nick = nick;
        emit_member_update(g, m);
        write_audit(ctx, g, audit::member_update, ctx.account, changes);
    }
    return ok(world_.member_json(g, m));
}

// Edits nickname, roles, timeout, mute and deafen, each behind its own permission. Results are
// gathered in a copy, and m is assigned only after the checks have passed, so a refused field
// discards the whole request. Role changes are collected apart from the other changes because they
// are logged as a separate action.
host::RestResponse Router::edit_member(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    if (!world_.find_user(uid)) unknown(10013, "Unknown User");
    Member& m = world_.member(g, uid);
    const json& body = ctx.body();
    std::uint64_t have = perm::base(world_, g, ctx.account);
    bool self = uid == ctx.account;
    Member next = m;
    json member_changes = json::array();
    json added = json::array(), removed = json::array();

    if (body.contains("nick")) {
        // Changing one's own nickname skips the rank check, which would refuse a member acting on
        // themselves.
        if (self) {
            if (!(have & (perm::change_nickname | perm::manage_nicknames))) missing_permissions();
        } else {
            if (!(have & perm::manage_nicknames)) missing_permissions();
            require_above(g, ctx.account, uid);
        }
        std::optional<std::string> nick;
        if (!body["nick"].is_null()) nick = text_field(body, "nick", 0, 32, false);
        if (nick && nick->empty()) nick.reset();
        if (nick != m.nick)
            member_changes.push_back(change("nick", m.nick ? json(*m.nick) : json(nullptr), nick ? json(*nick) : json(nullptr)));
        next.nick = nick;
    }
    if (body.contains("roles") && !body["roles"].is_null()) {
        if (!(have & perm::manage_roles)) missing_permissions();
        if (!body["roles"].is_array()) invalid_form("roles", "Expected a list.", "LIST_TYPE_CONVERT");
        std::vector<Snowflake> wanted;
        for (std::size_t i = 0; i < body["roles"].size(); ++i) {
            Snowflake rid = parse_id(body["roles"][i], fmt::format("roles.{}", i));
            // @everyone belongs to every member implicitly and is not kept in a member's role
            // list. Repeated ids are dropped just below.
            if (rid == g.id) continue;
            if (!g.roles.count(rid)) invalid_form(fmt::format("roles.{}", i), "Unknown role", "ROLE_INVALID");
            if (std::find(wanted.begin(), wanted.end(), rid) == wanted.end()) wanted.push_back(rid);
        }
        // The request gives the complete new set, so the two loops work out the difference. With
        // current roles 1 and 2 and wanted 2 and 3, role 3 is added and role 1 removed. Role 2 is
        // skipped in both, so a managed or high role that the member keeps does not cause a
        // refusal.
        for (Snowflake rid : wanted) {
            if (std::find(m.roles.begin(), m.roles.end(), rid) != m.roles.end()) continue;
            const Role& r = g.roles.at(rid);
            require_role_below(g, ctx.account, r);
            if (r.managed) missing_permissions();
            added.push_back({{"name", r.name}, {"id", id_str(rid)}});
        }
        for (Snowflake rid : m.roles) {
            if (std::find(wanted.begin(), wanted.end(), rid) != wanted.end()) continue;
            const Role& r = g.roles.at(rid);
            require_role_below(g, ctx.account, r);
            if (r.managed) missing_permissions();
            removed.push_back({{"name", r.name}, {"id", id_str(rid)}});
        }
        next.roles = wanted;
    }
    if (body.contains("communication_disabled_until")) {
        if (!(have & perm::moderate_members)) missing_permissions();
        // Besides ranking above the target, the request needs a target who is not an
        // administrator. The rank check also means that members cannot time themselves out.
        require_above(g, ctx.account, uid);
        if (perm::base(world_, g, uid) & perm::administrator) missing_permissions();
        const json& v = body["communication_disabled_until"];
        if (v.is_null()) {
            next.communication_disabled_until.reset();
        } else {
            auto t = v.is_string() ? parse_iso(v.get<std::string>()) : std::nullopt;
            if (!t) invalid_form("communication_disabled_until", "Could not parse the date.", "DATE_TIME_TYPE_PARSE");
            // The limit is 28 * 86400 = 2419200 seconds from now, with one more second of
            // tolerance so that a client asking for exactly 28 days is not refused over rounding
            // or delay.
            if (*t > world_.now() + 28 * 86400.0 + 1)
                invalid_form("communication_disabled_until", "Timeout can be at most 28 days.", "BASE_TYPE_BAD_TIME");
            next.communication_disabled_until = *t;
        }
        auto iso = [&](const std::optional<double>& t) { return t ? json(world_.iso_time(*t)) : json(nullptr); };
        if (next.communication_disabled_until != m.communication_disabled_until)
            member_changes.push_back(change("communication_disabled_until", iso(m.communication_disabled_until),
                                            iso(next.communication_disabled_until)));
    }
    if (body.contains("mute") && !body["mute"].is_null()) {
        if (!(have & perm::mute_members)) missing_permissions();
        next.mute = bool_field(body, "mute");
        if (next.mute != m.mute) member_changes.push_back(change("mute", m.mute, next.mute));
    }
    if (body.contains("deaf") && !body["deaf"].is_null()) {
        if (!(have & perm::deafen_members)) missing_permissions();
        next.deaf = bool_field(body, "deaf");
        if (next.deaf != m.deaf) member_changes.push_back(change("deaf", m.deaf, next.deaf));
    }
    m = next;
    bool roles_changed = !added.empty() || !removed.empty();
    // One event covers the whole edit, whereas the audit log may get two entries, one for the
    // fields and one for the roles.
    if (!member_changes.empty() || roles_changed) emit_member_update(g, m);
    if (!member_changes.empty()) write_audit(ctx, g, audit::member_update, uid, member_changes);
    if (roles_changed) {
        json changes = json::array();
        // Both directions put their role list in new_value; the key alone tells whether the roles
        // were added or removed.
        if (!added.empty()) changes.push_back({{"key", "$add"}, {"new_value", added}});
        if (!removed.empty()) changes.push_back({{"key", "$remove"}, {"new_value", removed}});
        write_audit(ctx, g, audit::member_role_update, uid, changes);
    }
    return ok(world_.member_json(g, m));
}

host::RestResponse Router::kick_member(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    require(g, ctx.account, perm::kick_members);
    // Called for its lookup alone, so that a target outside the guild is dealt with before ranks
    // are compared.
    world_.member(g, uid);
    require_above(g, ctx.account, uid);
    remove_member(g, uid);
    write_audit(ctx, g, audit::member_kick, uid, json::array());
    return no_content();
}

// Gives a member one role. Giving a role the member already holds answers 204 without an event or
// audit entry, so repeating the call changes nothing.
host::RestResponse Router::add_member_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_roles);
    Member& m = world_.member(g, parse_path_id(ctx.params[1], 10013, "User"));
    Role& r = world_.role(g, parse_path_id(ctx.params[2], 10011, "Role"));
    require_role_below(g, ctx.account, r);
    // require_role_below lets @everyone through, so it is excluded here, together with managed
    // roles.
    if (r.managed || r.id == g.id) missing_permissions();
    if (std::find(m.roles.begin(), m.roles.end(), r.id) != m.roles.end()) return no_content();
    m.roles.push_back(r.id);
    emit_member_update(g, m);
    write_audit(ctx, g, audit::member_role_update, m.user_id,
                json::array({{{"key", "$add"}, {"new_value", json::array({{{"name", r.name}, {"id", id_str(r.id)}}})}}}));
    return no_content();
}

// Mirror of add_member_role: the same checks apply, and removing a role the member does not hold
// ends quietly with 204.
host::RestResponse Router::remove_member_role(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_roles);
    Member& m = world_.member(g, parse_path_id(ctx.params[1], 10013, "User"));
    Role& r = world_.role(g, parse_path_id(ctx.params[2], 10011, "Role"));
    require_role_below(g, ctx.account, r);
    if (r.managed || r.id == g.id) missing_permissions();
    if (std::find(m.roles.begin(), m.roles.end(), r.id) == m.roles.end()) return no_content();
    std::erase(m.roles, r.id);
    emit_member_update(g, m);
    write_audit(ctx, g, audit::member_role_update, m.user_id,
                json::array({{{"key", "$remove"}, {"new_value", json::array({{{"name", r.name}, {"id", id_str(r.id)}}})}}}));
    return no_content();
}

// ---------------------------------------------------------------- bans

host::RestResponse Router::list_bans(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::ban_members);
    long long limit = ctx.limit(1000, 1000);
    auto before = ctx.query_id("before");
    auto after = ctx.query_id("after");
    std::vector<const Ban*> picked;
    if (before && !after) {
        // With before alone, the wanted page is the one nearest below the cursor, so the walk goes
        // backwards and is reversed afterwards. With bans 1 to 5, before=4 and limit=2, it picks 3
        // and 2 and answers 2, 3. lower_bound points at the first id not below the cursor, so
        // stepping back before reading excludes the cursor itself.
        for (auto it = g.bans.lower_bound(*before); it != g.bans.begin() && static_cast<long long>(picked.size()) < limit;) {
            --it;
            picked.push_back(&it->second);
        }
        std::reverse(picked.begin(), picked.end());
    } else {
        // Without a cursor the start is 0, the lowest id. If both cursors are given, the walk goes
        // up from after and stops short of before.
        for (auto it = g.bans.upper_bound(after.value_or(0)); it != g.bans.end(); ++it) {
            if (before && it->first >= *before) break;
            if (static_cast<long long>(picked.size()) >= limit) break;
            picked.push_back(&it->second);
        }
    }
    json out = json::array();
    for (const Ban* b : picked) out.push_back(world_.ban_json(*b));
    return ok(out);
}

host::RestResponse Router::get_ban(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::ban_members);
    auto it = g.bans.find(parse_path_id(ctx.params[1], 10026, "Ban"));
    if (it == g.bans.end()) unknown(10026, "Unknown Ban");
    return ok(world_.ban_json(it->second));
}

// Deletes a user's messages sent at or after since, in the channels listed by the guild, with one
// event per affected channel. The sending time is derived from the message id.
void Router::delete_messages_of(Guild& g, Snowflake user_id, double since) {
    for (Snowflake cid : g.channels) {
        Channel* c = world_.find_channel(cid);
        if (!c) continue;
        json ids = json::array();
        for (auto it = c->messages.begin(); it != c->messages.end();) {
            const json& msg = it->second;
            // Messages that carry a webhook_id are left alone, even if their author id equals the
            // user's.
            bool mine = msg.contains("author") && msg["author"].value("id", "") == id_str(user_id) && !msg.contains("webhook_id");
            if (mine && World::snowflake_time(it->first) >= since) {
                ids.push_back(id_str(it->first));
                it = c->messages.erase(it);
            } else {
                ++it;
            }
        }
        if (ids.empty()) continue;
        // A single message is announced with the plain delete event, and two or more with the bulk
        // event, whose ids field is a list.
        if (ids.size() == 1)
            gateway_.to_channel(*c, "MESSAGE_DELETE", {{"id", ids[0]}, {"channel_id", id_str(c->id)}, {"guild_id", id_str(g.id)}});
        else
            gateway_.to_channel(*c, "MESSAGE_DELETE_BULK", {{"ids", ids}, {"channel_id", id_str(c->id)}, {"guild_id", id_str(g.id)}});
    }
}

// Bans a user, who need not be a member. Ranks are compared only for members, but the owner is
// refused in any case.
host::RestResponse Router::create_ban(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10013, "User");
    require(g, ctx.account, perm::ban_members);
    world_.user(uid);
    if (perm::is_owner(g, uid)) missing_permissions();
    if (g.members.count(uid)) require_above(g, ctx.account, uid);
    const json& body = ctx.body();
    long long delete_seconds = 0;
    if (body.contains("delete_message_seconds") && !body["delete_message_seconds"].is_null())
        delete_seconds = int_field(body, "delete_message_seconds", 0, 604800);
    else if (body.contains("delete_message_days") && !body["delete_message_days"].is_null())
        delete_seconds = int_field(body, "delete_message_days", 0, 7) * 86400;
    // Placed after the body checks, so malformed input is refused even for a user already banned.
    // The existing ban keeps its first reason, and no messages are deleted.
    if (g.bans.count(uid)) return no_content();
    // The ban is stored and announced before the member is removed, so clients see GUILD_BAN_ADD
    // ahead of GUILD_MEMBER_REMOVE.
    g.bans[uid] = Ban{uid, ctx.reason()};
    gateway_.to_guild(g, "GUILD_BAN_ADD", {{"guild_id", id_str(g.id)}, {"user", world_.user_json(uid)}});
    if (g.members.count(uid)) remove_member(g, uid);
    // The window reaches back from now: 3600 deletes the messages of the last hour. Zero skips the
    // step.
    if (delete_seconds > 0) delete_messages_of(g, uid, world_.now() - static_cast<double>(delete_seconds));
    write_audit(ctx, g, audit::member_ban_add, uid, json::array());
    return no_content();
}

host::RestResponse Router::remove_ban(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    Snowflake uid = parse_path_id(ctx.params[1], 10026, "Ban");
    require(g, ctx.account, perm::ban_members);
    auto it = g.bans.find(uid);
    if (it == g.bans.end()) unknown(10026, "Unknown Ban");
    g.bans.erase(it);
    gateway_.to_guild(g, "GUILD_BAN_REMOVE", {{"guild_id", id_str(g.id)}, {"user", world_.user_json(uid)}});
    write_audit(ctx, g, audit::member_ban_remove, uid, json::array());
    return no_content();
}

// ---------------------------------------------------------------- audit log

host::RestResponse Router::get_audit_log(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::view_audit_log);
    long long limit = ctx.limit(50, 100);
    auto action = ctx.query_int("action_type");
    auto user = ctx.query_id("user_id");
    auto before = ctx.query_id("before");
    auto after = ctx.query_id("after");
    double now = world_.monotonic();
    // Filters that are absent let everything through. Both cursors are exclusive, and entries
    // whose delay has not yet run out are hidden whatever the filters say.
    auto wanted = [&](const AuditEntry& e) {
        if (e.visible_at > now) return false;
        if (action && *action != e.action_type) return false;
        if (user && e.user_id != user) return false;
        if (before && e.id >= *before) return false;
        if (after && e.id <= *after) return false;
        return true;
    };
    std::vector<const AuditEntry*> picked;
    // With after alone, the limit has to keep the oldest matches, so the log is read from the
    // front and sorted at the end. For entries 1 to 5, after=2 and limit=2 pick 3 and 4 and answer
    // 4, 3, whereas reading from the back would have given 5, 4. Both branches rely on entries
    // being appended in order of time.
    if (after && !before) {
        // The entries just after `after`, still answered newest first.
        for (const auto& e : g.audit_log)
            if (wanted(e) && static_cast<long long>(picked.size()) < limit) picked.push_back(&e);
        std::sort(picked.begin(), picked.end(), [](auto* a, auto* b) { return a->id > b->id; });
    } else {
        for (auto it = g.audit_log.rbegin(); it != g.audit_log.rend() && static_cast<long long>(picked.size()) < limit; ++it)
            if (wanted(*it)) picked.push_back(&*it);
    }
    json entries = json::array();
    // Sets, so that a user or object named by several entries is listed once.
    std::set<Snowflake> user_ids, webhook_ids, thread_ids;
    // Actions whose target is a user id. For other actions the target is some other kind of object
    // and must not be looked up as a user.
    static const std::set<int> user_targets = {audit::member_kick, audit::member_ban_add, audit::member_ban_remove,
                                               audit::member_update, audit::member_role_update, audit::bot_add,
                                               audit::message_delete};
    for (const AuditEntry* e : picked) {
        entries.push_back(world_.audit_entry_json(*e));
        if (e->user_id) user_ids.insert(*e->user_id);
        if (e->target_id) {
            Snowflake t = std::stoull(*e->target_id);
            if (user_targets.count(e->action_type)) user_ids.insert(t);
            // The range test relies on the create, update and delete actions having neighbouring
            // values; the thread test below does the same.
            if (e->action_type >= audit::webhook_create && e->action_type <= audit::webhook_delete) webhook_ids.insert(t);
            if (e->action_type >= audit::thread_create && e->action_type <= audit::thread_delete) thread_ids.insert(t);
        }
    }
    json users = json::array();
    for (Snowflake u : user_ids) users.push_back(world_.user_json(u));
    json webhooks = json::array();
    for (Snowflake w : webhook_ids)
        if (auto it = world_.webhooks.find(w); it != world_.webhooks.end()) {
            webhooks.push_back(world_.webhook_json(it->second, false));
            if (it->second.creator_id) {
                // The users array is already built at this point, so the creator is searched for
                // in it to avoid a duplicate.
                bool listed = std::any_of(users.begin(), users.end(),
                                          [&](const json& u) { return u["id"] == id_str(*it->second.creator_id); });
                if (!listed) users.push_back(world_.user_json(*it->second.creator_id));
            }
        }
    json integrations = json::array();
    for (const auto& [id, i] : g.integrations) integrations.push_back(world_.integration_json(i));
    json threads = json::array();
    for (Snowflake t : thread_ids)
        if (auto* c = world_.find_channel(t)) threads.push_back(world_.channel_json(*c));
    json out;
    // The answer keeps these keys with empty lists, so that clients expecting them find an array.
    out["application_commands"] = json::array();
    out["audit_log_entries"] = entries;
    out["auto_moderation_rules"] = json::array();
    out["guild_scheduled_events"] = json::array();
    out["integrations"] = integrations;
    out["threads"] = threads;
    out["users"] = users;
    out["webhooks"] = webhooks;
    return ok(out);
}

// ---------------------------------------------------------------- integrations

host::RestResponse Router::list_integrations(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_guild);
    json out = json::array();
    for (const auto& [id, i] : g.integrations) out.push_back(world_.integration_json(i));
    return ok(out);
}

// Deletes an integration. If its bot is still a member, the bot is removed as well; otherwise just
// the record goes.
host::RestResponse Router::delete_integration(Ctx& ctx) {
    Guild& g = guild_for(ctx, ctx.params[0]);
    require(g, ctx.account, perm::manage_guild);
    Snowflake iid = parse_path_id(ctx.params[1], 10005, "Integration");
    auto it = g.integrations.find(iid);
    if (it == g.integrations.end()) unknown(10005, "Unknown Integration");
    // Copied because remove_member erases the map element, after which the iterator is no longer
    // valid. The audit changes are prepared here for the same reason.
    Integration integ = it->second;
    json changes = json::array({change("type", integ.type, json(json::value_t::discarded)),
                                change("name", integ.name, json(json::value_t::discarded))});
    if (integ.bot_id && g.members.count(*integ.bot_id)) {
        remove_member(g, *integ.bot_id);  // also drops the integration and its role
    } else {
        // remove_member sends the integration update itself, so it is sent here only on the path
        // that does not go through it.
        g.integrations.erase(iid);
        gateway_.to_guild(g, "GUILD_INTEGRATIONS_UPDATE", {{"guild_id", id_str(g.id)}});
    }
    write_audit(ctx, g, audit::integration_delete, iid, changes);
    return no_content();
}

}  // namespace emulator
