// Gateway events: one handler per dispatch name brings the cache up to date and tells the
// listeners what happened. Events without a handler (MESSAGE_UPDATE, MESSAGE_DELETE, presence
// and the rest) need no cache work: messages are not cached, and no listener takes their edits.
#include "host/bot.hpp"

#include "host/commands.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/models/payload.hpp"
#include "host/spawn.hpp"
#include "host/state.hpp"
#include "host/ui.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

namespace host {

using Kind = State::Kind;

namespace {
template <class T>
std::shared_ptr<T> as(const ObjectPtr& p) {
    return std::dynamic_pointer_cast<T>(p);
}
}  // namespace

// The handlers reach into the bot's cache and ready state, hence a friend of Bot. Each reads
// its payload once, from simdjson's parse of the text; a payload it cannot read (an integer out
// of range, a time no clock holds) is malformed and changes nothing.
struct GatewayHandlers {
    using Obj = detail::JsonObject;
    using Handler = void (*)(Bot&, Obj);
    static Handler find(std::string_view name);

    template <class... A>
    static void emit(Bot& bot, Event event, const A&... args) {
        bot.events_.emit(event, args...);
    }

    // The guild a guild-scoped event names, when cached.
    // The guild a payload names.
    static GuildPtr guild_named(Bot& bot, Obj d) {
        auto gid = detail::opt_snowflake(d, "guild_id");
        return gid ? bot.state_->get_guild(*gid) : nullptr;
    }

    // The guild an event is about, whose events it shows were delivered up to now.
    static GuildPtr guild_of(Bot& bot, Obj d) {
        GuildPtr guild = guild_named(bot, d);
        if (guild) guild->events_until = bot.loop_.clock().time();
        return guild;
    }

    static Obj required_object(Obj d, std::string_view key) {
        auto o = detail::object_field(d, key);
        if (!o) detail::malformed(key, "missing");
        return *o;
    }

    // Ready once every guild of READY has come, with its members when they were asked for, and
    // with several shards once each has sent its READY (or the wait for them is over).
    static void ready_when_complete(Bot& bot) {
        if (bot.ready_ || !bot.pending_guilds_.empty() || !bot.chunking_guilds_.empty()) return;
        const int shards = bot.gateway_.shards();
        if (shards > 1 && !bot.shards_waited_ && static_cast<int>(bot.ready_shards_.size()) < shards) return;
        bot.set_ready();
    }

    // The READY's [shard_id, shard_count]; [0, 1] when the session is not sharded.
    static std::pair<int, int> shard_of_ready(Obj d) {
        std::vector<int> pair;
        if (auto list = detail::array_field(d, "shard"))
            for (detail::JsonValue v : *list) pair.push_back(detail::opt_integer<int>(v, "shard", false).value_or(-1));
        if (pair.size() != 2 || pair[1] < 1 || pair[0] < 0 || pair[0] >= pair[1]) return {0, 1};
        return {pair[0], pair[1]};
    }

    // Ends the first shards' wait for the others once `limit` has passed.
    static Async<void> bound_shard_wait(Bot* bot, std::weak_ptr<Wakeup> weak, Duration limit) {
        bool woken = true;
        if (auto wake = weak.lock()) {
            auto wait = wake->wait_for(limit);
            wake.reset();  // the bot's own: a bot destroyed meanwhile ends the wait
            woken = co_await std::move(wait);
        }
        if (woken || weak.expired()) co_return;
        bot->shards_waited_ = true;
        bot->log_->warn("Ready with {} of {} shards: the others have not sent READY within {:.0f} s",
                        bot->ready_shards_.size(), bot->gateway_.shards(), limit.count());
        ready_when_complete(*bot);
    }

