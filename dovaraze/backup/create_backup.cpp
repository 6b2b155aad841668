// Taking a guild's snapshot into its backup file, the hourly pass that keeps every protected
// guild's file fresh, and the lookup of a guild's file.
#include "dovaraze/backup/backup.hpp"

#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/core/config_store.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/priorities.hpp"
#include "dovaraze/core/repair_turns.hpp"
#include "dovaraze/enforcement/rate_limiter.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/http.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include "host/side_by_side.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <typeinfo>

namespace dovaraze {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using host::json;

namespace {

// The pass's snapshots are written together, their versions in one transaction: once they hold
// this much text, once the pass has read them all, once something waits for one of them (a loss
// that takes its form from it, another backup of its guild), or this long after the first.
constexpr std::size_t kGroupBytes = 16u << 20;
constexpr double kGroupSeconds = 10 * 60;

// A number of seconds as the log shows it: the shortest digits that read back as the same value,
// and a whole number still with one decimal ("1.5", "2.0").
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// The log texts of one guarded fetch (webhooks or bans).
struct FetchTexts {
    const char* rate_limited;
    const char* exhausted;
    const char* refused;
    const char* http_error;
    const char* unexpected;
};

constexpr FetchTexts kWebhookTexts{"Rate limited while fetching webhooks, retrying in ",
                                   "Failed to fetch webhooks after ", "No permission to fetch webhooks in ",
                                   "HTTP error while fetching webhooks in ",
                                   "Unexpected error while fetching webhooks in "};
constexpr FetchTexts kBanTexts{"Rate limited while fetching bans, retrying in ", "Failed to fetch bans after ",
                               "No permission to fetch bans in ", "HTTP error while fetching bans in ",
                               "Unexpected error while fetching bans in "};

// Up to three attempts while Discord answers 429, backing off 5 then 10 seconds unless the error
// names its own wait. Whatever else fails, and the third 429, goes to the caller.
template <class T>
host::Async<T> fetch_with_backoff(spdlog::logger& log, host::Clock& clock, std::function<host::Async<T>()> operation,
                                  FetchTexts texts) {
    const int max_retries = 3;
    const int retry_delay = 5;
    for (int attempt = 0;; ++attempt) {
        double retry_after = 0;
        std::string retry_text;
        try {
            co_return co_await operation();
        } catch (const host::HTTPException& e) {
            if (e.status() != 429) throw;
            if (attempt >= max_retries - 1) {
                log.error("{}{} attempts due to rate limiting", texts.exhausted, max_retries);
                throw;
            }
            if (e.retry_after()) {
                retry_after = *e.retry_after();
                retry_text = float_text(retry_after);
            } else {
                int wait = retry_delay * (1 << attempt);
                retry_after = wait;
                retry_text = std::to_string(wait);
            }
        }
        log.warn("{}{}s (attempt {}/{})", texts.rate_limited, retry_text, attempt + 1, max_retries);
        co_await clock.sleep(host::Duration(retry_after));
    }
}

// Step 3: the server icon, downloaded so a restore does not depend on the CDN still holding it.
host::Async<void> backup_icon(spdlog::logger& log, host::Clock& clock, RateLimiter& limiter, host::GuildPtr guild,
                              json* backup) {
    auto icon = guild->icon();
    if (!icon) {
        log.debug("No server icon to backup for guild {}", guild->name);
        co_return;
    }
    std::string error;
    try {
        co_await limiter.acquire();
        host::HttpOptions options = asset_download_options();
        host::HttpResponse response = co_await host::http_get(clock, icon->url(), options);
        if (response.status == 200) {
            json record = icon_record(*icon, &response.body);
            (*backup)["guild_icon"] = std::move(record);
            log.info("Backed up server icon with data for guild {}", guild->name);
        } else {
            log.warn("Failed to download server icon for backup: HTTP {}", response.status);
            json record = icon_record(*icon);
            (*backup)["guild_icon"] = std::move(record);
        }
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    log.error("Error backing up server icon: {}", error);
    try {
        json record = icon_record(*icon);
        (*backup)["guild_icon"] = std::move(record);
    } catch (const std::exception& e) {
        log.error("Error in fallback icon backup: {}", e.what());
    }
}

// Step 4: the cached structure, read in one stretch with no wait so it is consistent.
void backup_structure(spdlog::logger& log, const host::Guild& guild, json& backup) {
    for (const auto& role : guild.roles())
        if (!role->is_default()) backup["roles"].push_back(role_record(*role));
    for (const auto& category : guild.categories()) {
        json record = category_record(guild, *category);
        log.debug("Backed up category: {} with {} permission overwrites", category->name,
                        record["overwrites"].size());
        backup["categories"].push_back(std::move(record));
    }
    for (const auto& channel : guild.text_channels()) {
        json record = text_channel_record(guild, *channel);
        log.debug("Backed up text channel: {} with {} permission overwrites", channel->name,
                        record["overwrites"].size());
        backup["text_channels"].push_back(std::move(record));
    }
    for (const auto& channel : guild.voice_channels()) {
        json record = voice_channel_record(guild, *channel);
        log.debug("Backed up voice channel: {} with {} permission overwrites", channel->name,
                        record["overwrites"].size());
        backup["voice_channels"].push_back(std::move(record));
    }
    for (const auto& thread : guild.threads()) backup["thread_channels"].push_back(thread_record(*thread));
    for (const auto& forum : guild.forums()) {
        json record = forum_channel_record(guild, *forum);
        log.debug("Backed up forum channel: {} with {} permission overwrites", forum->name,
                        record["overwrites"].size());
        backup["forum_channels"].push_back(std::move(record));
    }
    for (const auto& emoji : guild.emojis()) backup["emojis"].push_back(emoji_record(*emoji));
    for (const auto& sticker : guild.stickers()) backup["stickers"].push_back(sticker_record(*sticker));
}

host::Async<std::vector<host::WebhookPtr>> fetch_webhooks(host::GuildPtr guild) { return guild->webhooks(); }
host::Async<std::vector<host::BanEntry>> fetch_bans(host::GuildPtr guild) { return guild->bans(std::nullopt); }

}  // namespace

Backup::Backup(const Context& context, ConfigStore& configs, RateLimiter& rate_limiter, RedisCache& redis_cache,
               History& history)
    : context_(context), configs_(configs), rate_limiter_(rate_limiter),
      message_cache_(context, redis_cache, rate_limiter), history_(history), _backup_locks(context.bot.executor()) {}

host::Async<std::pair<bool, std::string>> Backup::create_backup(host::GuildPtr guild) {
    return take_backup(std::move(guild), context_.clock().time());
}

host::Async<std::pair<bool, std::string>> Backup::take_backup(host::GuildPtr guild, double asked_at) {
    if (!guild) {
        context_.log->error("Error creating backup: no guild given");
        co_return std::pair<bool, std::string>{false, "no guild given"};
    }
    std::string shown_failure;
    try {
        // The protection's own task, whoever asks for it (the hourly pass, a command, a panel): an
        // unload ends it, and the next start's pass takes the backup again.
        const fs::path written = co_await context_.owned(snapshot(guild, asked_at), "a backup");
        co_return std::pair<bool, std::string>{true, written.string()};
    } catch (const std::exception& e) {
        shown_failure = failed(guild->id, e);
    }
    co_return std::pair<bool, std::string>{false, shown_failure};
}

std::string Backup::failed(Snowflake guild_id, const std::exception& error) {
    context_.log->error("Error creating backup for guild {}: {}", guild_id, error.what());
    context_.log->error("{}", traceback_text(error, "create_backup"));
    // The callers post the text in a channel: it names the file, not the server's folders.
    return shown_error_text(error);
}

Backup::Flight::Flight(std::map<Snowflake, std::shared_ptr<InFlight>>& table, Snowflake guild_id, double read_at,
                       host::Clock& clock)
    : table_(table),
      guild_id_(guild_id),
      mine_(std::make_shared<InFlight>(InFlight{read_at, std::make_shared<host::Wakeup>(clock), false, false})) {
    table_[guild_id_] = mine_;
}

Backup::Flight::~Flight() {
    mine_->over = true;
    mine_->done->notify_all();
    if (auto it = table_.find(guild_id_); it != table_.end() && it->second == mine_) table_.erase(it);
}

host::Async<fs::path> Backup::snapshot(host::GuildPtr guild, double asked_at) {
    std::unique_ptr<Read> read = co_await read_snapshot(guild, asked_at);
    const BackupVersion version = co_await history_.record_backup(guild->id, std::move(read->text), read->read_at);
    co_return co_await written(*read, version, true);
}

host::Async<std::unique_ptr<Backup::Read>> Backup::read_snapshot(host::GuildPtr guild, double asked_at) {
    // A snapshot of the guild the pass has read and not written yet holds its lock: written now.
    wanted_now(guild->id);
    KeyedLocks::Hold held = co_await _backup_locks.lock(guild->id);

    host::Clock& clock = context_.clock();
    context_.log->info("Creating backup for guild {} ({})", guild->name, guild->id);
    json backup = new_backup_document(host::format_local_iso8601(clock.now()), guild->id, guild->name);

    co_await backup_icon(*context_.log, clock, rate_limiter_, guild, &backup);

    // The moment the structure is read, in one stretch: what tells a repair whether this backup
    // describes the guild before an attack.
    const double read_at = clock.time();
    backup_structure(*context_.log, *guild, backup);
    // Until it is written, what the guild loses takes its form from it once it is.
    auto flight = std::make_unique<Flight>(in_flight_, guild->id, read_at, clock);

    try {
        co_await rate_limiter_.acquire();
        std::function<host::Async<std::vector<host::WebhookPtr>>()> op = [guild] { return fetch_webhooks(guild); };
        std::vector<host::WebhookPtr> webhooks = co_await fetch_with_backoff(*context_.log, clock, op, kWebhookTexts);
        for (const auto& webhook : webhooks) backup["webhooks"].push_back(webhook_record(*webhook));
    } catch (const host::Forbidden&) {
        context_.log->warn("{}{}", kWebhookTexts.refused, guild->name);
    } catch (const host::HTTPException& e) {
        context_.log->error("{}{}: {}", kWebhookTexts.http_error, guild->name, e.what());
    } catch (const std::exception& e) {
        context_.log->error("{}{}: {}", kWebhookTexts.unexpected, guild->name, e.what());
    }

    try {
        co_await rate_limiter_.acquire();
        std::function<host::Async<std::vector<host::BanEntry>>()> op = [guild] { return fetch_bans(guild); };
        // The listing is complete before any record is made, so a retried listing adds each
        // ban once.
        std::vector<host::BanEntry> ban_entries = co_await fetch_with_backoff(*context_.log, clock, op, kBanTexts);
        for (const auto& ban : ban_entries) backup["bans"].push_back(ban_record(ban));
    } catch (const host::Forbidden&) {
        context_.log->warn("{}{}", kBanTexts.refused, guild->name);
    } catch (const host::HTTPException& e) {
        context_.log->error("{}{}: {}", kBanTexts.http_error, guild->name, e.what());
    } catch (const std::exception& e) {
        context_.log->error("{}{}: {}", kBanTexts.unexpected, guild->name, e.what());
    }

    std::vector<host::TextChannelPtr> text_channels = guild->text_channels();
    context_.log->info("Starting message backup for {} text channels...", text_channels.size());
    int message_backup_count = 0;
    for (const auto& channel : text_channels) {
        std::string channel_error;
        try {
            co_await rate_limiter_.acquire();
            host::MemberPtr me = guild->me();
            if (!me) throw host::MissingObject("the bot's own member is not cached");
            if (!channel->permissions_for(*me).read_message_history()) {
                context_.log->debug("No permission to read message history in {}", channel->name);
                continue;
            }
            std::vector<CachedMessage> messages = co_await message_cache_.backup_channel_messages(channel);
            if (!messages.empty()) {
                message_backup_count += static_cast<int>(messages.size());
                context_.log->debug("Backed up {} messages from {}", messages.size(), channel->name);
            }
            co_await clock.sleep(std::chrono::milliseconds{500});
            continue;
        } catch (const std::exception& e) {
            channel_error = e.what();
        }
        context_.log->error("Error backing up messages from channel {}: {}", channel->name, channel_error);
    }
    context_.log->info("Message backup completed: {} messages from {} channels", message_backup_count,
                   guild->text_channels().size());

    // The whole text exists before anything is written: the version is committed to the history,
    // then the file replaced once written and flushed in full, so a failure anywhere leaves the
    // previous backup as it was. The one it replaces is kept while a repair may still need it.
    co_return std::make_unique<Read>(
        Read{guild, asked_at, read_at, to_json_text(backup), std::move(held), std::move(flight)});
}

host::Async<fs::path> Backup::written(const Read& read, const BackupVersion& version, bool prune) {
    host::Clock& clock = context_.clock();
    const host::GuildPtr& guild = read.guild;
    const fs::path backup_file = backup_file_path(context_.folders.backups, guild->id);
    asked_[guild->id] = Asked{version.id, read.asked_at};
    context_.log->info("Backup for {} completed and saved to {}", guild->name, backup_file.string());
    if (prune) history_.prune(guild->id);

    std::optional<Snowflake> log_channel_id = configs_.get_guild_config(guild->id).log_channel_id;
    if (log_channel_id && *log_channel_id != 0) {
        std::string report_error;
        try {
            if (host::ChannelPtr log_channel = guild->get_channel(*log_channel_id)) {
                host::Embed embed("<a:94843fireball:1415550664897069226> Server Backup Created",
                                  "A backup of the server configuration has been created.", host::Color::blue(),
                                  clock.now());
                host::MessageSend message(std::move(embed));
                co_await host::with_priority(kReporting, log_channel->send(std::move(message)));
            }
        } catch (const std::exception& e) {
            report_error = e.what();
        }
        if (!report_error.empty()) context_.log->error("Failed to send backup notification: {}", report_error);
    }
    co_return backup_file;
}

host::Async<bool> Backup::snapshot_written(Snowflake guild_id, double moment) {
    auto it = in_flight_.find(guild_id);
    if (it == in_flight_.end() || it->second->read_at >= moment) co_return false;
    const std::shared_ptr<InFlight> flight = it->second;
    wanted_now(guild_id);
    while (!flight->over) co_await flight->done->wait_for(std::chrono::minutes{1});
    co_return true;
}

host::Async<std::optional<fs::path>> Backup::get_latest_backup(Snowflake guild_id) {
    try {
        fs::path path = backup_file_path(context_.folders.backups, guild_id);
        if (fs::exists(path)) co_return path;
        co_return std::nullopt;
    } catch (const std::exception& e) {
        context_.log->error("Error getting latest backup: {}", e.what());
    }
    co_return std::nullopt;
}

std::vector<host::GuildPtr> Backup::due_guilds() {
    host::Clock& clock = context_.clock();
    std::vector<host::GuildPtr> guilds_to_backup;

    struct Due {
        Snowflake guild_id;
        bool enabled;
        bool backups_enabled;
        std::int64_t backup_interval;
    };
    std::vector<Due> pairs;
    for (const auto& [guild_id, config] : configs_.guild_configs())
        pairs.push_back({guild_id, config.enabled, config.backups_enabled, config.backup_interval});

    for (const Due& item : pairs) {
        if (!item.enabled) continue;
        if (!item.backups_enabled) continue;
        bool should_backup = false;
        const std::optional<BackupVersion> newest = history_.versions().newest(item.guild_id);
        if (!newest) {
            should_backup = true;
            context_.log->info("No existing backup found for guild {}, creating first backup", item.guild_id);
        } else {
            // As old as the moment its snapshot was read; one this process wrote, as old as the
            // moment it was asked for: the pass an interval later finds it due, however long the
            // snapshot took to begin.
            double hours_since_backup = (clock.time() - newest->read_at) / 3600.0;
            if (auto asked = asked_.find(item.guild_id); asked != asked_.end() && asked->second.version == newest->id)
                hours_since_backup = (clock.time() - asked->second.asked_at) / 3600.0;
            if (hours_since_backup >= static_cast<double>(item.backup_interval)) {
                should_backup = true;
                context_.log->info("Backup interval elapsed for guild {}: {:.1f} hours since last backup (interval: {} hours)",
                                   item.guild_id, hours_since_backup, item.backup_interval);
            } else {
                context_.log->debug("Skipping backup for guild {}: Only {:.1f} hours since last backup (interval: {} hours)",
                                    item.guild_id, hours_since_backup, item.backup_interval);
            }
        }
        if (!should_backup) continue;
        if (host::GuildPtr guild = context_.bot.get_guild(item.guild_id)) guilds_to_backup.push_back(guild);
    }

    return guilds_to_backup;
}

host::Async<void> Backup::backup_lane(std::shared_ptr<PassQueue> queue, host::GuildPtr first) {
    host::Clock& clock = context_.clock();
    host::GuildPtr guild = std::move(first);
    for (;;) {
        // Each backup logs its own outcome. It counts as asked for when the pass found it due.
        try {
            queue->add(co_await read_snapshot(guild, queue->began), clock.time());
        } catch (const std::exception& e) {
            failed(guild->id, e);
        }
        if (queue->next >= queue->guilds.size()) break;
        co_await clock.sleep(std::chrono::seconds{5});
        if (queue->next >= queue->guilds.size()) break;
        guild = queue->guilds[queue->next++];
    }
    --queue->lanes;
    queue->wake->notify_all();
}

void Backup::PassQueue::add(std::unique_ptr<Read> read, double now) {
    if (reads.empty()) first_read_at = now;
    read_bytes += read->text.size();
    reads.push_back(std::move(read));
    wake->notify_all();
}

bool Backup::PassQueue::due(double now) const {
    if (reads.empty()) return false;
    return lanes == 0 || read_bytes >= kGroupBytes || now - first_read_at >= kGroupSeconds ||
           std::any_of(reads.begin(), reads.end(), [](const auto& read) { return read->flight->wanted(); });
}

host::Async<void> Backup::write_pass(std::shared_ptr<PassQueue> queue) {
    host::Clock& clock = context_.clock();
    for (;;) {
        while (!queue->due(clock.time())) {
            if (queue->lanes == 0 && queue->reads.empty()) co_return;
            const double wait = queue->reads.empty() ? kGroupSeconds : queue->first_read_at + kGroupSeconds - clock.time();
            co_await queue->wake->wait_for(host::Duration(std::max(wait, 0.0)));
        }
        std::vector<std::unique_ptr<Read>> group = std::exchange(queue->reads, {});
        queue->read_bytes = 0;
        co_await write_group(std::move(group));
    }
}

host::Async<void> Backup::write_group(std::vector<std::unique_ptr<Read>> group) {
    std::vector<History::NewBackup> documents;
    for (const auto& read : group) documents.push_back({read->guild->id, std::move(read->text), read->read_at});
    const std::vector<History::Recorded> recorded = co_await history_.record_backups(std::move(documents));
    std::vector<host::Async<void>> rest;
    for (std::size_t i = 0; i < group.size(); ++i) rest.push_back(finish(std::move(group[i]), recorded[i]));
    // Each backup logs its own outcome.
    co_await host::side_by_side(std::move(rest));
}

host::Async<void> Backup::finish(std::unique_ptr<Read> read, History::Recorded recorded) {
    try {
        if (recorded.error) std::rethrow_exception(recorded.error);
        // The pass lets go of what no repair needs any more once it is done, in every guild at once.
        co_await written(*read, *recorded.version, false);
    } catch (const std::exception& e) {
        failed(read->guild->id, e);
    }
}

void Backup::wanted_now(Snowflake guild_id) {
    auto it = in_flight_.find(guild_id);
    if (it == in_flight_.end()) return;
    it->second->wanted = true;
    if (const std::shared_ptr<PassQueue> pass = pass_.lock()) pass->wake->notify_all();
}

host::Async<void> Backup::backup_servers() {
    auto queue = std::make_shared<PassQueue>(context_.clock());
    queue->began = context_.clock().time();
    queue->guilds = due_guilds();
    if (!queue->guilds.empty()) {
        context_.log->info("Starting parallel backup for {} guilds", queue->guilds.size());
        std::vector<host::Async<void>> lanes;
        while (lanes.size() < 3 && queue->next < queue->guilds.size())
            lanes.push_back(backup_lane(queue, queue->guilds[queue->next++]));
        queue->lanes = lanes.size();
        lanes.push_back(write_pass(queue));
        pass_ = queue;
        // Every lane runs to its end; a backup's error is its own (it logs it).
        std::vector<std::exception_ptr> errors = co_await host::side_by_side(std::move(lanes));
        for (const std::exception_ptr& error : errors) {
            if (!error) continue;
            try {
                std::rethrow_exception(error);
            } catch (const host::Cancelled&) {
                throw;
            } catch (...) {
            }
        }
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw host::Cancelled{};
    }
    // Whatever no repair can reach back to any more goes, in every protected guild.
    for (const auto& [guild_id, config] : configs_.guild_configs())
        if (config.enabled && config.backups_enabled) history_.prune(guild_id);
}

}  // namespace dovaraze
