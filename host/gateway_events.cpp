// Gateway events: one handler per dispatch name brings the cache up to date and tells the
// listeners what happened. Events without a handler (MESSAGE_UPDATE, MESSAGE_DELETE, presence
// and the rest) need no cache work: messages are not cached.
#include "host/bot.hpp"

#include "host/commands.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/models/json_util.hpp"
#include "host/spawn.hpp"
#include "host/state.hpp"
#include "host/ui.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace host {

using namespace detail;
using Kind = State::Kind;

namespace {
template <class T>
std::shared_ptr<T> as(const ObjectPtr& p) {
    return std::dynamic_pointer_cast<T>(p);
}
}  // namespace

// The handlers reach into the bot's cache and ready state, hence a friend of Bot.
struct GatewayHandlers {
    using Handler = void (*)(Bot&, const json&);
    static Handler find(std::string_view name);

    // The guild a guild-scoped event names, when cached.
    static GuildPtr guild_of(Bot& bot, const json& d) {
        auto gid = opt_snowflake(d, "guild_id");
        return gid ? bot.state_->get_guild(*gid) : nullptr;
    }

    // Ready once every guild of READY has come, with its members when they were asked for.
    static void ready_when_complete(Bot& bot) {
        if (!bot.ready_ && bot.pending_guilds_.empty() && bot.chunking_guilds_.empty()) bot.set_ready();
    }

    static void ready(Bot& bot, const json& d) {
        auto& state = *bot.state_;
        state.self_user = std::make_shared<User>(&state, d.at("user"));
        bot.pending_guilds_.clear();
        bot.chunking_guilds_.clear();
        if (const json* list = field(d, "guilds"))
            for (const auto& g : *list) bot.pending_guilds_.insert(to_snowflake(g.at("id")));
        ready_when_complete(bot);
    }

    static void guild_create(Bot& bot, const json& d) {
        auto& state = *bot.state_;
        Snowflake gid = to_snowflake(d.at("id"));
        auto guild = state.get_guild(gid);
        bool fresh = !guild;
        if (fresh) {
            guild = std::make_shared<Guild>(&state, d);
            state.guilds.emplace(gid, guild);
        }
        guild->fill(d);
        bool was_pending = bot.pending_guilds_.erase(gid) > 0;
        if (bot.options_.intents & intents::guild_members) {
            if (!bot.ready_) bot.chunking_guilds_.insert(gid);
            bot.gateway_.request_guild_members(gid);
        }
        if (!bot.ready_) {
            ready_when_complete(bot);
        } else if (fresh && !was_pending) {
            bot.dispatch("guild_join", {guild});
        }
    }

    static void members_chunk(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        if (const json* list = field(d, "members"))
            for (const auto& m : *list) guild->store_member(m);
        if (opt_int(d, "chunk_index").value_or(0) + 1 >= opt_int(d, "chunk_count").value_or(1)) {
            bot.chunking_guilds_.erase(guild->id);
            ready_when_complete(bot);
        }
    }

    static void guild_update(Bot& bot, const json& d) {
        auto& state = *bot.state_;
        auto guild = state.get_guild(to_snowflake(d.at("id")));
        if (!guild) return;
        auto before = as<Guild>(state.take_before(Kind::guild, 0, guild->id));
        if (!before) before = guild->clone();
        guild->update(d);
        if (const json* roles = field(d, "roles"))
            for (const auto& r : *roles) guild->store_role(r);
        bot.dispatch("guild_update", {before, guild});
    }

    static void guild_delete(Bot& bot, const json& d) {
        auto& state = *bot.state_;
        Snowflake gid = to_snowflake(d.at("id"));
        auto guild = state.get_guild(gid);
        if (!guild) return;
        if (bool_of(d, "unavailable")) {
            guild->unavailable = true;
            return;
        }
        state.guilds.erase(gid);
        bot.chunking_guilds_.erase(gid);
        bot.dispatch("guild_remove", {guild});
    }

    static void channel_create(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        if (auto ch = guild->store_channel(d)) bot.dispatch("guild_channel_create", {ch});
    }

    static void channel_update(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake cid = to_snowflake(d.at("id"));
        auto existing = guild->get_channel(cid);
        auto before = as<GuildChannel>(bot.state_->take_before(Kind::channel, guild->id, cid));
        if (!before && existing) before = existing->clone();
        auto after = guild->store_channel(d);
        if (before && after) bot.dispatch("guild_channel_update", {before, after});
    }

    static void channel_delete(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake cid = to_snowflake(d.at("id"));
        ChannelPtr ch = guild->get_channel(cid);
        if (ch)
            guild->remove_channel(cid);
        else
            ch = as<GuildChannel>(bot.state_->take_gone(Kind::channel, guild->id, cid));
        if (!ch) ch = make_channel(bot.state_.get(), guild, d);
        if (ch) bot.dispatch("guild_channel_delete", {ch});
    }

