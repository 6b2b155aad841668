// The files the stores keep beside the copy of their last save: what a missing file brings back,
// and what keeping the copy costs each save.
#include "dovaraze/core/json_file.hpp"
#include "tests/dovaraze/core/support.hpp"

#include "tests/support/disk_calls.hpp"

#include <chrono>
#include <optional>

using dovaraze::KeptJsonFiles;
using dovaraze::MissingFile;
using namespace core_test;

namespace {

class KeptJsonFilesTest : public CoreTest {};

const auto kSaveTime = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));

host::json load(KeptJsonFiles& files, const fs::path& path, int* reports) {
    auto loaded = files.load(
        path, [](const host::json& value) { return value; }, [reports](const std::string&) { ++*reports; }, kSaveTime);
    return loaded.value_or(nullptr);
}

}  // namespace

// Saving a kept file waits for the disk no more than writing the file alone: the copy is there
// for damage done from outside, which the file's own flushed, atomic write does not guard
// against, and each item the record of what was made again notes pays for a save in its guild's
// turn. The copy still holds the whole save.
TEST_F(KeptJsonFilesTest, KeepingTheCopyCostsTheSaveNoWaitForTheDisk) {
    const fs::path file = config_dir / "5_config.json";
    const std::string text = "{\n    \"enabled\": true\n}";
    std::size_t alone = 0;
    {
        // Every wait for the disk asked for the folder's files and the folder itself.
        testing_support::SyncCount disk_waits(config_dir);
        dovaraze::write_file_atomic(config_dir / "alone.json", text);
        alone = disk_waits.syncs(config_dir).all;
    }
    ASSERT_GT(alone, 0u) << "the counter misses the writer's waits";

    KeptJsonFiles files(log);
    testing_support::SyncCount disk_waits(config_dir);
    for (int save = 0; save < 3; ++save) files.save(file, text, kSaveTime);
    EXPECT_EQ(disk_waits.syncs(config_dir).all, 3 * alone);
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(read_file(dovaraze::previous_copy_path(file)), text);
    EXPECT_EQ(listing(config_dir), (std::vector<std::string>{"5_config.json", "5_config.json.prev", "alone.json"}));
}

// A file gone while its copy stays: a store that asks for it (the record of what was made again,
// which no one removes on purpose) gets the copy, put back in the file's place with one error;
// any other (a configuration someone removed to start afresh) starts from nothing, copy untouched.
TEST_F(KeptJsonFilesTest, AMissingFileBringsBackItsCopyOnlyForTheStoreThatAsks) {
    const fs::path file = config_dir / "5_config.json";
    const fs::path copy = dovaraze::previous_copy_path(file);
    const std::string saved = "{\n    \"enabled\": true\n}";
    for (MissingFile missing : {MissingFile::absent, MissingFile::load_copy}) {
        const bool loads = missing == MissingFile::load_copy;
        SCOPED_TRACE(loads ? "load_copy" : "absent");
        fs::remove_all(config_dir);
        fs::create_directories(config_dir);
        captured->clear();
        write_file(copy, saved);

        KeptJsonFiles files(log, missing);
        int reports = 0;
        EXPECT_EQ(load(files, file, &reports), loads ? host::json::parse(saved) : host::json(nullptr));
        EXPECT_EQ(reports, 0);
        EXPECT_EQ(count_logs(spdlog::level::err, "Loaded the previous copy " + copy.string() +
                                                     " in place of the missing file " + file.string()),
                  loads ? 1 : 0)
            << all_logs();
        EXPECT_EQ(logs().size(), loads ? 1u : 0u) << all_logs();
        EXPECT_EQ(read_file(copy), saved);
        EXPECT_EQ(fs::exists(file), loads);
        if (loads) EXPECT_EQ(read_file(file), saved);
    }
}
