// What the bot's history database holds, read the way an operator would with the sqlite3 shell:
// a query's rows as JSON objects (column name -> value), on a connection of the test's own.
#pragma once
#include "host/json.hpp"

#include <filesystem>
#include <string>

namespace testing_support {

// The database in a data folder.
std::filesystem::path history_file(const std::filesystem::path& data_folder);
// The rows `sql` gives, oldest first as the query orders them; an integer column as a number, a
// real as a number, text as text, a blob as its size, NULL as null.
host::json history_rows(const std::filesystem::path& data_folder, const std::string& sql);
// What the database holds, as text that says the same for the same facts: every table's rows (but
// the bot's runs), each as its columns, sorted, with every moment (a real number) left out.
std::string history_facts(const std::filesystem::path& data_folder);
// Runs `sql` on the database as an operator (or damage) would change it.
void history_exec(const std::filesystem::path& data_folder, const std::string& sql);

}  // namespace testing_support