    static void ready(Bot& bot, Obj d) {
        auto& state = *bot.state_;
        auto user = std::make_shared<User>(&state, required_object(d, "user"));
        std::set<Snowflake> pending;
        if (auto list = detail::array_field(d, "guilds"))
            for (detail::JsonValue g : *list) pending.insert(detail::id_of(Obj(g)));
        // A READY after the bot was ready opens a new session (a resume sends RESUMED instead):
        // whatever its guilds did since the old one's last event was never delivered.
        if (bot.ready_) bot.resyncing_guilds_.insert(pending.begin(), pending.end());
        const auto [shard, count] = shard_of_ready(d);
        state.self_user = std::move(user);
        // A shard's READY names its guilds anew; the other shards' still count.
        auto on_this_shard = [shard = shard, count = count](Snowflake g) {
            return static_cast<int>((g >> 22) % static_cast<std::uint64_t>(count)) == shard;
        };
        std::erase_if(bot.pending_guilds_, on_this_shard);
        std::erase_if(bot.chunking_guilds_, [&](const auto& awaited) { return on_this_shard(awaited.first); });
        bot.pending_guilds_.insert(pending.begin(), pending.end());
        bot.ready_shards_.insert(shard);
        if (!bot.ready_ && bot.ready_shards_.size() == 1 && bot.gateway_.shards() > 1) {
            bot.shard_wait_ = std::make_shared<Wakeup>(bot.loop_.clock());
            spawn(bot.loop_.executor(), bound_shard_wait(&bot, bot.shard_wait_, bot.options_.shards_ready_wait),
                  "shard wait", bot.log_);
        }
        ready_when_complete(bot);
    }

    static void guild_create(Bot& bot, Obj d) {
        auto& state = *bot.state_;
        Snowflake gid = detail::id_of(d);
        auto guild = state.get_guild(gid);
        bool fresh = !guild;
        if (fresh) {
            guild = std::make_shared<Guild>(&state, d);
            state.guilds.emplace(gid, guild);
        }
        guild->fill(d);
        bool was_pending = bot.pending_guilds_.erase(gid) > 0;
        if (bot.options_.intents & intents::guild_members) {
            MemberRequest every_member;
            every_member.guild_id = gid;
            every_member.nonce = std::to_string(++bot.member_requests_);
            if (!bot.ready_) bot.chunking_guilds_[gid] = *every_member.nonce;
            bot.gateway_.request_guild_members(every_member);
        }
        if (!bot.ready_) {
            ready_when_complete(bot);
        } else if (fresh && !was_pending) {
            emit(bot, Event::guild_join, guild);
        }
        // Back from a session that identified anew. Discord sends a guild's events only after its
        // GUILD_CREATE, so listeners hear of it before anything the new session brings (its
        // member list may still be coming in chunks).
        if (bot.resyncing_guilds_.erase(gid)) emit(bot, Event::guild_resync, guild);
    }

    static void members_chunk(Bot& bot, Obj d) {
        // An answer to the bot's own request, which may come ahead of a new session's first event:
        // no sign of how far the guild's events were delivered.
        auto guild = guild_named(bot, d);
        if (!guild) return;
        if (auto list = detail::array_field(d, "members"))
            for (detail::JsonValue m : *list) guild->store_member(Obj(m));
        auto number = [&](std::string_view key, int def) {
            auto v = detail::value_at(d, key);
            return v ? detail::opt_integer<int>(*v, key, false).value_or(def) : def;
        };
        auto awaited = bot.chunking_guilds_.find(guild->id);
        if (awaited == bot.chunking_guilds_.end()) return;
        auto nonce = detail::value_at(d, "nonce");
        if (!nonce || detail::opt_view(*nonce) != awaited->second) return;
        // Wide enough that no int the payload holds overflows the sum.
        if (std::int64_t{number("chunk_index", 0)} + 1 >= number("chunk_count", 1)) {
            bot.chunking_guilds_.erase(awaited);
            ready_when_complete(bot);
        }
    }

