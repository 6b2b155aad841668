// Reading message payloads (MESSAGE_CREATE, the partial ones of MESSAGE_UPDATE and of an edit's
// answer) from simdjson's parse into the Message model, in one pass: every field, the accounts
// the message names and its embeds are read and checked before the message or any cached
// account changes.
#include "host/models/message.hpp"

#include "host/models.hpp"
#include "host/models/payload.hpp"
#include "host/state.hpp"

#include <algorithm>

namespace host {

namespace {

namespace dj = detail;

// An account a message names (its author or a mention), read whole before anything changes.
struct NamedAccount {
    // What the payload says about the user, kept apart from the account until apply_named_account
    // compares and applies it.
    User::Read user;
    MemberPtr cached;  // the guild's cached member
    UserPtr account;   // else the account's user: the cached one, or a new one kept once applied
    MemberPtr member;  // beside `account`, the member the payload describes (not cached)
};

// Accounts met earlier in the same message that are not cached yet, so that an account named
// twice becomes one user.
using NewAccounts = std::vector<UserPtr>;

// Looks for the account in a fixed order: the guild's cached member, then an account already met
// in this message, then the state. It leaves existing accounts untouched; the result waits for
// apply_named_account, so a later malformed field can still abandon the whole update.
NamedAccount read_named_account(State& state, const GuildPtr& guild, dj::JsonObject user,
                                std::optional<dj::JsonObject> member, NewAccounts& seen) {
    NamedAccount out;
    out.user = User::read(user);
    // An account without an id cannot be looked up or cached, so the payload is refused before the
    // id is used below.
    if (!out.user.id) dj::malformed("id", "missing");
    const Snowflake id = *out.user.id;
    if (guild) out.cached = guild->get_member(id);
    // A cached member is used as it stands: member data sent along in the payload is not read in
    // this case.
    if (out.cached) return out;
    // For an author 7 who also mentions himself, the second reading finds the user created by the
    // first. Without this, both could get separate User objects, since a new one reaches the cache
    // only when applied.
    auto same = std::find_if(seen.begin(), seen.end(), [id](const UserPtr& u) { return u->id == id; });
    if (same != seen.end()) {
        out.account = *same;
    } else {
        out.account = state.account(id);
        seen.push_back(out.account);
    }
    // Reading the member checks its payload; the member changes nothing of the account yet.
    if (guild && member) out.member = std::make_shared<Member>(guild, out.account, *member);
    return out;
}

// Second half of read_named_account, to be called only once the whole payload has read well. It
// returns the most specific account at hand: the cached member, else the member built from the
// payload, else the plain user.
AccountPtr apply_named_account(State& state, const NamedAccount& named) {
    if (named.cached) {
        User& user = *named.cached->user();
        // Fields are written only when the payload differs from what the user already holds. The
        // user belongs to the cached member, so a change shows wherever that member is shared.
        if (user.changed_by(named.user)) user.apply(named.user);
        return named.cached;
    }
    if (named.account->changed_by(named.user)) named.account->apply(named.user);
    // Runs even when nothing changed, because a user newly made while reading is not in the cache
    // until this call.
    state.keep_user(named.account);
    if (named.member) return named.member;
    return named.account;
}

// For places where a wrong shape must refuse the payload. Callers that merely skip such a value
// use `as_object` directly.
dj::JsonObject object_or_malformed(dj::JsonValue value, std::string_view key) {
    auto o = dj::as_object(value);
    if (!o) dj::malformed(key, "not an object");
    return *o;
}

// Walks the keys once and ignores those it does not know. Fields whose key is absent keep their
// defaults, and an id or size that reads as no value becomes 0.
Attachment read_attachment(dj::JsonObject a) {
    Attachment out;
    for (auto [key, value] : a) {
        if (dj::key_is(key, "id")) {
            out.id = dj::opt_snowflake(value, key).value_or(0);
        } else if (dj::key_is(key, "filename")) {
            dj::assign_text(out.filename, value);
        } else if (dj::key_is(key, "url")) {
            dj::assign_text(out.url, value);
        } else if (dj::key_is(key, "proxy_url")) {
            dj::assign_text(out.proxy_url, value);
        } else if (dj::key_is(key, "size")) {
            out.size = dj::opt_integer<std::size_t>(value, key).value_or(0);
        } else if (dj::key_is(key, "content_type")) {
            out.content_type = dj::opt_text(value);
        }
    }
    return out;
}

// Each id stays unset when its key is absent, so a reference may come out with only some of its
// three ids.
MessageReference read_reference(dj::JsonObject r) {
    MessageReference out;
    for (auto [key, value] : r) {
        if (dj::key_is(key, "message_id"))
            out.message_id = dj::opt_snowflake(value, key);
        else if (dj::key_is(key, "channel_id"))
            out.channel_id = dj::opt_snowflake(value, key);
        else if (dj::key_is(key, "guild_id"))
            out.guild_id = dj::opt_snowflake(value, key);
    }
    return out;
}

// The text of an object's field, when it is text.
std::optional<std::string> text_at(dj::JsonObject o, std::string_view key) {
    auto v = dj::value_at(o, key);
    return v ? dj::opt_text(*v) : std::nullopt;
}

}  // namespace

// Reads an embed from Discord's form in one pass over its keys. Strictness varies by part: a
// footer, author, thumbnail or image that is not an object is skipped, while an entry of `fields`
// that is not an object refuses the payload.
Embed Embed::read(const simdjson::dom::object& d) {
    Embed e;
    for (auto [key, value] : d) {
        if (dj::key_is(key, "title")) {
            e.title = dj::opt_text(value);
        } else if (dj::key_is(key, "description")) {
            e.description = dj::opt_text(value);
        } else if (dj::key_is(key, "url")) {
            e.url = dj::opt_text(value);
        } else if (dj::key_is(key, "color")) {
            if (auto c = dj::opt_integer<std::uint32_t>(value, key, false)) e.color = Color(*c);
        } else if (dj::key_is(key, "timestamp")) {
            e.timestamp = dj::time_value(value, key, dj::BadTime::malformed);
        } else if (dj::key_is(key, "footer")) {
            // A footer object without text is still kept, with an empty string as its text; the
            // author's name below is treated the same way.
            if (auto f = dj::as_object(value))
                e.footer = EmbedFooter{text_at(*f, "text").value_or(std::string()), text_at(*f, "icon_url")};
        } else if (dj::key_is(key, "author")) {
            if (auto a = dj::as_object(value))
                e.author = EmbedAuthor{text_at(*a, "name").value_or(std::string()), text_at(*a, "url"),
                                       text_at(*a, "icon_url")};
        } else if (dj::key_is(key, "thumbnail")) {
            if (auto t = dj::as_object(value)) e.thumbnail_url = text_at(*t, "url");
        } else if (dj::key_is(key, "image")) {
            if (auto i = dj::as_object(value)) e.image_url = text_at(*i, "url");
        } else if (dj::key_is(key, "fields")) {
            if (auto list = dj::as_array(value))
                for (dj::JsonValue item : *list) {
                    dj::JsonObject f = object_or_malformed(item, "fields");
                    EmbedField field;
                    for (auto [k, v] : f) {
                        if (dj::key_is(k, "name"))
                            dj::assign_text(field.name, v);
                        else if (dj::key_is(k, "value"))
                            dj::assign_text(field.value, v);
                        else if (dj::key_is(k, "inline"))
                            field.inline_ = dj::bool_or(v);
                    }
                    e.fields.push_back(std::move(field));
                }
        }
    }
    return e;
}

// `state_` must be set before `update` runs, since that looks up channels, guilds and accounts
// through it. Fields the payload lacks keep the defaults from the class.
Message::Message(State* state, const PayloadObject& data) : state_(state) { update(data); }

// The value is written out as text and parsed again, so both overloads share one set of checks.
// `parsed` stays in scope until the other overload returns, because the object handed over is a
// view into the parse.
void Message::update(const json& data) {
    // A message held as a JSON value goes through the payload reader like any other.
    auto parsed = state_->parser().parse_owned(data.dump());
    auto o = parsed.object();
    if (!o) throw MalformedPayload("malformed payload: a message is not an object");
    update(*o);
}

// Works in three steps: collect the values present, resolve and read everything nested in them,
// then assign. Whatever may refuse the payload belongs in the first two steps; a check placed
// among the assignments could leave the message half updated.
void Message::update(const PayloadObject& d) {
    // The fields present, read and checked; nothing changes before all of them have read well.
    std::optional<Snowflake> id_v, channel_v;
    // The outer optional tells whether the key was present, the inner one whether it held a value.
    // For `webhook_id`, null therefore clears the stored id, while an absent key keeps it.
    std::optional<std::optional<Snowflake>> guild_v, webhook_v;
    std::optional<int> type_v, flags_v;
    std::optional<dj::JsonObject> author_v, member_v, reference_v;
    // Only a view of the parsed text; the copy is made when it is applied, so it must not be kept
    // beyond this call.
    std::optional<std::string_view> content_v;
    std::optional<std::optional<TimePoint>> edited_v;
    std::optional<bool> tts_v, pinned_v, everyone_v;
    std::optional<dj::JsonArray> mentions_v, roles_v, attachments_v, embeds_v;
    std::optional<dj::JsonValue> components_v;
    for (auto [key, value] : d) {
        // Branching on the key's length first leaves few string comparisons per key. A new field
        // must go under the case matching its exact length, or it will never be seen:
        // "mention_everyone" and "edited_timestamp" both have 16 characters and share one.
        switch (key.size()) {
            case 2:
                // A null id counts as absent, so it cannot wipe the id the message already has.
                if (dj::key_is(key, "id") && !dj::is_null(value)) id_v = dj::snowflake_of(value, key);
                break;
            case 3:
                if (dj::key_is(key, "tts")) tts_v = dj::bool_or(value);
                break;
            case 4:
                if (dj::key_is(key, "type")) type_v = dj::opt_integer<int>(value, key).value_or(0);
                break;
            case 5:
                if (dj::key_is(key, "flags")) flags_v = dj::opt_integer<int>(value, key).value_or(0);
                break;
            case 6:
                if (dj::key_is(key, "author")) {
                    if (!dj::is_null(value)) author_v = object_or_malformed(value, key);
                } else if (dj::key_is(key, "member")) {
                    // Member data that is not an object is treated as absent instead of refusing
                    // the payload; the same goes for lists such as `embeds` when they are not
                    // arrays.
                    member_v = dj::as_object(value);
                } else if (dj::key_is(key, "pinned")) {
                    pinned_v = dj::bool_or(value);
                } else if (dj::key_is(key, "embeds")) {
                    embeds_v = dj::as_array(value);
                }
                break;
            case 7:
                // When the key is there but gives no text, the content counts as present and
                // empty, so applying it clears the old text.
                if (dj::key_is(key, "content")) content_v = dj::opt_view(value).value_or(std::string_view());
                break;
            case 8:
                if (dj::key_is(key, "guild_id")) guild_v = dj::opt_snowflake(value, key);
                else if (dj::key_is(key, "mentions")) mentions_v = dj::as_array(value);
                break;
            case 10:
                if (dj::key_is(key, "channel_id")) {
                    if (!dj::is_null(value)) channel_v = dj::snowflake_of(value, key);
                } else if (dj::key_is(key, "webhook_id")) {
                    webhook_v = dj::opt_snowflake(value, key);
                } else if (dj::key_is(key, "components")) {
                    // Kept as the raw value, because null has a meaning of its own here and is
                    // told apart from a list further down.
                    components_v = value;
                }
                break;
            case 11:
                if (dj::key_is(key, "attachments")) attachments_v = dj::as_array(value);
                break;
            case 13:
                if (dj::key_is(key, "mention_roles")) roles_v = dj::as_array(value);
                break;
            case 16:
                if (dj::key_is(key, "mention_everyone")) everyone_v = dj::bool_or(value);
                else if (dj::key_is(key, "edited_timestamp"))
                    edited_v = dj::time_value(value, key, dj::BadTime::malformed);
                break;
            case 17:
                if (dj::key_is(key, "message_reference")) reference_v = dj::as_object(value);
                break;
            default:
                break;
        }
    }

    // A partial payload may lack the channel, so the stored one stands in. The result is used for
    // the guild lookup below and assigned at the end.
    const Snowflake channel = channel_v.value_or(channel_id);
    // The guild comes from the payload, else from the message, else from the cached channel. A
    // null `guild_id` in the payload skips the stored id and goes on to the channel.
    std::optional<Snowflake> guild = guild_v ? *guild_v : guild_id;
    if (!guild)
        if (auto ch = state_->find_channel(channel)) guild = ch->guild_id();
    // May be null even when the guild id is known, if the state has no such guild. Accounts then
    // resolve to plain users and role mentions to nothing.
    GuildPtr g = guild ? state_->get_guild(*guild) : nullptr;
    // The stored id counts as well: an update that carries an author but no `webhook_id` must
    // still treat a webhook's message as one, or its author would be cached as an account.
    const std::optional<Snowflake> webhook = webhook_v ? *webhook_v : webhook_id;

    // Shared by the author and all mentions, so that one new account named in several places is
    // created once.
    NewAccounts seen;
    std::optional<NamedAccount> author_read;
    UserPtr webhook_author;
    if (author_v) {
        if (webhook) {
            // Webhook posts are not accounts; they never enter the user cache.
            User::Read read = User::read(*author_v);
            // A fresh User is made for this message alone, so filling it in before the apply step
            // touches nothing shared.
            webhook_author = std::make_shared<User>(state_);
            webhook_author->apply(read);
        } else {
            // The author's member data sits beside the author in the message, whereas each mention
            // carries its own inside the user object.
            author_read = read_named_account(*state_, g, *author_v, member_v, seen);
        }
    }
    std::vector<NamedAccount> mention_reads;
    if (mentions_v) {
        mention_reads.reserve(mentions_v->size());
        for (dj::JsonValue item : *mentions_v) {
            dj::JsonObject u = object_or_malformed(item, "mentions");
            mention_reads.push_back(read_named_account(*state_, g, u, dj::object_field(u, "member"), seen));
        }
    }
    std::vector<Snowflake> role_ids;
    if (roles_v) {
        role_ids.reserve(roles_v->size());
        // Ids are read here, but the roles are looked up only when applying, since an unknown role
        // is no error in the payload.
        for (dj::JsonValue r : *roles_v) role_ids.push_back(dj::snowflake_of(r, "mention_roles"));
    }
    std::vector<Attachment> attachments_read;
    if (attachments_v) {
        attachments_read.reserve(attachments_v->size());
        for (dj::JsonValue a : *attachments_v) attachments_read.push_back(read_attachment(object_or_malformed(a, "attachments")));
    }
    std::vector<Embed> embeds_read;
    if (embeds_v) {
        embeds_read.reserve(embeds_v->size());
        for (dj::JsonValue e : *embeds_v) embeds_read.push_back(Embed::read(object_or_malformed(e, "embeds")));
    }
    std::optional<MessageReference> reference_read;
    if (reference_v) reference_read = read_reference(*reference_v);
    std::optional<std::optional<json>> components_read;
    if (components_v) {
        // Messages without components carry an empty list: kept as none, which costs nothing.
        auto list = dj::as_array(*components_v);
        // Null and an empty list both count as none. The outer optional is still set in that case,
        // so the apply step removes components the message had before.
        const bool none = dj::is_null(*components_v) || (list && list->size() == 0);
        components_read = none ? std::nullopt : std::optional<json>(dj::to_json(*components_v));
    }

    // Everything read well: apply.
    if (id_v) id = *id_v;
    // Channel, guild and webhook ids are assigned without a test, because the stored values were
    // already taken into account when they were worked out above.
    channel_id = channel;
    guild_id = guild;
    if (type_v) type = *type_v;
    webhook_id = webhook;
    // Without an author in the payload neither branch runs, and the message keeps the author it
    // has.
    if (webhook_author)
        author = std::move(webhook_author);
    else if (author_read)
        author = apply_named_account(*state_, *author_read);
    if (content_v) content.assign(*content_v);
    if (edited_v) edited_at = *edited_v;
    if (tts_v) tts = *tts_v;
    if (pinned_v) pinned = *pinned_v;
    if (everyone_v) mention_everyone = *everyone_v;
    // A mentions list replaces the old one whole, so an empty list clears it and only an absent
    // one leaves it. Applying may also update cached users, which is why it waits until here.
    if (mentions_v) {
        mentions.clear();
        mentions.reserve(mention_reads.size());
        for (const auto& named : mention_reads) mentions.push_back(apply_named_account(*state_, named));
    }
    if (roles_v) {
        // The old roles go even when the guild is not cached, which leaves the list empty. Ids the
        // guild does not know are dropped: for 4 and 9 with only 9 known, the list holds one role.
        role_mentions.clear();
        if (g)
            for (Snowflake rid : role_ids)
                if (auto role = g->get_role(rid)) role_mentions.push_back(std::move(role));
    }
    if (attachments_v) attachments = std::move(attachments_read);
    if (embeds_v) embeds = std::move(embeds_read);
    // Null or an absent key both leave the stored reference in place, as neither yields an object
    // to read.
    if (reference_read) reference = *reference_read;
    if (flags_v) flags = *flags_v;
    // Only the outer optional is tested, so an inner empty value is assigned as well and clears
    // the components.
    if (components_read) components = std::move(*components_read);
}

}  // namespace host
