// The quarantine file as the store finds it on disk: loaded (or set aside as damaged, with an
// empty table in its place), saved, and loaded again. Checked: no crash, no sanitizer report,
// and what a save writes loads back as the same table.
#include "dovaraze/core/quarantine_store.hpp"
#include "fuzz/quiet_log.hpp"
#include "fuzz/scratch_folder.hpp"
#include "host/loop.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The one folder of this process: made once, emptied for each input.
    static fuzz::ScratchFolder folder("quarantine");
    folder.reset_with("quarantined_users.json", {reinterpret_cast<const char*>(data), size});

    auto log = fuzz::quiet_logger("vk_dovaraze");
    host::EventLoop loop(host::EventLoop::Mode::virtual_time, host::VirtualStart{}, log);
    dovaraze::QuarantineStore store(folder.path(), log, &loop.clock());
    store.load_quarantined_users();
    loop.run_task(store.save_quarantined_users());

    dovaraze::QuarantineStore reread(folder.path(), log, &loop.clock());
    reread.load_quarantined_users();
    if (!(reread.quarantined_users() == store.quarantined_users())) {
        std::fprintf(stderr, "the saved quarantine table loads back different\n");
        std::abort();
    }
    return 0;
}
