#include "dovaraze/history/history_statements.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace dovaraze {

HistoryStatements::HistoryStatements(SQLite::Database& db) : db_(db) {}

HistoryStatements::~HistoryStatements() = default;

SQLite::Statement& HistoryStatements::operator()(std::string_view sql) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) it = prepared_.try_emplace(std::string(sql), db_, std::string(sql)).first;
    SQLite::Statement& statement = it->second;
    // A run that failed leaves its error on the statement: the reset that clears it may report it
    // again, which says nothing of the run to come.
    statement.tryReset();
    statement.clearBindings();
    return statement;
}

}  // namespace dovaraze
