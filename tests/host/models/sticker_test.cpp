// The host's sticker upload, against the emulated Discord: multipart/form-data, as Discord takes it.
#include "tests/host/bot_fixture.hpp"

#include "emulator/images.hpp"

using namespace commands_test;

namespace {

// Adds nothing to the fixture; it gives these tests their own suite name.
class StickerUpload : public BotFixture {};

}  // namespace

TEST_F(StickerUpload, GoesOutAsMultipartFormData) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string content_type;
        int format_type;
    };
    // Both files go up under the same name, "sticker.bin", so the expected content type cannot
    // come from the extension and has to follow from the leading bytes.
    const Case cases[] = {
        {"a PNG", emulator::tiny_png(3), "image/png", 1},
        {"a GIF", "GIF89a-sticker", "image/gif", 4},
    };
    auto guild = bot->get_guild(g.guild);
    ASSERT_TRUE(guild);
    for (const auto& c : cases) {
        host::File file{c.bytes, "sticker.bin"};
        auto sticker = loop.run_task(guild->create_sticker("Wave", "A friendly wave", "wave", file, std::string("art")));
        ASSERT_TRUE(sticker) << c.what;
        EXPECT_EQ(sticker->format_type, c.format_type) << c.what;
        // The upload has run to its end by now, so the journal's last entry is its request. The
        // reference is used only before the next upload adds to the journal.
        const auto& sent = discord.journal().entries().back();
        EXPECT_EQ(sent.status, 200) << c.what;
        // The request must carry a form and no other body. The ASSERTs on the form and its file
        // come before they are dereferenced.
        EXPECT_FALSE(sent.body.has_value()) << c.what;
        ASSERT_TRUE(sent.form.has_value()) << c.what;
        EXPECT_EQ(sent.form->field("name"), std::optional<std::string>("Wave")) << c.what;
        EXPECT_EQ(sent.form->field("description"), std::optional<std::string>("A friendly wave")) << c.what;
        EXPECT_EQ(sent.form->field("tags"), std::optional<std::string>("wave")) << c.what;
        ASSERT_NE(sent.form->file("file"), nullptr) << c.what;
        EXPECT_EQ(sent.form->file("file")->bytes, c.bytes) << c.what;
        EXPECT_EQ(sent.form->file("file")->content_type, c.content_type) << c.what;
        EXPECT_EQ(sent.reason, std::optional<std::string>("art")) << c.what;
    }
    // One sticker for each row, so the count must grow with the table; it also shows that the
    // guild started with none.
    EXPECT_EQ(discord.stickers(g.guild).size(), 2u);
}