    static void guild_update(Bot& bot, Obj d) {
        auto& state = *bot.state_;
        auto guild = state.get_guild(detail::id_of(d));
        if (!guild) return;
        auto remembered = as<Guild>(state.take_before(Kind::guild, 0, guild->id));
        GuildPtr before = remembered ? remembered : guild->clone();
        GuildPtr restore = remembered ? guild->clone() : before;
        try {
            guild->update(d);
        } catch (...) {
            *guild = *restore;
            throw;
        }
        if (auto roles = detail::array_field(d, "roles"))
            for (detail::JsonValue r : *roles) guild->store_role(Obj(r));
        emit(bot, Event::guild_update, before, guild);
    }

    static void guild_delete(Bot& bot, Obj d) {
        auto& state = *bot.state_;
        Snowflake gid = detail::id_of(d);
        auto guild = state.get_guild(gid);
        if (!guild) return;
        if (auto v = detail::value_at(d, "unavailable"); v && detail::bool_or(*v)) {
            guild->unavailable = true;
            return;
        }
        state.guilds.erase(gid);
        bot.chunking_guilds_.erase(gid);
        bot.resyncing_guilds_.erase(gid);
        emit(bot, Event::guild_remove, guild);
    }

    static void channel_create(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        if (auto ch = guild->store_channel(d)) emit(bot, Event::guild_channel_create, ch);
    }

    // An update of a cached channel or thread: the snapshot before it, and the object undone
    // when the payload turns out malformed.
    template <class Ptr>
    static Ptr store_update(Bot& bot, const GuildPtr& guild, Obj d, const Ptr& existing, Ptr& before) {
        Ptr remembered = as<typename Ptr::element_type>(bot.state_->take_before(Kind::channel, guild->id, detail::id_of(d)));
        Ptr copy = existing ? as<typename Ptr::element_type>(existing->clone()) : nullptr;
        before = remembered ? remembered : copy;
        try {
            return as<typename Ptr::element_type>(guild->store_channel(d));
        } catch (...) {
            if (existing && copy) existing->assign(*copy);
            throw;
        }
    }

    static void channel_update(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        auto existing = guild->get_channel(detail::id_of(d));
        ChannelPtr before;
        auto after = store_update(bot, guild, d, existing, before);
        if (before && after) emit(bot, Event::guild_channel_update, before, after);
    }

    static void channel_delete(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake cid = detail::id_of(d);
        ChannelPtr ch = guild->take_channel(cid);
        if (!ch) ch = as<GuildChannel>(bot.state_->take_gone(Kind::channel, guild->id, cid));
        if (!ch) ch = make_channel(bot.state_.get(), guild, d);
        if (ch) emit(bot, Event::guild_channel_delete, ch);
    }

    static void thread_create(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        bool known = guild->get_thread(detail::id_of(d)) != nullptr;
        auto t = as<Thread>(guild->store_channel(d));
        if (t && !known) emit(bot, Event::thread_create, t);
    }

    static void thread_update(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        auto existing = guild->get_thread(detail::id_of(d));
        ThreadPtr before;
        auto after = store_update(bot, guild, d, existing, before);
        if (before && after) emit(bot, Event::thread_update, before, after);
    }

    static void thread_delete(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake tid = detail::id_of(d);
        ThreadPtr t = guild->get_thread(tid);
        if (!t) t = as<Thread>(bot.state_->take_gone(Kind::channel, guild->id, tid));
        guild->remove_channel(tid);
        if (t) emit(bot, Event::thread_delete, t);
    }

    static void thread_list_sync(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        if (auto list = detail::array_field(d, "threads"))
            for (detail::JsonValue t : *list) guild->store_channel(Obj(t));
    }

    static void role_create(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        auto role = guild->store_role(required_object(d, "role"));
        emit(bot, Event::guild_role_create, role);
    }

