// Rules of the emulated Discord that tests tune.
#pragma once

namespace emulator {

struct Settings {
    // Seconds after an action before its audit entry shows in queries (and its
    // GUILD_AUDIT_LOG_ENTRY_CREATE goes out).
    double audit_visibility_delay = 0;
};

}  // namespace emulator
