// Messages: their fields, the bodies that send and edit them, and every call that sends, reads,
// edits or deletes messages (in a guild channel or a direct message).
#include "host/models/message.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"
#include "host/ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

namespace host {

using namespace detail;

// A key is written only when its field is set, so a message with nothing set gives `{}`. The
// single `embed` goes ahead of the `embeds` list, and both are gathered as pointers into this
// object, which stays unchanged while the body is built.
json MessageSend::to_json() const {
    json body = json::object();
    if (content) body["content"] = outgoing_content(*content);
    std::vector<const Embed*> all;
    if (embed) all.push_back(&*embed);
    for (const auto& e : embeds) all.push_back(&e);
    if (!all.empty()) body["embeds"] = outgoing_embeds(all);
    if (tts) body["tts"] = true;
    if (nonce) {
        body["nonce"] = *nonce;
        // The flag travels only with a nonce; set without one, it is left out of the body.
        if (enforce_nonce) body["enforce_nonce"] = true;
    }
    if (reply_to) body["message_reference"] = {{"message_id", id_text(*reply_to)}};
    if (allowed_mentions) body["allowed_mentions"] = *allowed_mentions;
    // Explicit `components` win when both are set; the view is asked for its own only without
    // them.
    if (components)
        body["components"] = *components;
    else if (view)
        body["components"] = view->to_components();
    return body;
}

json MessageEdit::to_json() const {
    json body = json::object();
    // Three cases: unset leaves the key out, so the text stays as it is; set but empty sends null,
    // which clears the text; otherwise the new text is sent.
    if (content) body["content"] = *content ? json(outgoing_content(**content)) : json(nullptr);
    // Unlike a send, a list that is set but empty still writes the key, so an edit can tell "no
    // embeds" from "leave the embeds alone".
    if (embeds) {
        std::vector<const Embed*> all;
        for (const auto& em : *embeds) all.push_back(&em);
        body["embeds"] = outgoing_embeds(all);
    }
    // Without explicit `components`, a view set to nullptr sends an empty array, which removes the
    // components, while an unset view leaves the key out.
    if (components)
        body["components"] = *components;
    else if (view)
        body["components"] = *view ? (*view)->to_components() : json::array();
    return body;
}

GuildPtr Message::guild() const { return guild_id ? state_->get_guild(*guild_id) : nullptr; }

ChannelPtr Message::channel() const {
    if (auto g = guild()) return g->get_channel_or_thread(channel_id);
    return nullptr;
}

std::vector<ChannelPtr> Message::channel_mentions() const {
    std::vector<ChannelPtr> out;
    auto g = guild();
    if (!g) return out;
    static const std::regex pattern("<#([0-9]{1,20})>");
    std::set<Snowflake> seen;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), pattern); it != std::sregex_iterator(); ++it) {
        Snowflake cid = 0;
        // The pattern lets through 20 digits, but the largest 64-bit number is
        // 18446744073709551615. A mention such as <#99999999999999999999> makes stoull throw and
        // is skipped, without losing the other mentions.
        try {
            cid = std::stoull((*it)[1].str());
        } catch (const std::exception&) {
            continue;
        }
        // The id is marked as seen before the lookup, so a repeated one is looked up once. "<#5>
        // <#6> <#5>" gives channels 5 and 6, as far as the guild knows them.
        if (!seen.insert(cid).second) continue;
        if (auto ch = g->get_channel_or_thread(cid)) out.push_back(ch);
    }
    return out;
}

std::string Message::jump_url() const {
    // Without a guild id the guild's place in the link is taken by "@me", the form Discord uses
    // for direct messages.
    return fmt::format("https://discord.com/channels/{}/{}/{}", guild_id ? std::to_string(*guild_id) : "@me",
                       channel_id, id);
}

