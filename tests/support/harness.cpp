/*
 * Runs the bot and an emulated Discord together on one event loop, so that tests can drive both
 * from their own thread. The constructor only sets up the guild and the bot's user; start()
 * connects, builds the bot and loads the extension, so it has to come before cog() or anything
 * else that uses the bot. REST calls go either straight to the emulator or through a local HTTPS
 * front. The functions at the end build common test states on top of a started harness.
 */
#include "tests/support/harness.hpp"

#include "apps/build_tree.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/intents.hpp"
#include "dovaraze/history/history_store.hpp"
#include "emulator/cdn.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/spawn.hpp"
#include "host/transport/https_rest.hpp"


namespace testing_support {

Harness::Harness(HarnessOptions options)
    : loop(options.real_time ? host::EventLoop::Mode::real : host::EventLoop::Mode::virtual_time), options_(options) {
    bot_user = discord.create_bot("DovaRaze");
    emulator::GuildSetup setup;
    setup.bot = bot_user;
    setup.bot_role_position = options.bot_role_position;
    g = discord.standard_guild(setup);
}

host::BotOptions extension_bot_options(emulator::Discord& discord, const std::filesystem::path& data_dir,
                                       std::shared_ptr<spdlog::logger> extension_log,
                                       std::shared_ptr<spdlog::logger> host_log) {
    host::BotOptions options;
    options.extension_dirs = {runner::library_dir()};
    options.cdn_base = discord.cdn().base_url();
    options.environment["VK_DOVARAZE_DIR"] = data_dir.string();
    options.loggers["vk_dovaraze"] = std::move(extension_log);
    options.loggers[host::kHostLogger] = std::move(host_log);
    options.intents = dovaraze::kRequiredIntents;
    return options;
}

void Harness::forget_records() {
    discord.journal() = emulator::Journal{};
    logs.extension().clear();
    logs.host().clear();
}

Harness::~Harness() {
    // The bot is null when start() was never called.
    if (bot) bot->close();
    // Lets the work that closing queued finish while the objects it uses still exist.
    loop.run_until_idle();
    // The bot's transport and the front it talks to go after the bot.
    if (wire_rest) {
        bot.reset();
        wire_rest.reset();
        front.reset();
    }
}

void Harness::start() {
    // Kept in a member because the bot is given references to the connection's gateway and,
    // without the wire, to its REST side.
    connection_ = discord.connect(bot_user);
    host::BotOptions options =
        extension_bot_options(discord, data.path(), logs.extension_logger(), logs.host_logger());
    options.prefixes = options_.prefixes;
    if (options_.rest_over_wire) {
        certificate = std::make_unique<emulator::wire::TestCertificate>(emulator::wire::make_test_certificate());
        front = std::make_unique<emulator::wire::RestFront>(discord, loop.executor(), *certificate);
        front->start();
        host::transport::HttpsRestOptions rest;
        rest.token = discord.token(bot_user);
        rest.api_base = front->api_base();
        // The client is told to trust the very certificate the front was made with, which no
        // public authority has signed.
        rest.trusted_certificate_pem = certificate->certificate_pem;
        // Real I/O holds virtual time still this long at most: long enough for a handshake on a
        // loaded machine.
        rest.virtual_grace = std::chrono::seconds(2);
        if (options_.max_rate_limit_wait) rest.max_rate_limit_wait = *options_.max_rate_limit_wait;
        wire_rest = std::make_unique<host::transport::HttpsRest>(loop.clock(), std::move(rest), logs.host_logger());
    }
    // Both branches are brought to the common base type, so the bot is built the same way with or
    // without the wire.
    host::RestTransport& rest = wire_rest ? static_cast<host::RestTransport&>(*wire_rest) : *connection_.rest;
    bot = std::make_unique<host::Bot>(loop, rest, *connection_.gateway, options);
    // Added before connect(), so the hook is in place when the first ready event arrives.
    if (options_.start_tasks_on_ready) {
        bot->add_ready_hook([this]() -> host::Async<void> {
            if (auto cog = bot->get_cog("DovaRaze"))
                co_await static_cast<dovaraze::DovaRaze&>(*cog).start_dovaraze_tasks();
        });
    }
    if (options_.login_first) {
        // The bot is a parameter rather than a capture: a coroutine keeps its parameters in its
        // own frame, while captures live in the lambda object.
        auto login = [](host::Bot& bot) -> host::Async<void> { co_await bot.login(); };
        loop.run_task(login(*bot));
    }
    // Loaded before connecting, so that the ready hook finds the cog.
    if (options_.load_extension) load_extension();
    bot->connect();
    loop.run_until_idle();
}

void Harness::load_extension() {
    auto load = [](host::Bot& bot) -> host::Async<void> { co_await bot.load_extension("dovaraze"); };
    loop.run_task(load(*bot));
}

void Harness::unload_extension() { loop.run_task(bot->unload_extension("dovaraze")); }

dovaraze::DovaRaze& Harness::cog() {
    auto cog = bot->get_cog("DovaRaze");
    if (!cog) throw std::runtime_error("the extension is not loaded");
    // The cast is unchecked and relies on the name "DovaRaze" belonging to a cog of this type.
    return static_cast<dovaraze::DovaRaze&>(*cog);
}

// Edits the guild's configuration in place and returns the same object, so a test can adjust it
// further.
dovaraze::DovaRazeConfig& protect(Harness& h, const std::string& punishment) {
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    config.enabled = true;
    config.punishment = punishment;
    config.log_channel_id = h.g.text;
    return config;
}

// Alternates between running ready handlers, waiting briefly for other threads and jumping virtual
// time to the next deadline. `limit` bounds the loop's clock and `real_limit` the wall clock. With
// a real clock the loop never reaches the virtual check, so only `real_limit` ends it.
bool run_until_beside_jobs(Harness& h, const std::function<bool()>& done, host::Duration limit,
                           std::chrono::milliseconds real_limit) {
    auto& context = h.loop.context();
    host::Clock& clock = h.loop.clock();
    const double end = clock.monotonic() + limit.count();
    const auto real_end = std::chrono::steady_clock::now() + real_limit;
    for (;;) {
        // A context that ran out of work stays stopped, and poll() would run nothing until it is
        // restarted.
        if (context.stopped()) context.restart();
        const std::size_t ran = context.poll();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= real_end) return false;
        // Handlers may have made others ready, so time moves on only after a poll that ran
        // nothing.
        if (ran > 0) continue;
        // A job out on another thread: its answer, or a turn of the loop it makes ready, is waited
        // for briefly in real time, then `done` is looked at again.
        if (clock.external_work() > 0 || !clock.is_virtual()) {
            context.run_one_for(std::chrono::milliseconds(5));
            continue;
        }
        double next = 0;
        // Starting at 100 with a limit of 30, a deadline at 125 is jumped to, but one at 140 lies
        // past 130 and ends the wait with a last look at `done`.
        if (!clock.next_deadline(next) || next > end) return done();
        clock.advance_to(next);
    }
}

