// The run's lookups in its backup, through the record of what was made again.
#include "dovaraze/recovery/recovery_run.hpp"

namespace dovaraze {

namespace {

// Tries `id` itself first, then whatever each item was made again in place of, and returns the
// first record found. With 30 made for 20 and 20 for 10, a backup holding only 10 answers on the
// third lookup, if the bound allows it. Without `run.made`, only `id` is tried.
template <class Find>
const host::json* traced_record(const RecoveryRun& run, Snowflake id, Find find) {
    std::optional<Snowflake> candidate = id;
    // The bound ends the walk even if the links in the record form a loop.
    for (int step = 0; candidate && step <= MadeRecord::kMostRemakes; ++step) {
        if (const host::json* record = find(*candidate)) return record;
        candidate = run.made ? run.made->made_in_place_of(*candidate) : std::nullopt;
    }
    return nullptr;
}

}  // namespace

const host::json* channel_record(const RecoveryRun& run, Snowflake id) {
    return traced_record(run, id, [&run](Snowflake candidate) -> const host::json* {
        for (const char* list : {"text_channels", "voice_channels", "categories", "forum_channels"})
            if (const host::json* record = find_backup_record(run.backup(), list, candidate)) return record;
        return nullptr;
    });
}

const host::json* role_record(const RecoveryRun& run, Snowflake id) {
    return traced_record(run, id,
                         [&run](Snowflake candidate) { return find_backup_record(run.backup(), "roles", candidate); });
}

}  // namespace dovaraze
