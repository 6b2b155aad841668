// The data folder is one bot's, and its user's alone: a second bot started on a folder a bot runs
// on refuses to start, naming the folder, until the first lets it go at its unload; and every file
// the bot writes there is readable and writable by its user alone, its folders too, those an
// earlier version left open to others included.
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/history/history_store.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace data_folder_test {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A second bot process's worth in this one: the same account, its own connection and logs, and
// the harness's data folder unless another is named.
struct SecondBot {
    explicit SecondBot(Harness& h, std::optional<fs::path> folder = std::nullopt) : h(h) {
        connection = h.discord.connect(h.bot_user);
        bot = std::make_unique<host::Bot>(
            h.loop, *connection.rest, *connection.gateway,
            extension_bot_options(h.discord, folder.value_or(h.data.path()), log.logger(), host_log.logger()));
        auto login = [](host::Bot& bot) -> host::Async<void> { co_await bot.login(); };
        h.loop.run_task(login(*bot));
    }
    ~SecondBot() {
        bot->close();
        h.loop.run_until_idle();
    }
    // The loader's error, or none when the extension loaded.
    std::optional<std::string> load() {
        auto load = [](host::Bot& bot) -> host::Async<void> { co_await bot.load_extension("dovaraze"); };
        try {
            h.loop.run_task(load(*bot));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }
    void unload() { h.loop.run_task(bot->unload_extension("dovaraze")); }

    Harness& h;
    emulator::Connection connection;
    CapturedLog log{"vk_dovaraze"};
    CapturedLog host_log{"host"};
    std::unique_ptr<host::Bot> bot;
};

std::optional<std::string> load(Harness& h) {
    try {
        h.load_extension();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string octal(unsigned mode) { return fmt::format("{:04o}", mode); }

}  // namespace

// The harness's bot runs on the folder; a second one started on it refuses to load (the error
// names the folder and the process holding it) and reads or writes nothing there. Once the first
// is unloaded, the second loads; the first, loaded again meanwhile, is refused in its turn; and a
// reload in one process takes the folder again.
TEST(DataFolder, ASecondBotOnTheFolderRefusesToStartUntilTheFirstLetsItGo) {
    Harness h;
    h.start();
    protect(h);
    h.run(h.cog().configs().save_config(h.g.guild));
    const std::string config_before = read_file(h.config_dir() / fmt::format("{}_config.json", h.g.guild));

    SecondBot second(h);
    const std::optional<std::string> refused = second.load();
    ASSERT_TRUE(refused.has_value()) << "a second bot started on the same folder";
    EXPECT_NE(refused->find("another bot is running on the data folder " + h.data.path().string()), std::string::npos)
        << *refused;
    EXPECT_NE(refused->find("process " + std::to_string(::getpid())), std::string::npos) << *refused;
    EXPECT_EQ(second.bot->get_cog("DovaRaze"), nullptr);
    EXPECT_EQ(read_file(h.config_dir() / fmt::format("{}_config.json", h.g.guild)), config_before);
    EXPECT_FALSE(second.log->contains("Enhanced DovaRaze system initialized")) << "the second read the folder";

    // The first still protects as it did.
    for (Snowflake channel : {h.g.voice, h.g.announcement, h.g.stage}) {
        h.actor(h.g.admin).delete_channel(channel);
        h.loop.run_for(2s);
    }
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));

    h.unload_extension();
    EXPECT_EQ(second.load(), std::nullopt);
    const std::optional<std::string> first_again = load(h);
    ASSERT_TRUE(first_again.has_value()) << "the first loaded again beside the second";
    EXPECT_NE(first_again->find("another bot is running on the data folder"), std::string::npos) << *first_again;

    second.unload();
    EXPECT_EQ(load(h), std::nullopt);
    h.unload_extension();
    EXPECT_EQ(load(h), std::nullopt) << "a reload in the same process";
}

// After a start and a stretch of work (a backup, the settings and the quarantine record saved,
// the history written), every file the bot keeps in the folder is 0600 and its folders 0700,
// whether the folder is new or an earlier version left its database, settings and folders open
// to every user of the machine.
TEST(DataFolder, EveryFileTheBotWritesIsReadableAndWritableByItsUserAlone) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> before;
    };
    const std::vector<Case> cases = {
        {"a new folder", [](Harness&) {}},
        {"an earlier version's folder, open to others",
         [](Harness& h) {
             for (const char* folder : {"config", "backups", "cache"}) {
                 fs::create_directories(h.data.path() / folder);
                 fs::permissions(h.data.path() / folder, fs::perms(0755));
             }
             const fs::path config = h.config_dir() / fmt::format("{}_config.json", h.g.guild);
             write_file(config, R"({"enabled": true, "punishment": "ban"})");
             fs::permissions(config, fs::perms(0644));
             const fs::path database = history_file(h.data.path());
             {
                 dovaraze::HistoryStore store(database, h.logs.extension_logger(), h.loop.clock().time());
             }
             fs::permissions(database, fs::perms(0644));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.before(h);
        h.start();
        protect(h);
        take_backup(h);
        h.run(h.cog().configs().save_config(h.g.guild));
        h.run(h.cog().quarantine().save_quarantined_users());
        h.loop.run_for(30s);

        const fs::path database = history_file(h.data.path());
        const std::string config = fmt::format("config/{}_config.json", h.g.guild);
        for (const fs::path& file :
             {database, fs::path(database.string() + "-wal"), fs::path(database.string() + "-shm"),
              h.data.path() / config, h.data.path() / (config + ".prev"), h.config_dir() / "quarantined_users.json",
              h.config_dir() / "quarantined_users.json.prev",
              h.backup_dir() / fmt::format("backup_{}.json", h.g.guild), h.data.path() / "dovaraze.lock"}) {
            EXPECT_TRUE(fs::exists(file)) << file;
            EXPECT_EQ(octal(mode_of(file)), "0600") << file;
        }
        for (const char* folder : {"config", "backups", "cache"})
            EXPECT_EQ(octal(mode_of(h.data.path() / folder)), "0700") << folder;
        // Nothing else in the folder is left open to others either.
        for (const auto& entry : fs::recursive_directory_iterator(h.data.path()))
            EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path() << " " << octal(mode_of(entry.path()));
    }
}

// A folder the bot makes for itself, with the parents it needs, is its user's alone.
TEST(DataFolder, AFolderTheBotMakesIsItsUsersAlone) {
    Harness h;
    h.start();
    h.unload_extension();
    TempDir elsewhere;
    const fs::path made = elsewhere.path() / "bots" / "protection";
    SecondBot second(h, made);
    EXPECT_EQ(second.load(), std::nullopt);
    for (const fs::path& folder : {made.parent_path(), made, made / "config", made / "backups", made / "cache"})
        EXPECT_EQ(octal(mode_of(folder)), "0700") << folder;
    second.unload();
}

}  // namespace data_folder_test
