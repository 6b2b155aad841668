// The demo's folder as the runner prepares it: whatever is put in its place or inside it, only
// the folder the demo checked and marked is ever cleared.
#include "apps/demo_folder.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;
using testing_support::write_file;

namespace {

// Every file under `folder`, by its path there, with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = testing_support::read_file(entry.path());
    return out;
}

class DemoFolder : public ::testing::Test {
protected:
    DemoFolder() {
        write_file(other / "keep.txt", "somebody's");
        write_file(other / "nested" / "deep.txt", "somebody's too");
        EXPECT_EQ(runner::prepare_demo_folder(demo), std::nullopt);
        write_file(demo / "stray.txt", "from an earlier run");
        write_file(demo / "config" / "42_config.json", "{}");
        // A link inside the folder is removed, never followed.
        fs::create_directory_symlink(other, demo / "link");
    }

    testing_support::TempDir root;
    const fs::path demo = root.path() / "demo_data";
    const fs::path other = root.path() / "other";
};

}  // namespace

// Between the check and the clearing the folder is moved away and a link to another folder put
// in its place: the folder that was checked is cleared, the other one is left as it was.
TEST_F(DemoFolder, AFolderSwappedForALinkAfterTheCheckClearsNothingOutsideIt) {
    const auto before = contents(other);
    const fs::path moved = root.path() / "moved";
    auto swap = [&] {
        fs::rename(demo, moved);
        fs::create_directory_symlink(other, demo);
    };
    EXPECT_EQ(runner::prepare_demo_folder(demo, swap), std::nullopt);
    EXPECT_EQ(contents(other), before);
    EXPECT_EQ(testing_support::listing(moved), std::vector<std::string>{runner::kDemoMarker});
}

// A link in the folder's place, even to a folder the demo made, is refused and followed nowhere.
TEST_F(DemoFolder, ALinkInTheFoldersPlaceIsRefused) {
    const fs::path link = root.path() / "linked";
    fs::create_directory_symlink(demo, link);
    const auto before = contents(demo);
    const auto refusal = runner::prepare_demo_folder(link);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("was not made by the demo"), std::string::npos) << *refusal;
    EXPECT_EQ(contents(demo), before);
    EXPECT_TRUE(fs::is_symlink(demo / "link"));
}
