// What a guild was owed in the files the bot kept before its history database (`.owed`, the last
// good copy of it and its `.journal`), read once, at the first start, as the history's rows. The
// files are judged as the recovery judged them when it wrote them: a damaged file falls back to its
// copy, an entry no run could have written is refused alone.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"

#include <filesystem>
#include <optional>

namespace dovaraze {

// None when neither the file, its copy nor its journal holds anything sound. Runs on the history's
// thread: it touches nothing but the files.
std::optional<history_rows::DebtChanges> legacy_debt_rows(const std::filesystem::path& path, Snowflake guild_id,
                                                          const Logger& log, double now);

}  // namespace dovaraze