    static void role_update(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Obj r = required_object(d, "role");
        Snowflake rid = detail::id_of(r);
        auto existing = guild->get_role(rid);
        auto remembered = as<Role>(bot.state_->take_before(Kind::role, guild->id, rid));
        RolePtr copy = existing ? std::make_shared<Role>(*existing) : nullptr;
        RolePtr before = remembered ? remembered : copy;
        RolePtr after;
        try {
            after = guild->store_role(r);
        } catch (...) {
            if (existing && copy) *existing = *copy;
            throw;
        }
        if (before) emit(bot, Event::guild_role_update, before, after);
    }

    static void role_delete(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake rid = detail::id_of(d, "role_id");
        RolePtr role = guild->get_role(rid);
        if (role)
            guild->remove_role(rid);
        else
            role = as<Role>(bot.state_->take_gone(Kind::role, guild->id, rid));
        if (role) emit(bot, Event::guild_role_delete, role);
    }

    static void member_add(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        auto member = guild->store_member(d);
        if (guild->member_count) ++*guild->member_count;
        emit(bot, Event::member_join, member);
    }

    static void member_remove(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Snowflake uid = detail::id_of(required_object(d, "user"));
        MemberPtr member = guild->get_member(uid);
        if (member)
            guild->remove_member(uid);
        else
            member = as<Member>(bot.state_->take_gone(Kind::member, guild->id, uid));
        if (guild->member_count && *guild->member_count > 0) --*guild->member_count;
        if (member) emit(bot, Event::member_remove, member);
    }

    static void member_update(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Obj user = required_object(d, "user");
        Snowflake uid = detail::id_of(user);
        auto existing = guild->get_member(uid);
        auto before = as<Member>(bot.state_->take_before(Kind::member, guild->id, uid));
        if (!existing) {
            guild->store_member(d);
            return;
        }
        // The member reads the whole payload before changing, its account's user included.
        if (before)
            existing->update(d);
        else
            before = existing->update_keeping_before(d);
        emit(bot, Event::member_update, before, existing);
    }

    // A ban or an unban: the member when cached, else the user the event carries.
    static void ban_event(Bot& bot, Obj d, Event event) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        Obj u = required_object(d, "user");
        auto member = guild->get_member(detail::id_of(u));
        UserPtr user = member ? member->user() : bot.state_->store_user(u);
        emit(bot, event, guild, user);
    }
    static void ban_add(Bot& bot, Obj d) { ban_event(bot, d, Event::member_ban); }
    static void ban_remove(Bot& bot, Obj d) { ban_event(bot, d, Event::member_unban); }

    // An entry as it is written (Discord sends it to bots that may view the audit log).
    static void audit_log_entry_create(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        std::shared_ptr<AuditLogEntry> entry = parse_audit_log_entry(bot.state_.get(), guild, d);
        emit(bot, Event::audit_log_entry_create, entry);
    }

    static void webhooks_update(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        if (auto ch = guild->get_channel_or_thread(detail::id_of(d, "channel_id")))
            emit(bot, Event::webhooks_update, ch);
    }

    static void integrations_update(Bot& bot, Obj d) {
        if (auto guild = guild_of(bot, d)) emit(bot, Event::guild_integrations_update, guild);
    }

    static void invite_create(Bot& bot, Obj d) {
        InvitePtr invite = std::make_shared<Invite>(bot.state_.get(), detail::to_json(d));
        emit(bot, Event::invite_create, invite);
    }
    static void invite_delete(Bot& bot, Obj d) {
        InvitePtr invite = std::make_shared<Invite>(bot.state_.get(), detail::to_json(d));
        emit(bot, Event::invite_delete, invite);
    }

    static detail::JsonArray required_array(Obj d, std::string_view key) {
        auto a = detail::array_field(d, key);
        if (!a) detail::malformed(key, "missing");
        return *a;
    }

    static void emojis_update(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        std::vector<EmojiPtr> before = guild->emojis();
        guild->set_emojis(required_array(d, "emojis"));
        emit(bot, Event::guild_emojis_update, guild, before, guild->emojis());
    }

