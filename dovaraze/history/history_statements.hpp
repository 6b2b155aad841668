// The statements the history's writes run again and again, each prepared once on the connection it
// runs on. They belong to that connection: the store drops them with it (a file set aside, the
// copy in memory given up for the file), and a new connection prepares its own as it needs them.
#pragma once
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace dovaraze {

class HistoryStatements {
public:
    explicit HistoryStatements(SQLite::Database& db);
    ~HistoryStatements();
    HistoryStatements(const HistoryStatements&) = delete;
    HistoryStatements& operator=(const HistoryStatements&) = delete;

    // The statement of `sql`, ready to be bound and run: prepared on first use, reset since (a run
    // that failed included) with nothing bound.
    SQLite::Statement& operator()(std::string_view sql);
    // `sql` run once with `values` bound in order (an empty optional binds NULL).
    template <class... Values>
    void run(std::string_view sql, const Values&... values) {
        SQLite::Statement& statement = (*this)(sql);
        int at = 0;
        (bind(statement, ++at, values), ...);
        statement.exec();
    }

    SQLite::Database& db() { return db_; }

private:
    template <class Value>
    static void bind(SQLite::Statement& statement, int at, const Value& value) {
        statement.bind(at, value);
    }
    template <class Value>
    static void bind(SQLite::Statement& statement, int at, const std::optional<Value>& value) {
        if (value)
            statement.bind(at, *value);
        else
            statement.bind(at);
    }

    SQLite::Database& db_;
    std::map<std::string, SQLite::Statement, std::less<>> prepared_;
};

}  // namespace dovaraze