    static void thread_create(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        bool known = guild->get_thread(to_snowflake(d.at("id"))) != nullptr;
        auto t = as<Thread>(guild->store_channel(d));
        if (t && !known) bot.dispatch("thread_create", {t});
    }

    static void thread_update(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake tid = to_snowflake(d.at("id"));
        auto existing = guild->get_thread(tid);
        auto before = as<Thread>(bot.state_->take_before(Kind::channel, guild->id, tid));
        if (!before && existing) before = as<Thread>(existing->clone());
        auto after = as<Thread>(guild->store_channel(d));
        if (before && after) bot.dispatch("thread_update", {before, after});
    }

    static void thread_delete(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake tid = to_snowflake(d.at("id"));
        ThreadPtr t = guild->get_thread(tid);
        if (!t) t = as<Thread>(bot.state_->take_gone(Kind::channel, guild->id, tid));
        guild->remove_channel(tid);
        if (t) bot.dispatch("thread_delete", {t});
    }

    static void thread_list_sync(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        if (const json* list = field(d, "threads"))
            for (const auto& t : *list) guild->store_channel(t);
    }

    static void role_create(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        auto role = guild->store_role(d.at("role"));
        bot.dispatch("guild_role_create", {role});
    }

    static void role_update(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        const json& r = d.at("role");
        Snowflake rid = to_snowflake(r.at("id"));
        auto existing = guild->get_role(rid);
        auto before = as<Role>(bot.state_->take_before(Kind::role, guild->id, rid));
        if (!before && existing) before = std::make_shared<Role>(*existing);
        auto after = guild->store_role(r);
        if (before) bot.dispatch("guild_role_update", {before, after});
    }

    static void role_delete(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake rid = to_snowflake(d.at("role_id"));
        RolePtr role = guild->get_role(rid);
        if (role)
            guild->remove_role(rid);
        else
            role = as<Role>(bot.state_->take_gone(Kind::role, guild->id, rid));
        if (role) bot.dispatch("guild_role_delete", {role});
    }

    static void member_add(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        auto member = guild->store_member(d);
        if (guild->member_count) ++*guild->member_count;
        bot.dispatch("member_join", {member});
    }

    static void member_remove(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake uid = to_snowflake(d.at("user").at("id"));
        MemberPtr member = guild->get_member(uid);
        if (member)
            guild->remove_member(uid);
        else
            member = as<Member>(bot.state_->take_gone(Kind::member, guild->id, uid));
        if (guild->member_count && *guild->member_count > 0) --*guild->member_count;
        if (member) bot.dispatch("member_remove", {member});
    }

    static void member_update(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake uid = to_snowflake(d.at("user").at("id"));
        auto existing = guild->get_member(uid);
        auto before = as<Member>(bot.state_->take_before(Kind::member, guild->id, uid));
        if (!before && existing) before = std::make_shared<Member>(*existing);
        auto after = guild->store_member(d);
        if (existing && before) bot.dispatch("member_update", {before, after});
    }

    // A ban or an unban: the member when cached, else the user the event carries.
    static void ban_event(Bot& bot, const json& d, const char* listener_event) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        const json& u = d.at("user");
        UserPtr user = guild->get_member(to_snowflake(u.at("id")));
        if (!user) user = bot.state_->store_user(u);
        bot.dispatch(listener_event, {guild, user});
    }
    static void ban_add(Bot& bot, const json& d) { ban_event(bot, d, "member_ban"); }
    static void ban_remove(Bot& bot, const json& d) { ban_event(bot, d, "member_unban"); }

    // An entry as it is written (Discord sends it to bots that may view the audit log).
    static void audit_log_entry_create(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        bot.dispatch("audit_log_entry_create", {parse_audit_log_entry(bot.state_.get(), guild, d)});
    }

    static void webhooks_update(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        if (auto ch = guild->get_channel_or_thread(to_snowflake(d.at("channel_id"))))
            bot.dispatch("webhooks_update", {ch});
    }

    static void integrations_update(Bot& bot, const json& d) {
        if (auto guild = guild_of(bot, d)) bot.dispatch("guild_integrations_update", {guild});
    }

    static void invite_create(Bot& bot, const json& d) {
        bot.dispatch("invite_create", {std::make_shared<Invite>(bot.state_.get(), d)});
    }
    static void invite_delete(Bot& bot, const json& d) {
        bot.dispatch("invite_delete", {std::make_shared<Invite>(bot.state_.get(), d)});
    }

    static void emojis_update(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        std::vector<EmojiPtr> before = guild->emojis();
        guild->set_emojis(d.at("emojis"));
        bot.dispatch("guild_emojis_update", {guild, before, guild->emojis()});
    }

    static void stickers_update(Bot& bot, const json& d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        std::vector<StickerPtr> before = guild->stickers();
        guild->set_stickers(d.at("stickers"));
        bot.dispatch("guild_stickers_update", {guild, before, guild->stickers()});
    }

    static void message_create(Bot& bot, const json& d) {
        auto message = bot.state_->make_message(d);
        if (auto guild = message->guild())
            if (auto ch = std::dynamic_pointer_cast<TextChannel>(guild->get_channel(message->channel_id)))
                ch->last_message_id = message->id;
        bot.dispatch("message", {message});
        bot.commands_->process(message);
    }

    static void interaction_create(Bot& bot, const json& d) {
        auto interaction = std::make_shared<Interaction>(bot.state_.get(), d);
        bot.state_->views->dispatch(interaction);
        for (const auto& h : bot.interaction_handlers_) h(interaction);
        bot.dispatch("interaction", {interaction});
    }

    static void user_update(Bot& bot, const json& d) {
        if (bot.state_->self_user) bot.state_->self_user->update_user(d);
    }
};

