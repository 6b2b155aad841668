// A guild's configuration file as the store finds it on disk: loaded (or set aside as damaged,
// with the defaults in its place), saved, and loaded again. Checked: no crash, no sanitizer
// report, and what a save writes loads back as the same record.
#include "dovaraze/core/config_store.hpp"
#include "fuzz/quiet_log.hpp"
#include "fuzz/scratch_folder.hpp"
#include "host/loop.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr dovaraze::Snowflake guild = 1190000000000000001;
    // The one folder of this process: made once, emptied for each input.
    static fuzz::ScratchFolder folder("config");
    folder.reset_with(std::to_string(guild) + "_config.json", {reinterpret_cast<const char*>(data), size});

    auto log = fuzz::quiet_logger("vk_dovaraze");
    host::EventLoop loop(host::EventLoop::Mode::virtual_time, host::VirtualStart{}, log);
    dovaraze::ConfigStore store(folder.path(), log, &loop.clock());
    const dovaraze::DovaRazeConfig& loaded = store.get_guild_config(guild);
    loop.run_task(store.save_config(guild));

    dovaraze::ConfigStore reread(folder.path(), log, &loop.clock());
    if (!(reread.load_config(guild) == loaded)) {
        std::fprintf(stderr, "the saved configuration loads back different:\n%s\n",
                     dovaraze::to_json_text(loaded.to_dict()).c_str());
        std::abort();
    }
    return 0;
}
