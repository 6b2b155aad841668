#include "dovaraze/history/restoration_rows.hpp"

#include "dovaraze/history/history_statements.hpp"

#include "host/json.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <cmath>

namespace dovaraze {

using history_rows::Restoration;
using host::json;

namespace restorations_table {

const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS restorations (
    guild_id INTEGER PRIMARY KEY, who INTEGER NOT NULL, owner INTEGER NOT NULL, version_id INTEGER NOT NULL,
    version_read_at REAL NOT NULL, channel_id INTEGER NOT NULL, message_id INTEGER NOT NULL, texts TEXT NOT NULL,
    stage TEXT NOT NULL, confirmed_at REAL NOT NULL, ended_at REAL, made_roles INTEGER NOT NULL,
    made_channels INTEGER NOT NULL, made_emojis INTEGER NOT NULL, made_stickers INTEGER NOT NULL,
    positions INTEGER NOT NULL, icon INTEGER NOT NULL, failures TEXT NOT NULL, shown_title TEXT NOT NULL,
    shown_text TEXT NOT NULL, shown_color INTEGER NOT NULL);
)";

void write(HistoryStatements& sql, const std::vector<Restoration>& rows) {
    for (const Restoration& row : rows) {
        SQLite::Statement& set =
            sql("INSERT OR REPLACE INTO restorations (guild_id, who, owner, version_id, version_read_at, channel_id, "
                "message_id, texts, stage, confirmed_at, ended_at, made_roles, made_channels, made_emojis, "
                "made_stickers, positions, icon, failures, shown_title, shown_text, shown_color) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        int at = 0;
        for (const Snowflake id : {row.guild_id, row.who, row.owner}) set.bind(++at, static_cast<std::int64_t>(id));
        set.bind(++at, row.version_id);
        set.bind(++at, row.version_read_at);
        set.bind(++at, static_cast<std::int64_t>(row.channel_id));
        set.bind(++at, static_cast<std::int64_t>(row.message_id));
        set.bind(++at, row.texts);
        set.bind(++at, row.stage);
        set.bind(++at, row.confirmed_at);
        if (row.ended_at)
            set.bind(++at, *row.ended_at);
        else
            set.bind(++at);
        for (const int count : {row.roles, row.channels, row.emojis, row.stickers, row.positions})
            set.bind(++at, count);
        set.bind(++at, row.icon ? 1 : 0);
        set.bind(++at, json(row.failures).dump());
        set.bind(++at, row.shown_title);
        set.bind(++at, row.shown_text);
        set.bind(++at, static_cast<std::int64_t>(row.shown_color));
        set.exec();
        set.reset();
    }
}

namespace {

// The row's failures, as written; none (and a log line) when they are not a list of texts.
std::vector<std::string> failures_of(const std::string& text, std::int64_t guild, const Logger& log) {
    std::vector<std::string> out;
    const json list = json::parse(text, nullptr, false);
    if (list.is_array())
        for (const json& line : list)
            if (line.is_string()) out.push_back(line.get<std::string>());
    if (!list.is_array() || out.size() != list.size())
        log->error("DovaRaze: The history's row of table restorations for guild {} holds failures that are no list of "
                   "texts; they are left out",
                   guild);
    return out;
}

}  // namespace

std::vector<Restoration> load_open(SQLite::Database& db, const Logger& log, double now) {
    std::vector<Restoration> out;
    SQLite::Statement query(db, "SELECT guild_id, who, owner, version_id, version_read_at, channel_id, message_id, "
                                "texts, stage, confirmed_at, made_roles, made_channels, made_emojis, made_stickers, "
                                "positions, icon, failures, shown_title, shown_text, shown_color FROM restorations "
                                "WHERE ended_at IS NULL ORDER BY guild_id");
    while (query.executeStep()) {
        Restoration row;
        const std::int64_t guild = query.getColumn(0).getInt64();
        const std::int64_t who = query.getColumn(1).getInt64();
        const std::int64_t owner = query.getColumn(2).getInt64();
        row.version_id = query.getColumn(3).getInt64();
        row.version_read_at = query.getColumn(4).getDouble();
        const std::int64_t channel = query.getColumn(5).getInt64();
        const std::int64_t message = query.getColumn(6).getInt64();
        row.texts = query.getColumn(7).getString();
        row.stage = query.getColumn(8).getString();
        row.confirmed_at = query.getColumn(9).getDouble();
        int* counts[] = {&row.roles, &row.channels, &row.emojis, &row.stickers, &row.positions};
        bool counts_sound = true;
        for (int i = 0; i < 5; ++i) {
            const std::int64_t count = query.getColumn(10 + i).getInt64();
            counts_sound = counts_sound && count >= 0 && count < 1'000'000;
            *counts[i] = static_cast<int>(count);
        }
        row.icon = query.getColumn(15).getInt() != 0;
        const bool sound = guild > 0 && who >= 0 && owner >= 0 && channel > 0 && message > 0 && row.version_id > 0 &&
                           counts_sound && std::isfinite(row.confirmed_at) && row.confirmed_at <= now + 60 &&
                           std::isfinite(row.version_read_at);
        if (!sound) {
            log->error("DovaRaze: The history's row of table restorations for guild {} fails its checks; it is left "
                       "out",
                       guild);
            continue;
        }
        row.guild_id = static_cast<Snowflake>(guild);
        row.who = static_cast<Snowflake>(who);
        row.owner = static_cast<Snowflake>(owner);
        row.channel_id = static_cast<Snowflake>(channel);
        row.message_id = static_cast<Snowflake>(message);
        row.failures = failures_of(query.getColumn(16).getString(), guild, log);
        row.shown_title = query.getColumn(17).getString();
        row.shown_text = query.getColumn(18).getString();
        row.shown_color = static_cast<std::uint32_t>(query.getColumn(19).getInt64() & 0xFFFFFF);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace restorations_table
}  // namespace dovaraze