bool logged(Harness& h, const std::string& line) { return h.logs.extension().has_line(line); }

host::json take_backup(Harness& h) {
    auto [ok, path] = h.run(h.cog().backup().create_backup(h.guild()));
    // On failure the second value goes into the message instead of being opened as a file.
    if (!ok) throw std::runtime_error("the backup failed: " + path);
    return host::json::parse(read_file(path));
}

void write_history_backups(Harness& h, const std::vector<HistoryBackup>& backups) {
    // The extension is unloaded first, so that the store opened below does not share the history
    // file with a running one.
    h.unload_extension();
    {
        // The inner block closes the store before the extension is loaded again. A backup without
        // its own read_at is dated just before now, so with now at 1000 it gets 999.
        const double now = h.loop.clock().time();
        dovaraze::HistoryStore store(history_file(h.data.path()), h.logs.extension_logger(), now);
        for (const HistoryBackup& backup : backups)
            store.add_version(backup.guild_id, backup.text, backup.read_at.value_or(now - 1), now, false);
    }
    // The newest files as the bot wrote them before: each guild's is written again from the
    // history at the load.
    for (const HistoryBackup& backup : backups)
        std::filesystem::remove(h.backup_dir() / ("backup_" + std::to_string(backup.guild_id) + ".json"));
    h.load_extension();
}

}  // namespace testing_support
