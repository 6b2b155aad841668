// What the host sends reaches Discord within its limits, whatever the path (a send, an edit, a
// webhook post): texts too long are cut by characters and end in "...", empty field texts are
// filled in, and nothing is refused for its length.
#include "host/text.hpp"
#include "tests/host/bot_fixture.hpp"

#include <functional>

namespace commands_test {
namespace {

// Repeats by unit, not by byte, so a multi-byte character can be used: 2001 times a four-byte
// emoji is 2001 characters in 8004 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The characters an embed counts towards Discord's total of 6000.
std::size_t embed_chars(const json& embed) {
    // Counts code points, not bytes, and gives 0 for a key the embed lacks. A key that is present
    // must hold a string, or get throws.
    auto chars = [](const json& object, const char* key) {
        return object.contains(key) ? host::code_points(object[key].get<std::string>()) : 0;
    };
    std::size_t n = chars(embed, "title") + chars(embed, "description");
    if (embed.contains("footer")) n += chars(embed["footer"], "text");
    if (embed.contains("author")) n += chars(embed["author"], "name");
    for (const auto& field : embed.value("fields", json::array())) n += chars(field, "name") + chars(field, "value");
    return n;
}

// Adds to the bot fixture one way to post in the guild's text channel and read back what was
// stored, so the tests compare the received JSON and not the object they built.
class OutgoingTexts : public BotFixture {
protected:
    host::ChannelPtr channel() { return bot->get_guild(g.guild)->get_channel(g.text); }
    // Runs the send to its end on the loop before reading the last message; read earlier, it would
    // still be the previous one. A plain string converts to a MessageSend here, as the content
    // test relies on.
    json send(host::MessageSend message) {
        loop.run_task(channel()->send(std::move(message)));
        return last_message();
    }
};

// Four-byte characters: a cut inside one would leave text that is not UTF-8.
TEST_F(OutgoingTexts, ContentIsCutByCharactersOnEveryPath) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The limit is 2000 characters with the dots included, so one character too many costs four:
    // 2001 become 1997 plus "...". The first row is exactly at the limit and 8000 bytes long, so a
    // limit counted in bytes would fail it.
    const Case cases[] = {
        {repeat("🎉", 2000), repeat("🎉", 2000)},
        {repeat("🎉", 2001), repeat("🎉", 1997) + "..."},
        {std::string(5000, 'a'), std::string(1997, 'a') + "..."},
    };
    auto webhook = loop.run_task(channel()->create_webhook("poster"));
    for (const Case& c : cases) {
        // The trace shows the size in bytes: 8000, 8004 and 5000 for the three rows.
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(send(c.text)["content"], c.expected);

        // A fresh short message is posted for the edit, so if the edit did nothing, the last
        // message would read "short" and the check would fail.
        auto message = loop.run_task(channel()->send(std::string("short")));
        host::MessageEdit edit;
        edit.content = c.text;
        loop.run_task(message->edit(std::move(edit)));
        EXPECT_EQ(last_message()["content"], c.expected);

        host::WebhookSend post;
        post.content = c.text;
        post.wait = true;
        loop.run_task(webhook->send(std::move(post)));
        EXPECT_EQ(last_message()["content"], c.expected);
    }
}

TEST_F(OutgoingTexts, EmbedTextsKeepToTheirLimitsAndTheMessagesTotal) {
    const std::string zwsp = host::kEmptyFieldText;
    struct Case {
        const char* name;
        std::vector<host::Embed> embeds;
        // Each check returns void, which ASSERT_* needs. A failed ASSERT there leaves only the
        // check, and the edit half of the loop still runs.
        std::function<void(const json& embeds)> check;
    };
    auto embed = [](std::function<void(host::Embed&)> fill) {
        host::Embed e;
        fill(e);
        return e;
    };
    const Case cases[] = {
        {"each text to its own limit",
         {embed([](host::Embed& e) {
             // The four cut texts come to 256 + 4096 + 256 + 1024 = 5632 characters, under 6000,
             // so only the limits of the single texts are at work here.
             e.title = std::string(300, 't');
             e.description = repeat("é", 5000);
             e.add_field(std::string(300, 'n'), std::string(2000, 'v'), false);
         })},
         [](const json& embeds) {
             EXPECT_EQ(embeds[0]["title"], std::string(253, 't') + "...");
             EXPECT_EQ(embeds[0]["description"], repeat("é", 4093) + "...");
             EXPECT_EQ(embeds[0]["fields"][0]["name"], std::string(253, 'n') + "...");
             EXPECT_EQ(embeds[0]["fields"][0]["value"], std::string(1021, 'v') + "...");
         }},
        {"author and footer",
         {embed([](host::Embed& e) {
             // Author names stop at 256 characters and footers at 2048, dots included; together
             // 2304, far from the total.
             e.set_author(std::string(300, 'a'));
             e.set_footer(std::string(3000, 'f'));
         })},
         [](const json& embeds) {
             EXPECT_EQ(embeds[0]["author"]["name"], std::string(253, 'a') + "...");
             EXPECT_EQ(embeds[0]["footer"]["text"], std::string(2045, 'f') + "...");
         }},
        {"25 fields at most",
         {embed([](host::Embed& e) {
             for (int i = 0; i < 30; ++i) e.add_field("f" + std::to_string(i), "v", true);
         })},
         [](const json& embeds) {
             // The size is asserted before index 24 is read. Finding "f24" there shows that the
             // first 25 fields stay in order and the surplus falls off the end.
             ASSERT_EQ(embeds[0]["fields"].size(), 25u);
             EXPECT_EQ(embeds[0]["fields"][24]["name"], "f24");
         }},
        {"empty and blank field texts",
         {embed([](host::Embed& e) {
             e.add_field("", "value", false);
             e.add_field("name", "", false);
             // A name of only whitespace counts as empty and gets the same filler, while its value
             // stays untouched.
             e.add_field(" \n", "kept", false);
         })},
         [zwsp](const json& embeds) {
             const json& f = embeds[0]["fields"];
             EXPECT_EQ(f[0]["name"], zwsp);
             EXPECT_EQ(f[0]["value"], "value");
             EXPECT_EQ(f[1]["value"], zwsp);
             EXPECT_EQ(f[2]["name"], zwsp);
             EXPECT_EQ(f[2]["value"], "kept");
         }},
        {"the last fields give way to the total",
         {embed([](host::Embed& e) {
             // Each field counts 2 + 1000 = 1002 characters. Five take 5010 and leave 990; the
             // sixth spends 2 on its name and 988 on its value, which is 985 plus the dots.
             // Nothing is left for f6 to f9.
             for (int i = 0; i < 10; ++i) e.add_field("f" + std::to_string(i), std::string(1000, 'x'), false);
         })},
         [](const json& embeds) {
             const json& f = embeds[0]["fields"];
             ASSERT_EQ(f.size(), 6u);
             EXPECT_EQ(f[4]["value"], std::string(1000, 'x'));
             EXPECT_EQ(f[5]["name"], "f5");
             EXPECT_EQ(f[5]["value"], std::string(985, 'x') + "...");
         }},
        {"two embeds share the total",
         {embed([](host::Embed& e) { e.description = std::string(4096, 'a'); }),
          embed([](host::Embed& e) {
              // The first embed takes 4096 of the 6000 and leaves 1904. The title uses 6, the
              // description gets 1898, cut to 1895 plus the dots, and the footer finds nothing
              // left and is dropped whole.
              e.title = "second";
              e.description = std::string(4096, 'b');
              e.set_footer("gone");
          })},
         [](const json& embeds) {
             EXPECT_EQ(embeds[0]["description"], std::string(4096, 'a'));
             EXPECT_EQ(embeds[1]["title"], "second");
             EXPECT_EQ(embeds[1]["description"], std::string(1895, 'b') + "...");
             EXPECT_FALSE(embeds[1].contains("footer"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::MessageSend message;
        // Copied, not moved: the same embeds are needed again for the edit below and for the size
        // check.
        message.embeds = c.embeds;
        json stored = send(std::move(message))["embeds"];
        ASSERT_EQ(stored.size(), c.embeds.size());
        std::size_t total = 0;
        // Summed over all embeds of the message, since they share one total; the two-embed case
        // lands on exactly 6000.
        for (const auto& e : stored) total += embed_chars(e);
        EXPECT_LE(total, 6000u);
        c.check(stored);

        // An edit carries its embeds within the same limits.
        auto posted = loop.run_task(channel()->send(std::string("short")));
        host::MessageEdit edit;
        edit.embeds = c.embeds;
        loop.run_task(posted->edit(std::move(edit)));
        // Compared with what the send stored, so both paths must fit the same embeds in the same
        // way, down to the cut texts and dropped fields.
        EXPECT_EQ(last_message()["embeds"], stored);
    }
}

// What a message held is kept as it was: only what goes out is fitted.
TEST_F(OutgoingTexts, AnEmbedsOwnRecordIsNotCut) {
    // Both texts are ones that sending would change: a description past 4096 characters and a
    // field with an empty name. Nothing is sent here, so to_json has to give them back as they
    // were set.
    host::Embed e("title", std::string(5000, 'd'));
    e.add_field("", "", false);
    const json record = e.to_json();
    EXPECT_EQ(record["description"], std::string(5000, 'd'));
    EXPECT_EQ(record["fields"][0]["name"], "");
}

}  // namespace
}  // namespace commands_test
