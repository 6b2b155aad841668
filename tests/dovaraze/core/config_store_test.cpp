#include "dovaraze/core/config_store.hpp"
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "tests/dovaraze/core/support.hpp"

#include <functional>
#include <numeric>
#include <optional>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

using dovaraze::ConfigStore;
using dovaraze::DovaRazeConfig;
using host::EventLoop;
using namespace core_test;

namespace {

// The virtual clock starts at 2026-01-01T12:00:00Z.
constexpr const char* kStamp = "20260101T120000Z";

// Caps the size of files this process may write, so a write fails part-way as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit capped = old_;
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

host::Async<void> save_changed(ConfigStore& store, bool* done) {
    co_await store.save_changed_configs();
    *done = true;
}

// Until the save is done (fifty turns at most), each turn of the loop sees a new guild and
// changes one guild at each end of the walk's order; returns how many turns ran.
host::Async<int> grow_while_saving(ConfigStore& store, const bool* done, host::Snowflake last) {
    auto executor = co_await host::asio::this_coro::executor;
    int turns = 0;
    for (host::Snowflake i = 1; i <= 50 && !*done; ++i, ++turns) {
        store.get_guild_config(1'000'000 + i).enabled = true;
        store.get_guild_config(i).log_channel_id = i;
        store.get_guild_config(last + 1 - i).log_channel_id = i;
        co_await host::asio::post(executor, host::asio::use_awaitable);
    }
    co_return turns;
}

class ConfigStoreTest : public CoreTest {
protected:
    EventLoop loop{EventLoop::Mode::virtual_time};
    void save(ConfigStore& store, host::Snowflake guild_id) { loop.run_task(store.save_config(guild_id)); }
};

}  // namespace

