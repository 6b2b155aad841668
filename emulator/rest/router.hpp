// The REST side of the emulated Discord: each request runs as one account under Discord's
// permission and hierarchy rules, changes the world, writes the audit entry, queues the gateway
// dispatches and answers in Discord's JSON shapes. It never waits; pacing lives in the transport.
// The routes themselves live in routes.cpp; their handlers, one file per resource.
#pragma once
#include "emulator/rest/audit.hpp"
#include "emulator/settings.hpp"
#include "emulator/world.hpp"
#include "emulator/request.hpp"

namespace emulator {
class Effects;
class Gateway;
}  // namespace emulator

namespace emulator::rest {

class Router {
public:
    Router(World& world, Gateway& gateway, Effects& effects, Settings& settings);

    // Runs one request as `account` (0: no bot authorisation, as for a webhook token route).
    Answer handle(Snowflake account, const Request& request);

private:
    World& world_;
    Gateway& gateway_;
    Effects& effects_;
    AuditWriter audit_;
};

}  // namespace emulator::rest
