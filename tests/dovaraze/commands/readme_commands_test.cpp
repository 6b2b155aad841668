// The README's command tables are what administrators go by: every command the bot registers has
// exactly one row, every row names a command the bot registers, its example invokes that command,
// and "Who may use it" says whom the command's checks let through.
#include "tests/dovaraze/commands/commands_support.hpp"

#include "host/bot.hpp"
#include "host/commands.hpp"

#include <map>
#include <set>
#include <sstream>

namespace commands_test {
namespace {

// The header every command table of the README opens with.
constexpr const char* kTableHeader = "| Command | Who may use it | What it does | Example |";

struct Row {
    std::string command;  // the qualified name, as between the backquotes of the first cell
    std::string who;
    std::string example;  // as between the backquotes of the last cell
    int line = 0;
};

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "`x`" gives "x"; anything else is left as it is (and then names no command).
std::string unquoted(const std::string& cell) {
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
    return cell;
}

// The rows of every table under kTableHeader, in the order the README has them.
std::vector<Row> command_rows(const std::string& readme) {
    std::vector<Row> rows;
    std::istringstream lines(readme);
    std::string line;
    bool in_table = false;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line == kTableHeader) {
            in_table = true;
            std::getline(lines, line);  // the separator row
            ++number;
            continue;
        }
        if (!in_table) continue;
        if (line.empty() || line.front() != '|') {
            in_table = false;
            continue;
        }
        std::vector<std::string> cells;
        std::size_t start = 1;
        for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
            cells.push_back(trimmed(line.substr(start, bar - start)));
            start = bar + 1;
        }
        EXPECT_EQ(cells.size(), 4u) << "README.md:" << number << " is not a row of four cells: " << line;
        if (cells.size() != 4) continue;
        rows.push_back({unquoted(cells[0]), cells[1], unquoted(cells[3]), number});
    }
    return rows;
}

// The qualified names of the entry and of everything below it.
void collect(const host::CommandPtr& entry, std::vector<std::string>& names) {
    names.push_back(entry->qualified_name());
    if (const auto* group = dynamic_cast<const host::Group*>(entry.get()))
        for (const auto& child : group->commands()) collect(child, names);
}

class ReadmeCommandsTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        const std::filesystem::path path = source_tree() / "README.md";
        readme = read_file(path);
        ASSERT_FALSE(readme.empty()) << "cannot read " << path;
        rows = command_rows(readme);
        ASSERT_FALSE(rows.empty()) << "README.md has no table headed " << kTableHeader;
    }

    // Every command the bot answers to, as the host's router holds them once the extension is loaded.
    std::vector<std::string> registered() {
        std::vector<std::string> names;
        for (const auto& root : h.bot->commands().roots()) collect(root, names);
        return names;
    }

    std::string readme;
    std::vector<Row> rows;
};

TEST_F(ReadmeCommandsTest, EveryRegisteredCommandHasOneRowAndEveryRowNamesOne) {
    const std::vector<std::string> commands = registered();
    ASSERT_FALSE(commands.empty());
    std::map<std::string, int> rows_per_command;
    for (const Row& row : rows) ++rows_per_command[row.command];

    for (const std::string& command : commands)
        EXPECT_EQ(rows_per_command[command], 1) << "`" << command << "` should have exactly one row in README.md";
    const std::set<std::string> known(commands.begin(), commands.end());
    for (const Row& row : rows) {
        EXPECT_TRUE(known.contains(row.command))
            << "README.md:" << row.line << " names `" << row.command << "`, which the bot does not register";
        // The example is the command typed with the prefix, then its arguments if any.
        const std::string typed = "!" + row.command;
        EXPECT_TRUE(row.example == typed || row.example.starts_with(typed + " "))
            << "README.md:" << row.line << ": the example `" << row.example << "` does not invoke `" << row.command
            << "`";
    }
}

TEST_F(ReadmeCommandsTest, WhoMayUseItIsWhomTheChecksLetThrough) {
    // An administrator the owner trusts, and one the owner does not.
    const Snowflake trusted = h.g.admin;
    const Snowflake other = h.discord.create_user("other-admin");
    h.discord.add_member(h.g.guild, other, {h.g.admin_role});
    h.settle();
    config().whitelist.push_back(trusted);

    // Whom each answer of the column lets through: the owner, the trusted administrator, the other.
    struct Admitted {
        bool owner, trusted, other;
        bool operator==(const Admitted&) const = default;
    };
    const std::map<std::string, Admitted> meaning{
        {"any administrator", {true, true, true}},
        {"owner and whitelisted administrators", {true, true, false}},
        {"owner only", {true, false, false}},
    };

    auto admitted = [&](const host::CommandPtr& command, Snowflake author) {
        auto ctx = std::make_shared<host::Context>();
        ctx->bot = h.bot.get();
        ctx->guild = h.guild();
        ctx->author = ctx->guild->get_member(author);
        ctx->channel = ctx->guild->get_channel(h.g.text);
        ctx->channel_id = h.g.text;
        ctx->prefix = "!";
        ctx->command = command;
        ctx->invoked_with = command->name();
        try {
            // What the member meets on the way to the command: its group's checks, then its own.
            for (const host::Command* entry = command.get(); entry; entry = entry->parent()) entry->run_checks(*ctx);
        } catch (const host::CheckFailure&) {
            return false;
        }
        return true;
    };

    for (const Row& row : rows) {
        const host::CommandPtr command = h.bot->commands().get(row.command);
        if (!command) continue;  // reported by the test above
        const auto expected = meaning.find(row.who);
        if (expected == meaning.end()) {
            ADD_FAILURE() << "README.md:" << row.line << ": \"" << row.who << "\" is none of the answers the README "
                          << "uses for who may use a command";
            continue;
        }
        const Admitted actual{admitted(command, h.g.owner), admitted(command, trusted), admitted(command, other)};
        EXPECT_TRUE(actual == expected->second)
            << "README.md:" << row.line << " says `" << row.command << "` may be used by: " << row.who
            << "; its checks let through the owner: " << actual.owner << ", a whitelisted administrator: "
            << actual.trusted << ", another administrator: " << actual.other;
    }
}

}  // namespace
}  // namespace commands_test