namespace {
// Messages of an interaction token (ephemeral ones included) are edited and deleted through that token.
std::string message_path(const Message& m) {
    if (const auto& t = m.interaction_token)
        return fmt::format("/webhooks/{}/{}/messages/{}", t->application_id, t->token, t->message_ref);
    return fmt::format("/channels/{}/messages/{}", m.channel_id, m.id);
}
}  // namespace

// `keep` holds a shared reference across the await, so the message lives on even if its last other
// owner drops it meanwhile. It is null when no shared_ptr owns the message, and then the caller
// must keep it alive.
Async<void> Message::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    std::string path = message_path(*this);
    // The token's route takes no audit-log reason.
    if (interaction_token) reason.reset();
    co_await state_->rest.del(std::move(path), std::move(reason));
}

// The body and the path are built before the request is awaited. The message's own fields change
// only from Discord's answer, so a request that throws leaves them as they were.
Async<void> Message::edit(MessageEdit e) {
    auto keep = weak_from_this().lock();
    json body = e.to_json();
    std::string path = message_path(*this);
    auto answer = detail::read_answer(*state_, co_await state_->rest.patch(path, body));
    if (auto o = answer.object()) update(*o);
    // This comes after the answer, so a view is not attached for an edit that failed. The test is
    // on the outer optional: a view set to nullptr is passed on to `attach` too.
    if (e.view) state_->views->attach(*e.view, id);
}

Async<MessagePtr> GuildChannel::send(MessageSend message) {
    auto keep = weak_from_this().lock();
    // Checked ahead of building the body, so a channel of the wrong kind costs no request.
    if (!is_messageable())
        throw NotMessageable(fmt::format("channel {} ({}) cannot hold messages", name, static_cast<int>(type)));
    json body = message.to_json();
    json answer = detail::json_answer(*state_, co_await state_->rest.post(fmt::format("/channels/{}/messages", id), body));
    auto sent = state_->make_message(answer);
    // The view is registered under the new message's id, which is known only once Discord has
    // answered.
    if (message.view) state_->views->attach(message.view, sent->id);
    co_return sent;
}

// Takes two requests: the first opens the direct-message channel with this user, the second posts
// to the id in its answer. If the first throws, or its answer has no id, nothing is posted.
Async<MessagePtr> User::send(MessageSend message) {
    auto keep = weak_from_this().lock();
    json open = {{"recipient_id", id_text(id)}};
    json dm = detail::json_answer(*state_, co_await state_->rest.post("/users/@me/channels", open));
    Snowflake channel_id = to_snowflake(dm.at("id"));
    json body = message.to_json();
    json answer = detail::json_answer(*state_, co_await state_->rest.post(fmt::format("/channels/{}/messages", channel_id), body));
    auto sent = state_->make_message(answer);
    if (message.view) state_->views->attach(message.view, sent->id);
    co_return sent;
}

