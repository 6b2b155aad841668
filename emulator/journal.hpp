// The journal of every request the emulated Discord answered, in order, for tests to assert on.
#pragma once
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct JournalEntry {
    double time = 0;       // clock monotonic seconds when answered
    Snowflake account = 0;  // 0 for token-only routes
    bool from_bot = false;  // sent through a RestTransport (not an actor helper)
    std::string method;
    std::string path;
    std::string route;  // the route template, e.g. "/guilds/{guild_id}/bans/{user_id}"
    std::map<std::string, std::string> query;
    std::optional<json> body;
    std::optional<host::MultipartForm> form;  // a multipart/form-data body, as sent
    std::optional<std::string> reason;
    int status = 0;
    json response;
};

class Journal {
public:
    const std::vector<JournalEntry>& entries() const { return entries_; }
    // Entries whose method matches ("*" any) and whose path or route matches `pattern` (as for
    // faults: exact path, route template, or "*" segments).
    std::vector<const JournalEntry*> find(const std::string& method, const std::string& pattern) const;
    std::size_t count(const std::string& method, const std::string& pattern) const;
    void clear() { entries_.clear(); }
    void add(JournalEntry entry) {
        entries_.push_back(std::move(entry));
        if (watcher_) watcher_(entries_.back());
    }
    // Told of each entry as it is journaled, in the thread that answered it: a benchmark's
    // stopwatch stops at the very request it times, not at the end of the handler that sent it.
    void watch(std::function<void(const JournalEntry&)> watcher) { watcher_ = std::move(watcher); }

private:
    std::vector<JournalEntry> entries_;
    std::function<void(const JournalEntry&)> watcher_;
};

}  // namespace emulator
