// The upgrade from the version that kept what it remembered of each guild in files beside the
// guild's backup: at its first start the bot takes in what those files hold (what was owed, the
// attacks' spans, what was made again, the older backups) and moves each aside, and a repair the
// stop cut short goes on as it would have.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/time_text.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>

using namespace recovery_testing;

namespace legacy_import {

namespace fs = std::filesystem;

host::TimePoint time_point(double seconds) {
    using Duration = host::TimePoint::duration;
    return host::TimePoint(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

// How the version before the history wrote what a guild was owed.
enum class OwedFiles {
    // The whole file, its last good copy beside it, and a journal written after it holding the
    // last loss.
    whole_and_journal,
    // The same, and half a line at the journal's end, as a kill mid-append left it.
    torn_journal_tail,
    // Every loss in the whole file, cut in half since; its copy is sound.
    cut_in_half,
    // Every loss in the whole file, the first one's record since forged to be another item's; its
    // copy is sound.
    forged_loss,
};

// A protected guild with x-0…x-2 and m, backed up; an administrator deletes the x channels and is
// banned, the repair's first creation meets a 429 and the bot is stopped while it waits. m stands
// for an older m that a restoration made it again for. The data folder is then made what the
// version before the history left at that moment: no database, and beside backup_<guild>.json
// (dated as its snapshot) the debt, the attack's span, the record of what was made again, a
// backup of ten minutes before, and a file whose name holds no moment.
struct FolderOfBefore {
    Harness h;
    std::vector<std::string> names;
    bool journal = false;
    Snowflake m = 0, older_m = 0;
    double read_at = 0, older_at = 0, attack_from = 0;
    json losses, punished;  // as the bot noted them, rows of the history
    std::string document, older_document;

    fs::path file(const std::string& suffix) const {
        return h.backup_dir() / fmt::format("backup_{}.json{}", h.g.guild, suffix);
    }
    std::string no_moment() const { return ".20260101T250000.000000Z"; }
    // The suffixes of the files the version before the history kept beside the newest backup.
    std::vector<std::string> kept_files() const {
        std::vector<std::string> out = {".owed", ".owed.prev", ".repairs", ".restored",
                                        "." + host::format_compact_utc_micros(time_point(older_at))};
        if (journal) out.push_back(".owed.journal");
        return out;
    }

    explicit FolderOfBefore(OwedFiles owed)
        : journal(owed == OwedFiles::whole_and_journal || owed == OwedFiles::torn_journal_tail) {
        const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
        // Made by the bot of before, as its restoration made it: the audit log shows the bot made it.
        m = id_of(h.actor(h.bot_user).create_channel(h.g.guild, "m"));
        older_m = h.discord.new_id();
        h.start();
        protect(h);
        take_backup(h);
        answer_429(h, "POST", "/guilds/{guild_id}/channels", 50, h.bot_user);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        h.loop.run_for(10s);
        EXPECT_EQ(present(h, names), 0u);
        h.unload_extension();

        // What the bot noted, to be written as the files of before held it.
        const fs::path data = h.data.path();
        const std::string guild = std::to_string(h.g.guild);
        losses = history_rows(data, "SELECT * FROM losses WHERE guild_id = " + guild + " ORDER BY deleted_id");
        punished = history_rows(data, "SELECT * FROM punishments WHERE guild_id = " + guild);
        const json attackers = history_rows(data, "SELECT * FROM attackers WHERE guild_id = " + guild);
        const json actions = history_rows(data, "SELECT * FROM actions WHERE guild_id = " + guild);
        const json spans = history_rows(data, "SELECT * FROM spans WHERE guild_id = " + guild);
        const json versions = history_rows(data, "SELECT read_at FROM backups WHERE guild_id = " + guild);
        EXPECT_EQ(losses.size(), 3u);
        EXPECT_EQ(punished.size(), 1u);
        EXPECT_EQ(spans.size(), 1u);
        EXPECT_EQ(versions.size(), 1u);
        if (::testing::Test::HasFailure()) return;
        read_at = versions[0]["read_at"].get<double>();
        older_at = std::floor(read_at) - 600;
        attack_from = spans[0]["from_at"].get<double>();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(history_file(data).string() + suffix);

        // The newest backup, dated as its snapshot; the one before it held m under its older id.
        document = read_file(file(""));
        fs::last_write_time(file(""), std::chrono::file_clock::from_sys(time_point(read_at)));
        json older = json::parse(document);
        for (json& channel : older["text_channels"])
            if (channel["id"] == json(m)) channel["id"] = older_m;
        older_document = older.dump(4);
        write_file(file("." + host::format_compact_utc_micros(time_point(older_at))), older_document);
        write_file(file(no_moment()), older_document);
        write_file(file(".restored"), json{{"backup", fmt::format("backup_{}.json", h.g.guild)},
                                           {"backup_timestamp", host::format_iso8601(time_point(read_at))},
                                           {"made", {{std::to_string(older_m), m}}}}
                                          .dump(4));
        write_file(file(".repairs"),
                   json{{"guild_id", h.g.guild},
                        {"spans", {{{"what", "attack"}, {"who", h.g.admin}, {"from", attack_from}, {"to", nullptr}}}}}
                       .dump(4));

        json whole = {{"guild_id", h.g.guild}, {"generation", 1}, {"punished", json::array()},
                      {"losses", json::array()}, {"ledger", json::array()}, {"actions", json::array()}};
        for (const json& row : punished)
            whole["punished"].push_back({{"actor", row["actor"]},
                                         {"nuker", row["nuker"] != 0},
                                         {"caught_at", row["caught_at"]},
                                         {"unpunished", row["unpunished"] != 0}});
        for (const json& row : attackers)
            whole["ledger"].push_back({{"attacker", row["attacker"]},
                                       {"covered_until", row["covered_until"]},
                                       {"last_seen", row["last_seen"]}});
        for (const json& row : actions)
            whole["actions"].push_back({{"attacker", row["attacker"]},
                                        {"entry", row["entry_id"]},
                                        {"at", row["at"]},
                                        {"taken", row["taken_up"] != 0}});
        std::vector<json> lost;
        for (const json& row : losses)
            lost.push_back({{"kind", row["kind"]},
                            {"backed_up_id", row["backed_up_id"]},
                            {"deleted_id", row["deleted_id"]},
                            {"item", row["item"]},
                            {"actor", row["actor"]},
                            {"lost_at", row["lost_at"]},
                            {"read_at", row["form_read_at"]},
                            {"record", json::parse(row["record"].get<std::string>())},
                            {"children", json::parse(row["children"].get<std::string>())},
                            {"places", json::parse(row["places"].get<std::string>())},
                            {"state", row["state"]},
                            {"made_id", row["made_id"]},
                            {"reason", row["reason"]},
                            {"waits_for", row["waits_for"]}});
        for (std::size_t i = 0; i < lost.size(); ++i)
            if (!journal || i + 1 < lost.size()) whole["losses"].push_back(lost[i]);
        write_file(file(".owed.prev"), whole.dump(4));
        if (owed == OwedFiles::cut_in_half) {
            const std::string text = whole.dump(4);
            write_file(file(".owed"), text.substr(0, text.size() / 2));
        } else if (owed == OwedFiles::forged_loss) {
            json forged = whole;
            forged["losses"][0]["record"]["id"] = h.g.text;
            write_file(file(".owed"), forged.dump(4));
        } else {
            write_file(file(".owed"), whole.dump(4));
        }
        if (journal) {
            std::string lines = json{{"guild_id", h.g.guild}, {"generation", 1}}.dump() + "\n" +
                                json{{"loss", lost.back()}}.dump() + "\n";
            if (owed == OwedFiles::torn_journal_tail) lines += R"({"loss":{"kind":"text_channel","backed_up_id":)";
            write_file(file(".owed.journal"), lines);
        }
        // Nothing is made while the bot is away.
        h.loop.run_for(120s);
        EXPECT_EQ(present(h, names), 0u);
    }

    // Started on the folder: each channel made once, m left as it stands, and the owner told the
    // recovery went on after the restart.
    void expect_the_repair_goes_on() {
        h.load_extension();
        h.loop.run_for(120s);
        expect_each_once(h, names);
        expect_each_once(h, {"m"});
        EXPECT_TRUE(h.logs.extension().has_line(
            fmt::format("DovaRaze: Resuming the recovery of guild {} after {}: 3 items were still owed when the bot "
                        "stopped",
                        h.g.guild, h.g.admin)));
        const std::vector<json> alerts = direct_embeds(h, h.g.owner);
        ASSERT_FALSE(alerts.empty());
        EXPECT_NE(alerts.back().value("description", "").find("restarted"), std::string::npos) << alerts.back();
        EXPECT_NE(last_status(h).find("**Server Restored**"), std::string::npos) << last_status(h);
    }
};

}  // namespace legacy_import

using namespace legacy_import;

// The folder as the version before the history left it, with a repair cut short: after the upgrade
// the repair goes on as it would have, the history holds what the files held, each file is moved
// aside once taken in, and the newest backup stays where it is. A name that holds no moment (an
// hour 25) is no backup: it is left as it is, and not taken in.
TEST(LegacyImport, AFolderOfBeforeTheHistoryRepairsTheSameAfterTheUpgrade) {
    FolderOfBefore folder(OwedFiles::whole_and_journal);
    ASSERT_FALSE(HasFailure());
    Harness& h = folder.h;
    folder.expect_the_repair_goes_on();

    const fs::path data = h.data.path();
    const std::string guild = std::to_string(h.g.guild);
    // What was lost and who was punished, as the files held it: the losses since made.
    const json losses = history_rows(data, "SELECT * FROM losses WHERE guild_id = " + guild + " ORDER BY deleted_id");
    ASSERT_EQ(losses.size(), folder.losses.size()) << losses;
    for (std::size_t i = 0; i < losses.size(); ++i) {
        for (const char* column : {"deleted_id", "backed_up_id", "item", "actor", "lost_at", "form_read_at", "record"})
            EXPECT_EQ(losses[i][column], folder.losses[i][column]) << column;
        EXPECT_EQ(losses[i]["state"], "made");
    }
    // The punishment as the files held it; its attack reported since, by the run that went on.
    json punished = history_rows(data, "SELECT * FROM punishments WHERE guild_id = " + guild);
    ASSERT_EQ(punished.size(), 1u) << punished;
    EXPECT_EQ(punished[0]["reported"], 1) << punished;
    json expected = folder.punished;
    for (json* row : {&punished[0], &expected[0]}) row->erase("reported");
    EXPECT_EQ(punished, expected);
    // The attack's span as the files held it, closed at the upgrade, and the span of the run that
    // went on after it.
    const json spans = history_rows(data, "SELECT what, who, from_at, to_at FROM spans WHERE guild_id = " + guild +
                                              " ORDER BY id");
    ASSERT_EQ(spans.size(), 2u) << spans;
    for (const json& span : spans) {
        EXPECT_EQ(span["what"], "attack");
        EXPECT_EQ(span["who"].get<Snowflake>(), h.g.admin);
        EXPECT_EQ(span["from_at"].get<double>(), folder.attack_from);
        EXPECT_FALSE(span["to_at"].is_null());
    }
    // m, made again for its older self, and the three made since.
    const json made_m = history_rows(
        data, fmt::format("SELECT made_id FROM made WHERE guild_id = {} AND backed_up_id = {}", guild, folder.older_m));
    ASSERT_EQ(made_m.size(), 1u);
    EXPECT_EQ(made_m[0]["made_id"].get<Snowflake>(), folder.m);
    EXPECT_EQ(history_rows(data, "SELECT * FROM made WHERE guild_id = " + guild).size(), 4u);
    // The two backups, each at its moment and as written; the file whose name holds no moment is
    // none.
    const json versions = history_rows(data, "SELECT read_at, size FROM backups WHERE guild_id = " + guild +
                                                 " ORDER BY read_at");
    ASSERT_EQ(versions.size(), 2u) << versions;
    EXPECT_EQ(versions[0]["read_at"].get<double>(), folder.older_at);
    EXPECT_EQ(versions[0]["size"].get<std::size_t>(), folder.older_document.size());
    EXPECT_NEAR(versions[1]["read_at"].get<double>(), folder.read_at, 1e-6);
    EXPECT_EQ(versions[1]["size"].get<std::size_t>(), folder.document.size());

    for (const std::string& suffix : folder.kept_files()) {
        EXPECT_FALSE(fs::exists(folder.file(suffix))) << suffix;
        EXPECT_TRUE(fs::exists(folder.file(suffix + ".imported"))) << suffix;
    }
    EXPECT_EQ(read_file(folder.file(folder.no_moment())), folder.older_document);
    EXPECT_FALSE(fs::exists(folder.file(folder.no_moment() + ".imported")));
    EXPECT_TRUE(h.logs.extension().has_line(fmt::format("backup_{}.json{} names no moment; it is not taken for a "
                                                        "backup of guild {}",
                                                        h.g.guild, folder.no_moment(), h.g.guild)));
    EXPECT_EQ(read_file(folder.file("")), folder.document);
}

// The journal's last line was cut short by a kill mid-append: the line before it, the last loss,
// is taken in all the same, and each channel comes back once.
TEST(LegacyImport, ATornJournalTailLosesNothingBeforeIt) {
    FolderOfBefore folder(OwedFiles::torn_journal_tail);
    ASSERT_FALSE(HasFailure());
    folder.expect_the_repair_goes_on();
    EXPECT_EQ(history_rows(folder.h.data.path(), "SELECT * FROM losses").size(), 3u);
}

// The debt file was damaged (cut in half) or one of its losses forged (its record names another
// item) while the bot was stopped: the error is logged, the last good copy stands in for what was
// refused, and each channel comes back once.
TEST(LegacyImport, ADamagedDebtFileIsTakenInFromItsCopy) {
    struct Case {
        OwedFiles owed;
        const char* name;
        const char* logged;
    };
    const Case cases[] = {
        {OwedFiles::cut_in_half, "cut in half", "Loaded the previous copy "},
        {OwedFiles::forged_loss, "a loss whose record is another item's", "An entry of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderOfBefore folder(c.owed);
        ASSERT_FALSE(HasFailure());
        Harness& h = folder.h;
        folder.expect_the_repair_goes_on();
        EXPECT_EQ(h.logs.extension().starting(c.logged).size(), 1u);
        const std::string error = fmt::format("Error reading what guild {} is owed", h.g.guild);
        EXPECT_EQ(h.logs.extension().starting(error).size(), 1u);
        EXPECT_EQ(history_rows(h.data.path(), "SELECT * FROM losses").size(), 3u);
        if (HasFailure()) return;
    }
}

// The version before the history kept the newest backup under its own name too (its rotation cut
// short after the copy), and the folder was copied without its files' times before the upgrade:
// every file is dated at the copy. The two files alike are two versions, each at the moment its
// name or its document holds, both from before the attack: the repair reads one of them, each
// channel comes back once, and the owner is told the server is restored.
TEST(LegacyImport, AFolderCopiedWithoutTimesKeepsEachVersionAtItsMoment) {
    FolderOfBefore folder(OwedFiles::whole_and_journal);
    ASSERT_FALSE(HasFailure());
    Harness& h = folder.h;
    fs::remove(folder.file("." + host::format_compact_utc_micros(time_point(folder.older_at))));
    write_file(folder.file("." + host::format_compact_utc_micros(time_point(folder.read_at))), folder.document);
    const auto copied = std::chrono::file_clock::from_sys(time_point(h.loop.clock().time()));
    for (const auto& entry : fs::directory_iterator(h.backup_dir())) fs::last_write_time(entry.path(), copied);
    folder.expect_the_repair_goes_on();
    const json versions = history_rows(h.data.path(), fmt::format("SELECT read_at FROM backups WHERE guild_id = {} "
                                                                  "AND size = {} ORDER BY read_at",
                                                                  h.g.guild, folder.document.size()));
    ASSERT_EQ(versions.size(), 2u) << versions;
    for (const json& version : versions) EXPECT_LT(version["read_at"].get<double>(), folder.attack_from) << versions;
}