namespace {

// The channel's messages as `q` asks, page by page.
Async<std::vector<MessagePtr>> channel_history(State& state, Snowflake id, HistoryQuery q) {
    std::vector<MessagePtr> out;
    // Unless the caller chooses, the order follows the direction of the walk: oldest first when
    // only `after` is given, newest first otherwise.
    bool oldest_first = q.oldest_first.value_or(q.after.has_value() && !q.before.has_value());
    std::optional<Snowflake> before = q.before;
    std::optional<Snowflake> after = q.after;
    std::optional<int> remaining = q.limit;
    // Paging with `after` walks upwards from the bound; otherwise downwards from the newest.
    bool upwards = after.has_value() && !before.has_value();
    while (!remaining || *remaining > 0) {
        // A page holds at most 100 messages, so a limit of 250 asks for 100, 100 and 50. Without a
        // limit the loop runs until a page comes back short or empty.
        int page = remaining ? std::min(*remaining, 100) : 100;
        std::map<std::string, std::string> query{{"limit", std::to_string(page)}};
        if (before) query["before"] = id_text(*before);
        if (after) query["after"] = id_text(*after);
        auto answer =
            detail::read_answer(state, co_await state.rest.get(fmt::format("/channels/{}/messages", id), query));
        auto list = answer.array();
        if (!list || list->size() == 0) break;
        std::vector<MessagePtr> batch;
        for (detail::JsonValue m : *list) {
            auto o = detail::as_object(m);
            if (!o) throw MalformedPayload("malformed payload: a message of the history is not an object");
            batch.push_back(state.read_message(*o));
        }
        // Discord lists each page newest first.
        std::sort(batch.begin(), batch.end(), [](const MessagePtr& a, const MessagePtr& b) { return a->id > b->id; });
        // The batch is sorted by falling id here, so front is the newest and back the oldest. The
        // bound moves to the far end of the page in the walking direction; this must happen before
        // the batch is reversed below.
        if (upwards)
            after = batch.front()->id;
        else
            before = batch.back()->id;
        // Going upwards, each page is turned to oldest first before it is appended, so that `out`
        // rises across page borders as well as within a page.
        if (upwards) std::reverse(batch.begin(), batch.end());
        for (auto& m : batch) {
            // With both bounds the walk goes downwards by `before`, and this test enforces the
            // lower bound. The original `q.after` is compared, and a message with exactly that id
            // is left out.
            if (q.before && q.after && m->id <= *q.after) continue;
            out.push_back(m);
        }
        if (remaining) *remaining -= static_cast<int>(list->size());
        // A page shorter than asked for means the channel has no more in this direction, which
        // saves a last request for an empty page.
        if (static_cast<int>(list->size()) < page) break;
    }
    if (remaining && *remaining < 0) out.resize(static_cast<std::size_t>(*q.limit));
    bool currently_oldest_first = upwards;
    // `out` is in walking order by now, so it is reversed only when the wanted order differs.
    if (oldest_first != currently_oldest_first) std::reverse(out.begin(), out.end());
    co_return out;
}

}  // namespace

Async<std::vector<MessagePtr>> GuildChannel::history(HistoryQuery q) {
    auto keep = weak_from_this().lock();
    co_return co_await channel_history(*state_, id, std::move(q));
}

// `user` is only a reference and is read before the first await; afterwards the function relies on
// `state` and its own copy of the query. Keep later uses of `user` out of the part after the
// await.
Async<std::vector<MessagePtr>> direct_history(const User& user, HistoryQuery q) {
    State& state = *user.state();
    json open = {{"recipient_id", id_text(user.id)}};
    json dm = detail::json_answer(state, co_await state.rest.post("/users/@me/channels", open));
    co_return co_await channel_history(state, to_snowflake(dm.at("id")), std::move(q));
}

Async<MessagePtr> GuildChannel::fetch_message(Snowflake message_id) {
    auto keep = weak_from_this().lock();
    auto answer = detail::read_answer(*state_, co_await state_->rest.get(fmt::format("/channels/{}/messages/{}", id, message_id)));
    auto o = answer.object();
    // An answer that is not an object throws, so the caller gets either a message or an exception
    // from here.
    if (!o) throw MalformedPayload("Discord answered a message read without the message");
    co_return state_->read_message(*o);
}

Async<void> GuildChannel::delete_messages(std::vector<Snowflake> ids, std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    // An empty list is done without any request.
    if (ids.empty()) co_return;
    // Discord's bulk route wants at least two ids, so a single one goes through the ordinary
    // delete route. The reason is passed along either way.
    if (ids.size() == 1) {
        co_await state_->rest.del(fmt::format("/channels/{}/messages/{}", id, ids.front()), reason);
        co_return;
    }
    json list = json::array();
    for (Snowflake m : ids) list.push_back(id_text(m));
    json body = {{"messages", std::move(list)}};
    co_await state_->rest.post(fmt::format("/channels/{}/messages/bulk-delete", id), body, reason);
}

}  // namespace host