    static void stickers_update(Bot& bot, Obj d) {
        auto guild = guild_of(bot, d);
        if (!guild) return;
        std::vector<StickerPtr> before = guild->stickers();
        guild->set_stickers(required_array(d, "stickers"));
        emit(bot, Event::guild_stickers_update, guild, before, guild->stickers());
    }

    static void message_create(Bot& bot, Obj d) {
        auto message = bot.state_->read_message(d);
        if (auto guild = message->guild()) {
            ChannelPtr channel = guild->get_channel(message->channel_id);
            if (auto* text = dynamic_cast<TextChannel*>(channel.get())) text->last_message_id = message->id;
        }
        emit(bot, Event::message, message);
        bot.commands_->process(message);
    }

    // Interactions keep raw JSON (component and modal data): they read the parse as JSON values.
    static void interaction_create(Bot& bot, Obj d) {
        auto interaction = std::make_shared<Interaction>(bot.state_.get(), detail::to_json(d));
        bot.state_->views->dispatch(interaction);
        for (const auto& h : bot.interaction_handlers_) h(interaction);
        emit(bot, Event::interaction, interaction);
    }

    static void user_update(Bot& bot, Obj d) {
        if (bot.state_->self_user) bot.state_->self_user->update_user(d);
    }
};

namespace {

struct HandlerEntry {
    std::string_view name;
    GatewayHandlers::Handler handler;
};

// In name order, as handled_events() lists them.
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

// The names again, ordered by length first: the search for a delivery's name compares lengths
// and reads the text of only the names as long as it.
constexpr bool shorter(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr auto kByLength = [] {
    std::array<HandlerEntry, kHandlers.size()> out = kHandlers;
    std::sort(out.begin(), out.end(), [](const HandlerEntry& a, const HandlerEntry& b) { return shorter(a.name, b.name); });
    return out;
}();

}  // namespace

GatewayHandlers::Handler GatewayHandlers::find(std::string_view name) {
    auto it = std::lower_bound(kByLength.begin(), kByLength.end(), name,
                               [](const HandlerEntry& e, std::string_view key) { return shorter(e.name, key); });
    return it != kByLength.end() && it->name == name ? it->handler : nullptr;
}

std::vector<std::string_view> Bot::handled_events() {
    std::vector<std::string_view> names;
    for (const auto& entry : kHandlers) names.push_back(entry.name);
    return names;
}

void Bot::receive(const GatewayEvent& event) {
    auto handler = GatewayHandlers::find(event.name);
    if (!handler) return;
    try {
        auto data = detail::as_object(state_->parser().parse(event.data));
        if (!data) throw MalformedPayload("malformed payload: not an object");
        handler(*this, *data);
    } catch (const std::exception& e) {
        log_->error("Failed to handle gateway event {}: {}", event.name, e.what());
    }
    state_->parser().trim();
}

void Bot::receive_parsed(const ParsedEvent& event) {
    auto handler = GatewayHandlers::find(event.name);
    if (!handler) return;
    // The listeners start as soon as the cache is up to date, not on a later turn of the loop:
    // this came off a socket, and a turn would first poll the socket again.
    struct StartListeners {
        EventBus& events;
        ~StartListeners() { events.start_held(); }
    } start_listeners{events_};
    events_.hold_starts();
    try {
        auto data = detail::as_object(event.data);
        if (!data) throw MalformedPayload("malformed payload: not an object");
        handler(*this, *data);
    } catch (const std::exception& e) {
        log_->error("Failed to handle gateway event {}: {}", event.name, e.what());
    }
}

void Bot::set_ready() {
    ready_ = true;
    if (auto wait = std::exchange(shard_wait_, nullptr)) wait->notify_all();
    for (const auto& hook : ready_hooks_) spawn(loop_.executor(), hook(), "ready hook", log_);
    events_.emit(Event::ready);
}

}  // namespace host