namespace {

struct HandlerEntry {
    std::string_view name;
    GatewayHandlers::Handler handler;
};

// Sorted by name, for the binary search below.
constexpr std::array kHandlers{
    HandlerEntry{"CHANNEL_CREATE", &GatewayHandlers::channel_create},
    HandlerEntry{"CHANNEL_DELETE", &GatewayHandlers::channel_delete},
    HandlerEntry{"CHANNEL_UPDATE", &GatewayHandlers::channel_update},
    HandlerEntry{"GUILD_AUDIT_LOG_ENTRY_CREATE", &GatewayHandlers::audit_log_entry_create},
    HandlerEntry{"GUILD_BAN_ADD", &GatewayHandlers::ban_add},
    HandlerEntry{"GUILD_BAN_REMOVE", &GatewayHandlers::ban_remove},
    HandlerEntry{"GUILD_CREATE", &GatewayHandlers::guild_create},
    HandlerEntry{"GUILD_DELETE", &GatewayHandlers::guild_delete},
    HandlerEntry{"GUILD_EMOJIS_UPDATE", &GatewayHandlers::emojis_update},
    HandlerEntry{"GUILD_INTEGRATIONS_UPDATE", &GatewayHandlers::integrations_update},
    HandlerEntry{"GUILD_MEMBERS_CHUNK", &GatewayHandlers::members_chunk},
    HandlerEntry{"GUILD_MEMBER_ADD", &GatewayHandlers::member_add},
    HandlerEntry{"GUILD_MEMBER_REMOVE", &GatewayHandlers::member_remove},
    HandlerEntry{"GUILD_MEMBER_UPDATE", &GatewayHandlers::member_update},
    HandlerEntry{"GUILD_ROLE_CREATE", &GatewayHandlers::role_create},
    HandlerEntry{"GUILD_ROLE_DELETE", &GatewayHandlers::role_delete},
    HandlerEntry{"GUILD_ROLE_UPDATE", &GatewayHandlers::role_update},
    HandlerEntry{"GUILD_STICKERS_UPDATE", &GatewayHandlers::stickers_update},
    HandlerEntry{"GUILD_UPDATE", &GatewayHandlers::guild_update},
    HandlerEntry{"INTERACTION_CREATE", &GatewayHandlers::interaction_create},
    HandlerEntry{"INVITE_CREATE", &GatewayHandlers::invite_create},
    HandlerEntry{"INVITE_DELETE", &GatewayHandlers::invite_delete},
    HandlerEntry{"MESSAGE_CREATE", &GatewayHandlers::message_create},
    HandlerEntry{"READY", &GatewayHandlers::ready},
    HandlerEntry{"THREAD_CREATE", &GatewayHandlers::thread_create},
    HandlerEntry{"THREAD_DELETE", &GatewayHandlers::thread_delete},
    HandlerEntry{"THREAD_LIST_SYNC", &GatewayHandlers::thread_list_sync},
    HandlerEntry{"THREAD_UPDATE", &GatewayHandlers::thread_update},
    HandlerEntry{"USER_UPDATE", &GatewayHandlers::user_update},
    HandlerEntry{"WEBHOOKS_UPDATE", &GatewayHandlers::webhooks_update},
};

constexpr bool by_name(const HandlerEntry& a, const HandlerEntry& b) { return a.name < b.name; }
static_assert(std::is_sorted(kHandlers.begin(), kHandlers.end(), by_name));

}  // namespace

GatewayHandlers::Handler GatewayHandlers::find(std::string_view name) {
    auto it = std::lower_bound(kHandlers.begin(), kHandlers.end(), HandlerEntry{name, nullptr}, by_name);
    return it != kHandlers.end() && it->name == name ? it->handler : nullptr;
}

void Bot::receive(const GatewayEvent& event) {
    auto handler = GatewayHandlers::find(event.name);
    if (!handler) return;
    try {
        handler(*this, json::parse(event.data));
    } catch (const std::exception& e) {
        log_->error("Failed to handle gateway event {}: {}", event.name, e.what());
    }
}

void Bot::set_ready() {
    ready_ = true;
    for (const auto& hook : ready_hooks_) spawn(loop_.executor(), hook(), "ready hook", log_);
    dispatch("ready", {});
}

}  // namespace host
