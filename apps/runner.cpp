// The runner: hosts the dovaraze extension in a bot.
//
//   dovaraze_runner [scenario ...]          the demo, against the emulator in process, on virtual
//                                           time (every scenario when none is named)
//   dovaraze_runner --wire [scenario ...]   the same demo with the emulator served on loopback
//                                           sockets, the bot on its HTTPS and WSS transports
//   dovaraze_runner --demo [--wire] [scenario ...]
//                                           the demo whatever the environment holds (a token in
//                                           DISCORD_TOKEN is not used)
//   DISCORD_TOKEN=... dovaraze_runner [--shards FIRST-LAST --shard-count N]
//   dovaraze_runner --token-file FILE [--shards FIRST-LAST --shard-count N]
//                                           the bot connected to Discord until SIGINT or SIGTERM
//   dovaraze_runner --help (or -h)          the usage, on standard output
//
// Anything that begins with '-' is an option: one it does not know is refused (exit 2, the usage
// on standard error), never taken for a scenario's name.
//
// The demo plays in a folder of its own, "demo_data" under the working directory or the one
// --data DIR names. It marks a folder it makes as its own and clears only such a folder at the
// next run, and not while another demo still plays in it; any other folder is refused untouched. VK_DOVARAZE_DIR, where a live bot keeps its
// configurations, backups and quarantine records, is never read, written or cleared by the demo.
//
// Against a stand-in for Discord (a test's emulator front): --api-base URL names its REST address
// and --ca-file FILE the one certificate trusted in place of the system's store; --extension-dir
// DIR the folder the extension's library is loaded from in place of lib/ of the build tree the
// runner is in (apps/build_tree.hpp).
#include "apps/build_tree.hpp"
#include "apps/demo_folder.hpp"
#include "apps/live.hpp"
#include "scenarios/demo.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Arguments {
    bool help = false;
    bool demo = false;
    bool wire = false;
    std::optional<std::string> data;
    std::optional<std::string> token_file;
    std::optional<std::string> shards;
    std::optional<int> shard_count;
    std::optional<std::string> api_base;
    std::optional<std::string> ca_file;
    std::optional<std::string> extension_dir;
    std::vector<std::string> scenarios;
};

constexpr const char* kUsage =
    "usage: dovaraze_runner [--demo] [--wire] [--data DIR] [scenario ...]\n"
    "       DISCORD_TOKEN=... dovaraze_runner [--shards FIRST-LAST --shard-count N]\n"
    "       dovaraze_runner --token-file FILE [--shards FIRST-LAST --shard-count N]\n"
    "       dovaraze_runner --help\n";

Arguments parse(int argc, char** argv) {
    Arguments a;
    auto value = [&](int& i, const std::string& flag) {
        if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
        return std::string(argv[++i]);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Whatever else is named: the usage is all that is asked for.
            a.help = true;
            return a;
        }
        if (arg == "--demo") {
            a.demo = true;
        } else if (arg == "--wire") {
            a.wire = true;
        } else if (arg == "--data") {
            a.data = value(i, arg);
        } else if (arg == "--token-file") {
            a.token_file = value(i, arg);
        } else if (arg == "--shards") {
            a.shards = value(i, arg);
        } else if (arg == "--shard-count") {
            const std::string count = value(i, arg);
            std::size_t used = 0;
            int n = 0;
            try {
                n = std::stoi(count, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != count.size() || n < 1) throw std::invalid_argument("--shard-count needs a number of at least 1");
            a.shard_count = n;
        } else if (arg == "--api-base") {
            a.api_base = value(i, arg);
        } else if (arg == "--ca-file") {
            a.ca_file = value(i, arg);
        } else if (arg == "--extension-dir") {
            a.extension_dir = value(i, arg);
        } else if (arg.rfind("-", 0) == 0) {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            a.scenarios.push_back(arg);
        }
    }
    return a;
}

// The whole file; throws std::runtime_error naming the file (never its contents).
std::string read_file(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read the {} {}", what, path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

std::shared_ptr<spdlog::logger> console_logger(const char* name, const spdlog::sink_ptr& sink) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    return logger;
}

int play_demo(const Arguments& a) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_pattern("  [%n %^%l%$] %v");
    const std::string data_folder = a.data.value_or("demo_data");
    if (auto refusal = runner::prepare_demo_folder(data_folder)) {
        std::cerr << "error: " << *refusal << std::endl;
        return 1;
    }

    scenarios::DemoOptions options;
    options.transport = a.wire ? scenarios::DemoTransport::wire : scenarios::DemoTransport::in_process;
    options.data_folder = data_folder;
    options.extension_dir = runner::library_dir();
    options.say = [](const std::string& line) { std::cout << "* " << line << std::endl; };
    options.heading = [](const scenarios::Scenario& s) {
        std::cout << "\n== " << s.name << ": " << s.summary << " ==" << std::endl;
    };
    options.host_log = console_logger(host::kHostLogger, console);
    options.extension_log = console_logger("vk_dovaraze", console);
    scenarios::Demo demo(options);
    if (auto failure = demo.start()) {
        std::cerr << *failure << std::endl;
        return 1;
    }
    const int played = demo.play(a.scenarios);
    if (played == 0) {
        std::cerr << "no such scenario" << std::endl;
        return 2;
    }
    demo.stop();
    std::cout << "\n" << played << " scenario(s) played; data under " << data_folder << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments a;
    try {
        a = parse(argc, argv);
        if (a.help) {
            std::cout << kUsage;
            return 0;
        }
        if (a.shards && !a.shard_count) throw std::invalid_argument("--shards needs --shard-count");
    } catch (const std::invalid_argument& e) {
        std::cerr << "error: " << e.what() << "\n" << kUsage;
        return 2;
    }

    const char* env_token = std::getenv("DISCORD_TOKEN");
    if (a.demo && a.token_file) {
        std::cerr << "error: the demo runs without a token; --token-file is for the bot connected to Discord\n"
                  << kUsage;
        return 2;
    }
    const bool live = !a.demo && !a.wire && (a.token_file || (env_token && *env_token));
    if (!live) {
        if (a.shard_count || a.api_base || a.ca_file || a.extension_dir) {
            std::cerr << "error: --shards, --shard-count, --api-base, --ca-file and --extension-dir need a token "
                         "(DISCORD_TOKEN or --token-file)\n"
                      << kUsage;
            return 2;
        }
        return play_demo(a);
    }
    if (a.data) {
        std::cerr << "error: --data names the demo's folder; the bot connected to Discord keeps its files in "
                     "VK_DOVARAZE_DIR\n"
                  << kUsage;
        return 2;
    }
    if (!a.scenarios.empty()) {
        std::cerr << "error: scenarios are played by the demo, which runs without a token\n" << kUsage;
        return 2;
    }

    runner::LiveOptions o;
    try {
        o.token = trimmed(a.token_file ? read_file(*a.token_file, "token file") : std::string(env_token));
        if (o.token.empty())
            throw std::runtime_error(a.token_file ? "the token file " + *a.token_file + " is empty"
                                                  : std::string("DISCORD_TOKEN is empty"));
        if (a.ca_file) o.trusted_certificate_pem = read_file(*a.ca_file, "certificate file");
        if (a.shard_count) o.shards = host::transport::parse_shard_range(a.shards.value_or("0-" + std::to_string(*a.shard_count - 1)), *a.shard_count);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
    if (a.api_base) o.api_base = *a.api_base;
    o.extension_dir = a.extension_dir ? std::filesystem::path(*a.extension_dir) : runner::library_dir();
    return runner::run_live(o);
}
