// Webhooks: their fields, posting through one, and the calls that create, list and delete them.
#include "host/models/misc.hpp"

#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/models/payload.hpp"
#include "host/rest_client.hpp"
#include "host/state.hpp"

#include <fmt/format.h>

namespace host {

using namespace detail;

// Only id is read with at(), so a payload without it throws. One that comes without a token still
// makes a Webhook, but send() refuses to post with it.
Webhook::Webhook(State* state, const json& d) : state_(state) {
    id = to_snowflake(d.at("id"));
    type = int_as<int>(d, "type", 1);
    name = opt_str(d, "name");
    channel_id = opt_snowflake(d, "channel_id");
    guild_id = opt_snowflake(d, "guild_id");
    if (const json* u = field(d, "user")) user = state->store_user(*u);
    avatar_hash = opt_str(d, "avatar");
    application_id = opt_snowflake(d, "application_id");
    token_ = opt_str(d, "token");
}

// Looked up in the state on each call, as no channel is kept here; without a channel_id the result
// is nullptr.
ChannelPtr Webhook::channel() const { return channel_id ? state_->find_channel(*channel_id) : nullptr; }

Async<MessagePtr> Webhook::send(WebhookSend m) {
    // Keeps the webhook alive while the request is awaited. lock() gives null where
    // shared_from_this() would throw, so a webhook that no shared_ptr owns can still post, but
    // then its caller must keep it alive.
    auto keep = weak_from_this().lock();
    if (!token_) throw std::runtime_error(fmt::format("webhook {} has no token to post with", id));
    json body = json::object();
    if (m.content) body["content"] = outgoing_content(*m.content);
    if (m.username) body["username"] = *m.username;
    if (m.avatar_url) body["avatar_url"] = *m.avatar_url;
    if (!m.embeds.empty()) {
        // These point into m.embeds, which stays put because m is the coroutine's own copy.
        std::vector<const Embed*> all;
        for (const auto& e : m.embeds) all.push_back(&e);
        body["embeds"] = outgoing_embeds(all);
    }
    if (m.allowed_mentions) body["allowed_mentions"] = *m.allowed_mentions;
    RestRequest req;
    req.method = "POST";
    req.path = fmt::format("/webhooks/{}/{}", id, *token_);
    // Without wait=true Discord answers with no message, and the result below is nullptr.
    if (m.wait) req.query["wait"] = "true";
    req.body = body.dump();
    // The REST client does not repeat a POST after a broken connection or a 5xx, so a message that
    // did arrive is not posted twice; a 429 may still be retried.
    auto answer = detail::read_answer(*state_, co_await state_->rest.request(std::move(req)));
    auto posted = answer.object();
    if (!m.wait || !posted) co_return nullptr;
    co_return state_->read_message(*posted);
}

// The path holds no token, so token_ may be unset here, unlike in send().
Async<void> Webhook::delete_(std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    co_await state_->rest.del(fmt::format("/webhooks/{}", id), reason);
}

Async<WebhookPtr> GuildChannel::create_webhook(std::string wh_name, std::optional<std::string> avatar,
                                               std::optional<std::string> reason) {
    auto keep = weak_from_this().lock();
    json body = {{"name", wh_name}};
    if (avatar) body["avatar"] = image_data_uri(*avatar);
    json answer = detail::json_answer(*state_, co_await state_->rest.post(fmt::format("/channels/{}/webhooks", id), body, reason));
    co_return std::make_shared<Webhook>(state_, answer);
}

Async<std::vector<WebhookPtr>> GuildChannel::webhooks() {
    auto keep = weak_from_this().lock();
    json list = detail::json_answer(*state_, co_await state_->rest.get(fmt::format("/channels/{}/webhooks", id)));
    std::vector<WebhookPtr> out;
    // Each call makes new Webhook objects, so two calls give separate ones for the same id.
    for (const auto& w : list) out.push_back(std::make_shared<Webhook>(state_, w));
    co_return out;
}

Async<std::vector<WebhookPtr>> Guild::webhooks() {
    // state_ is read again after the await, so the guild has to outlive it.
    auto keep = weak_from_this().lock();
    json list = detail::json_answer(*state_, co_await state_->rest.get(fmt::format("/guilds/{}/webhooks", id)));
    std::vector<WebhookPtr> out;
    for (const auto& w : list) out.push_back(std::make_shared<Webhook>(state_, w));
    co_return out;
}

}  // namespace host
