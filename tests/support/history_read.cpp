/*
 * Opens the SQLite database of a data folder anew for each call and closes it on return, so no
 * connection outlives a read or a change. history_rows turns a query's result into a JSON array,
 * and history_facts runs it over a fixed list of tables and reduces the rows to text two databases
 * can be compared by. history_exec is the one function here that opens the file for writing.
 */
#include "tests/support/history_read.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <vector>

namespace testing_support {

std::filesystem::path history_file(const std::filesystem::path& data_folder) {
    return data_folder / "dovaraze.sqlite3";
}

host::json history_rows(const std::filesystem::path& data_folder, const std::string& sql) {
    // Opened without the create flag, so a database that does not exist throws here instead of
    // leaving a new empty file behind.
    SQLite::Database db(history_file(data_folder).string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    host::json rows = host::json::array();
    while (query.executeStep()) {
        host::json row = host::json::object();
        for (int i = 0; i < query.getColumnCount(); ++i) {
            // SQLite types each value, not each column, so the JSON type is chosen anew for every
            // row: one column may give a number in one row and null in the next.
            const SQLite::Column column = query.getColumn(i);
            const std::string name = query.getColumnName(i);
            if (column.isNull())
                row[name] = nullptr;
            else if (column.isInteger())
                row[name] = column.getInt64();
            else if (column.isFloat())
                row[name] = column.getDouble();
            else if (column.isBlob())
                row[name] = column.getBytes();
            else
                row[name] = column.getString();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string history_facts(const std::filesystem::path& data_folder) {
    std::string out;
    for (const char* table : {"meta", "backups", "spans", "punishments", "losses", "made", "attackers", "actions"}) {
        std::vector<std::string> rows;
        for (host::json row : history_rows(data_folder, std::string("SELECT * FROM ") + table)) {
            // Reals are dropped by JSON type, not by column name. erase already returns the next
            // entry, so the iterator moves on by itself only when the entry is kept.
            for (auto it = row.begin(); it != row.end();)
                it = it->is_number_float() ? row.erase(it) : std::next(it);
            // Ids depend on the order of insertion, so the same facts stored in another order
            // would differ by them.
            row.erase("id");
            rows.push_back(row.dump());
        }
        // Sorted after the ids are gone, so row order cannot matter either; equal rows stay as
        // repeated lines, which keeps their number comparable.
        std::sort(rows.begin(), rows.end());
        out += std::string(table) + ":\n";
        for (const std::string& row : rows) out += row + "\n";
    }
    return out;
}

void history_exec(const std::filesystem::path& data_folder, const std::string& sql) {
    SQLite::Database db(history_file(data_folder).string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
}

}  // namespace testing_support
