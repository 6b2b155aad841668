/*
 * Turns a changed channel, member or role into its gateway payload and hands it to the gateway for
 * the channel or guild concerned.
 */
#include "emulator/events.hpp"

#include "emulator/gateway.hpp"

namespace emulator {

// A deleted thread is reduced to four identifying fields, while a deleted channel is sent in full.
// Callers emit a deletion before erasing, because the payload is read from c.
void emit_channel(Gateway& gateway, const Channel& c, const std::string& verb) {
    if (is_thread(c.type)) {
        json data = gateway.world().channel_json(c);
        if (verb == "DELETE")
            data = {{"id", id_str(c.id)}, {"guild_id", id_or_null(c.guild_id)}, {"parent_id", id_or_null(c.parent_id)}, {"type", c.type}};
        if (verb == "CREATE") data["newly_created"] = true;
        gateway.to_channel(c, "THREAD_" + verb, std::move(data));
    } else {
        gateway.to_channel(c, "CHANNEL_" + verb, gateway.world().channel_json(c));
    }
}

void emit_member_update(Gateway& gateway, const Guild& g, const Member& m) {
    json data = gateway.world().member_json(g, m);
    data["guild_id"] = id_str(g.id);
    gateway.to_guild(g, "GUILD_MEMBER_UPDATE", std::move(data));
}

// Carries the whole role object, so it does not suit GUILD_ROLE_DELETE, which needs only the id
// and is sent by remove_member itself.
void emit_role(Gateway& gateway, const Guild& g, const Role& r, const std::string& name) {
    gateway.to_guild(g, name, {{"guild_id", id_str(g.id)}, {"role", gateway.world().role_json(r)}});
}

}  // namespace emulator