TEST_F(ConfigStoreTest, AGuildWithoutAFileGetsTheDefaultsAndItsFileOnlyAtTheFirstSave) {
    ConfigStore store(config_dir, log, &loop.clock());
    DovaRazeConfig& first = store.get_guild_config(111);
    EXPECT_EQ(first.punishment, "kick");
    EXPECT_EQ(first.thresholds.at("mass_mentions"), 8);
    EXPECT_EQ(first.thresholds.at("everyone_ping"), 3);
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(listing(config_dir).empty());

    // The same live record on every call, and it survives other guilds being added.
    first.whitelist.push_back(5);
    for (host::Snowflake g = 1; g < 50; ++g) store.get_guild_config(g);
    DovaRazeConfig& again = store.get_guild_config(111);
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.whitelist, std::vector<host::Snowflake>{5});

    save(store, 111);
    std::string text = read_file(config_dir / "111_config.json");
    EXPECT_NE(text.find("    \"whitelist\": [\n        5\n    ],\n"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // Only the file and the copy of its last save: no temporary is left next to them.
    EXPECT_EQ(listing(config_dir), (std::vector<std::string>{"111_config.json", "111_config.json.prev"}));
    EXPECT_EQ(read_file(config_dir / "111_config.json.prev"), text);
}

TEST_F(ConfigStoreTest, SavingAGuildThatIsNotCachedWritesNothing) {
    write_file(config_dir / "222_config.json", "{\"enabled\": true}");
    ConfigStore store(config_dir, log, &loop.clock());
    save(store, 222);
    EXPECT_EQ(read_file(config_dir / "222_config.json"), "{\"enabled\": true}");
    EXPECT_TRUE(logs().empty());
}

TEST_F(ConfigStoreTest, AFileWrittenByTheSystemIsRewrittenByteForByte) {
    ConfigStore first(config_dir, log, &loop.clock());
    DovaRazeConfig& c = first.get_guild_config(9007199254740993ULL);
    c.enabled = true;
    c.log_channel_id = 9007199254740995ULL;
    c.whitelist = {9223372036854775807ULL, 7};
    c.punishment = "b\xc3\xa4n \xf0\x9f\x94\xa8\x7f";
    c.thresholds["custom_limit"] = 11;
    save(first, 9007199254740993ULL);
    const std::string written = read_file(config_dir / "9007199254740993_config.json");
    EXPECT_NE(written.find("\"punishment\": \"b\\u00e4n \\ud83d\\udd28\\u007f\""), std::string::npos);

    ConfigStore second(config_dir, log, &loop.clock());
    second.load_all_configs();
    ASSERT_TRUE(second.guild_configs().contains(9007199254740993ULL));
    EXPECT_EQ(second.guild_configs().at(9007199254740993ULL), c);
    save(second, 9007199254740993ULL);
    EXPECT_EQ(read_file(config_dir / "9007199254740993_config.json"), written);
    EXPECT_TRUE(logs().empty()) << all_logs();
}

TEST_F(ConfigStoreTest, StartUpCopesWithDamagedOddAndForeignEntries) {
    const std::string valid = R"({"enabled": true, "whitelist": [9007199254740993], "punishment": "ban",
        "thresholds": {"ban": 2, "custom": 9}, "legacy": "dropped"})";
    const std::map<std::string, std::string> files = {
        {"123_config.json", valid},
        {"456_config.json", "{\"enabled\": tru"},             // cut short
        {"789_config.json", "[1, 2, 3]"},                     // not an object
        {"321_config.json", "{\"enabled\": \"yes\"}"},        // wrong type
        {"654_config.json", "{}"},                            // every key missing: fine
        {"abc_config.json", "{}"},                            // not an id
        {"007_config.json", "{\"punishment\": \"ban\"}"},     // id 7, read from 7_config.json
        {".42_config.json", "{}"},                            // hidden: not matched
        {"quarantined_users.json", "{}"},
        {"notes.txt", "hello"},
    };
    for (const auto& [name, text] : files) write_file(config_dir / name, text);
    fs::create_directory(config_dir / "555_config.json");

    ConfigStore store(config_dir, log, &loop.clock());
    store.load_all_configs();

    auto keys = store.guild_configs().keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<host::Snowflake>{7, 123, 321, 456, 555, 654, 789}));

    const DovaRazeConfig& good = store.guild_configs().at(123);
    EXPECT_TRUE(good.enabled);
    EXPECT_EQ(good.whitelist, std::vector<host::Snowflake>{9007199254740993ULL});
    EXPECT_EQ(good.thresholds.keys(), (std::vector<std::string>{"ban", "custom"}));
    EXPECT_EQ(store.guild_configs().at(654).punishment, "quarantine");
    EXPECT_EQ(store.guild_configs().at(7).punishment, "kick");  // 7_config.json does not exist
    for (host::Snowflake damaged : {456, 789, 321, 555}) EXPECT_EQ(store.guild_configs().at(damaged), DovaRazeConfig{});

    for (const char* id : {"456", "789", "321", "555"})
        EXPECT_EQ(count_logs(spdlog::level::err, std::string("Error loading DovaRaze config for guild ") + id + ": "), 1)
            << all_logs();
    EXPECT_EQ(count_logs(spdlog::level::err,
                         "Error loading config from " + (config_dir / "abc_config.json").string() + ": "),
              1);
    // Each damaged file is kept aside with its content, and the move is logged.
    for (const char* id : {"456", "789", "321"}) {
        std::string name = std::string(id) + "_config.json";
        EXPECT_FALSE(fs::exists(config_dir / name));
        EXPECT_EQ(read_file(config_dir / (name + ".corrupt-" + kStamp)), files.at(name));
        EXPECT_EQ(count_logs(spdlog::level::err, "Moved damaged file " + (config_dir / name).string() + " aside to "), 1);
    }
    // A folder in the way is left alone.
    EXPECT_TRUE(fs::is_directory(config_dir / "555_config.json"));

    // Saving everything writes the defaults where the damaged files were, keeps the copies,
    // reports the folder and leaves the other entries as they were.
    captured->clear();
    loop.run_task(store.save_all_configs());
    EXPECT_EQ(count_logs(spdlog::level::err, "Error saving config for guild 555: "), 1) << all_logs();
    EXPECT_EQ(captured->records().size(), 1u) << all_logs();
    EXPECT_EQ(read_file(config_dir / "456_config.json"), dovaraze::to_json_text(DovaRazeConfig{}.to_dict()));
    EXPECT_TRUE(fs::exists(config_dir / (std::string("456_config.json.corrupt-") + kStamp)));
    for (const char* name : {"abc_config.json", "007_config.json", ".42_config.json", "quarantined_users.json", "notes.txt"})
        EXPECT_EQ(read_file(config_dir / name), files.at(name)) << name;
    std::string rewritten = read_file(config_dir / "123_config.json");
    EXPECT_EQ(rewritten.find("legacy"), std::string::npos);
    EXPECT_NE(rewritten.find("        \"custom\": 9\n"), std::string::npos);
    EXPECT_NE(rewritten.find("9007199254740993"), std::string::npos);
    EXPECT_TRUE(fs::exists(config_dir / "7_config.json"));

    captured->clear();
    save(store, 555);
    EXPECT_EQ(count_logs(spdlog::level::err, "Error saving DovaRaze config for guild 555: "), 1) << all_logs();
    for (const auto& name : listing(config_dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(ConfigStoreTest, ADamagedFileFoundOnFirstUseIsMovedAsideBeforeTheDefaultsAreSaved) {
    write_file(config_dir / "77_config.json", "not json at all");
    ConfigStore store(config_dir, log, &loop.clock());
    store.get_guild_config(77).enabled = true;
    EXPECT_EQ(count_logs(spdlog::level::err, "Error loading DovaRaze config for guild 77: "), 1) << all_logs();
    save(store, 77);
    EXPECT_EQ(read_file(config_dir / (std::string("77_config.json.corrupt-") + kStamp)), "not json at all");
    EXPECT_EQ(DovaRazeConfig::from_dict(host::json::parse(read_file(config_dir / "77_config.json"))).enabled, true);

    // A second failure in the same second does not overwrite the first copy.
    write_file(config_dir / "77_config.json", "{");
    (void)store.load_config(77);
    EXPECT_EQ(read_file(config_dir / (std::string("77_config.json.corrupt-") + kStamp)), "not json at all");
    EXPECT_EQ(read_file(config_dir / (std::string("77_config.json.corrupt-") + kStamp + "-2")), "{");
}

TEST_F(ConfigStoreTest, AFailedWriteLeavesThePreviousFileIntact) {
    ConfigStore store(config_dir, log, &loop.clock());
    store.get_guild_config(5);
    save(store, 5);
    const std::string before = read_file(config_dir / "5_config.json");
    store.get_guild_config(5).whitelist.assign(40, 1234567890123456789ULL);  // a much longer text

    {
        FileSizeLimit limit(before.size());
        save(store, 5);
        loop.run_task(store.save_all_configs());
    }
    EXPECT_EQ(read_file(config_dir / "5_config.json"), before);
    EXPECT_EQ(count_logs(spdlog::level::err, "Error saving DovaRaze config for guild 5: "), 1) << all_logs();
    EXPECT_EQ(count_logs(spdlog::level::err, "Error saving config for guild 5: "), 1) << all_logs();
    EXPECT_EQ(listing(config_dir), (std::vector<std::string>{"5_config.json", "5_config.json.prev"}));
    EXPECT_EQ(read_file(config_dir / "5_config.json.prev"), before);

    // The record is unchanged and the next save writes it.
    save(store, 5);
    EXPECT_EQ(DovaRazeConfig::from_dict(host::json::parse(read_file(config_dir / "5_config.json"))).whitelist.size(), 40u);
}

// A folder that takes no new file: read-only, and (since permission bits do not bind root, which
// CI runs as) made so by means that bind root too. The save fails before anything is written, the
// error names the file being saved (never the hidden temporary), and the next save once the
// folder takes files again writes it.
TEST_F(ConfigStoreTest, AReadOnlyFolderLeavesThePreviousFileIntact) {
    struct Case {
        const char* name;
        int error_number;
        std::function<void()> block;
        std::function<void()> unblock;
    };
    const fs::path moved = root / "config-moved";
    const auto write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    std::vector<Case> cases = {
        {"the folder's path leads through a regular file", ENOTDIR,
         [&] {
             fs::rename(config_dir, moved);
             write_file(config_dir, "a file where the folder was");
         },
         [&] {
             fs::remove(config_dir);
             fs::rename(moved, config_dir);
         }},
    };
    if (::geteuid() != 0)
        cases.push_back({"the folder is read-only", EACCES,
                         [&] { fs::permissions(config_dir, write_bits, fs::perm_options::remove); },
                         [&] { fs::permissions(config_dir, write_bits, fs::perm_options::add); }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        ConfigStore store(config_dir, log, &loop.clock());
        store.get_guild_config(5).enabled = false;
        save(store, 5);
        const std::string before = read_file(config_dir / "5_config.json");
        store.get_guild_config(5).enabled = true;

        c.block();
        save(store, 5);
        loop.run_task(store.save_all_configs());
        c.unblock();

        const std::string error = dovaraze::FileError(c.error_number, config_dir / "5_config.json").what();
        EXPECT_EQ(count_logs(spdlog::level::err, "Error saving DovaRaze config for guild 5: " + error), 1) << all_logs();
        EXPECT_EQ(count_logs(spdlog::level::err, "Error saving config for guild 5: " + error), 1) << all_logs();
        EXPECT_EQ(read_file(config_dir / "5_config.json"), before);
        EXPECT_EQ(read_file(config_dir / "5_config.json.prev"), before);
        EXPECT_EQ(listing(config_dir), (std::vector<std::string>{"5_config.json", "5_config.json.prev"}));

        save(store, 5);
        EXPECT_TRUE(DovaRazeConfig::from_dict(host::json::parse(read_file(config_dir / "5_config.json"))).enabled);
    }
}

// A file damaged on disk (cut short, or nested deeper than any configuration) brings back the copy
// of its last save, with an error naming both; the defaults come only when the copy fails too.
TEST_F(ConfigStoreTest, ADamagedFileFallsBackToTheCopyOfItsLastSave) {
    const fs::path file = config_dir / "5_config.json";
    const fs::path copy = config_dir / "5_config.json.prev";
    std::string saved;
    {
        ConfigStore first(config_dir, log, &loop.clock());
        DovaRazeConfig& config = first.get_guild_config(5);
        config.enabled = true;
        config.punishment = "ban";
        save(first, 5);
        saved = read_file(file);
    }
    const std::string deep = "{\"thresholds\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> copy;  // none: no copy
        bool kept;                        // the guild keeps its saved configuration
    };
    const Case cases[] = {
        {"cut short, good copy", saved.substr(0, saved.size() / 2), saved, true},
        {"nested 100000 deep, good copy", deep, saved, true},
        {"cut short, copy cut short", saved.substr(0, saved.size() / 2), saved.substr(0, 10), false},
        {"cut short, no copy", saved.substr(0, saved.size() / 2), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_dir);
        fs::create_directories(config_dir);
        captured->clear();
        write_file(file, c.file);
        if (c.copy) write_file(copy, *c.copy);

        ConfigStore store(config_dir, log, &loop.clock());
        store.load_all_configs();
        const DovaRazeConfig& config = store.get_guild_config(5);
        EXPECT_EQ(config.enabled, c.kept);
        EXPECT_EQ(config.punishment, c.kept ? "ban" : "kick");
        EXPECT_EQ(count_logs(spdlog::level::err, "Error loading DovaRaze config for guild 5: "), 1) << all_logs();
        EXPECT_EQ(read_file(config_dir / (std::string("5_config.json.corrupt-") + kStamp)), c.file);
        const std::string fallback =
            "Loaded the previous copy " + copy.string() + " in place of the damaged file " + file.string();
        EXPECT_EQ(count_logs(spdlog::level::err, fallback), c.kept ? 1 : 0) << all_logs();
        if (c.kept) {
            // Put back at once: a restart before the next save finds the file.
            EXPECT_EQ(read_file(file), saved);
            EXPECT_EQ(read_file(copy), saved);
        } else if (c.copy) {
            EXPECT_EQ(count_logs(spdlog::level::err, "The previous copy " + copy.string() + " of the damaged file " +
                                                         file.string() + " could not be loaded either: "),
                      1)
                << all_logs();
            EXPECT_EQ(read_file(config_dir / (std::string("5_config.json.prev.corrupt-") + kStamp)), *c.copy);
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// A restart that reuses the process id finds the temporaries a crash left under that id: the
// save still goes through (a temporary's name is never one a leftover can hold), and the
// leftovers, which may as well be a live save's, are not touched here.
TEST_F(ConfigStoreTest, LeftoverTemporariesUnderTheSameProcessIdDoNotBlockTheSave) {
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::string> leftovers = {".5_config.json.tmp-" + pid, ".5_config.json.tmp-" + pid + "-0",
                                                ".5_config.json.prev.tmp-" + pid};
    for (const auto& name : leftovers) write_file(config_dir / name, "{\"half");
    ConfigStore store(config_dir, log, &loop.clock());
    store.get_guild_config(5).enabled = true;
    save(store, 5);
    EXPECT_EQ(count_logs(spdlog::level::err, "Error saving"), 0) << all_logs();
    EXPECT_TRUE(DovaRazeConfig::from_dict(host::json::parse(read_file(config_dir / "5_config.json"))).enabled);
    for (const auto& name : leftovers) EXPECT_EQ(read_file(config_dir / name), "{\"half") << name;
}

// The ten-minute save gives the loop back between stretches of its walk; guilds seen and records
// changed meanwhile neither upset the walk nor get lost: the next run writes what this one missed,
// and every file ends holding its record.
TEST_F(ConfigStoreTest, GuildsAddedAndChangedWhileASaveWalksThemAreWrittenByTheNextRun) {
    ConfigStore store(config_dir, log, &loop.clock());
    constexpr host::Snowflake kGuilds = 100;
    for (host::Snowflake id = 1; id <= kGuilds; ++id) {
        // Long whitelists make the walk take several stretches.
        auto& whitelist = store.get_guild_config(id).whitelist;
        whitelist.resize(2000);
        std::iota(whitelist.begin(), whitelist.end(), host::Snowflake{1} << 40);
    }
    bool done = false;
    host::spawn(loop.executor(), save_changed(store, &done), "save");
    const int turns = loop.run_task(grow_while_saving(store, &done, kGuilds));
    loop.run_until([&] { return done; });
    ASSERT_TRUE(done);
    EXPECT_GE(turns, 1);
    EXPECT_EQ(store.guild_configs().size(), kGuilds + static_cast<std::size_t>(turns));
    for (host::Snowflake id = 1; id <= kGuilds; ++id) EXPECT_TRUE(fs::exists(store.config_path(id))) << id;

    loop.run_task(store.save_changed_configs());
    for (const auto& [id, config] : store.guild_configs())
        EXPECT_EQ(read_file(store.config_path(id)), dovaraze::to_json_text(config.to_dict())) << id;
    EXPECT_EQ(count_logs(spdlog::level::err, ""), 0) << all_logs();
}
