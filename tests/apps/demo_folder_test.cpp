// The demo's folder as the runner prepares it: whatever is put in its place or inside it, only
// the folder the demo checked and marked is ever cleared.
#include "apps/demo_folder.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// A demo still playing in the folder holds its lock (as the extension does while it runs): a second
// demo named to the same folder is refused, and the first one's data is left as it is.
TEST_F(DemoFolder, AFolderADemoStillPlaysInIsRefusedAndLeftAsItIs) {
    const fs::path lock_file = demo / "dovaraze.lock";
    write_file(lock_file, "4242\n");
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto before = contents(demo);
    const auto refusal = runner::prepare_demo_folder(demo);
    ASSERT_TRUE(refusal) << "the folder of a demo still playing was cleared";
    EXPECT_NE(refusal->find("another demo is playing in " + demo.string()), std::string::npos) << *refusal;
    EXPECT_EQ(contents(demo), before);

    // Once it has ended, the folder is cleared for the next, its lock file kept.
    ::close(fd);
    EXPECT_EQ(runner::prepare_demo_folder(demo), std::nullopt);
    EXPECT_EQ(testing_support::listing(demo), (std::vector<std::string>{runner::kDemoMarker, "dovaraze.lock"}));
}

// The folder the demo makes, like every folder a bot keeps its data in, is its user's alone, and so
// is its marker.
TEST_F(DemoFolder, TheFolderTheDemoMakesIsItsUsersAlone) {
    auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); };
    EXPECT_EQ(mode(demo), 0700u);
    EXPECT_EQ(mode(demo / runner::kDemoMarker), 0600u);
}
