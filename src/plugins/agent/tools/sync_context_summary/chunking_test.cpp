/*
 * Pins the exact limits of splitting, packing, fence removal and the model calls, mostly with one
 * case at a limit and one just past it. The SummaryChunking tests run on plain values and a fake
 * reader. The SummaryModelTest ones script a local peer's answers, run the fold against it, then
 * read back the requests to check what the model was sent. The script has to be set before the
 * call it serves, and inputs() read before the next script.
 */
#include "plugins/agent/tools/sync_context_summary/chunking.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::sync_context_summary {
namespace {

using NJson = nlohmann::json;

std::string letters(std::size_t n, char c = 'a') { return std::string(n, c); }
// n characters of two bytes each.
std::string wide(std::size_t n) {
    std::string out;
    // U+00E9 takes two bytes, so code that counted bytes in place of characters would see twice
    // the length and miss the expected limits.
    for (std::size_t i = 0; i < n; ++i) out += "\xc3\xa9";
    return out;
}
std::size_t chars(std::string_view text) { return util::text::character_count(text); }

TEST(SummaryChunking, SplitCharsCutsBetweenCharacters) {
    EXPECT_TRUE(split_chars("", 3).empty());
    EXPECT_EQ(split_chars("abc", 3), (std::vector<std::string_view>{"abc"}));
    EXPECT_EQ(split_chars("abcd", 3), (std::vector<std::string_view>{"abc", "d"}));
    const std::string text = wide(5);
    // Five characters in pieces of two give 2, 2 and 1; a cut by bytes would give single
    // characters instead.
    EXPECT_EQ(split_chars(text, 2),
              (std::vector<std::string_view>{"\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
    // A four-byte character between two one-byte ones stays whole even at one character per piece.
    EXPECT_EQ(split_chars("a\xf0\x9f\x98\x80z", 1), (std::vector<std::string_view>{"a", "\xf0\x9f\x98\x80", "z"}));
}

TEST(SummaryChunking, PackingFollowsTheLimitInCharacters) {
    struct Case {
        const char* name;
        std::vector<std::string> entities;
        // Expected length of each chunk in order, counting the "\n" separators.
        std::vector<std::size_t> chunk_characters;
    };
    // The separator decides the close cases: 40000 + 1 + 40000 is 80001 and splits, 39999 + 1 +
    // 39999 is 79999 and does not. In the greedy case the first three make exactly 80000, so the
    // last 2 characters stand alone; one character more in the third entity moves that entity to a
    // new chunk, leaving 70001.
    const std::vector<Case> cases{
        {"nothing", {}, {}},
        {"80000 stays whole", {wide(80000)}, {80000}},
        {"two of 40000 apart", {letters(40000), wide(40000)}, {40000, 40000}},
        {"two of 39999 together", {letters(39999), wide(39999)}, {79999}},
        {"greedy in order", {letters(50000), letters(20000), letters(9998), letters(2)}, {80000, 2}},
        {"one over", {letters(50000), letters(20000), letters(9999)}, {70001, 9999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = pack_chunks(c.entities, chunk_limit);
        std::vector<std::size_t> sizes;
        for (const auto& chunk : chunks) sizes.push_back(chars(chunk));
        EXPECT_EQ(sizes, c.chunk_characters);
    }
    EXPECT_EQ(pack_chunks({"a", "b"}, chunk_limit), std::vector<std::string>{"a\nb"});
}

TEST(SummaryChunking, AnOversizedEntityTravelsAsNumberedFragments) {
    // Leaves 80 characters for the JSON around the page, which needs 53 of them.
    const std::string html = wide(80001 - 80);
    std::string entity = NJson{{"deleted", false}, {"html", html}, {"id", "app-1"}, {"type", "app"}}.dump();
    // Spaces after the closing brace are still valid JSON, so the entity can be padded to exactly
    // one character over the limit and keep a readable id and type.
    entity += std::string(80001 - chars(entity), ' ');
    ASSERT_EQ(chars(entity), 80001u);
    const auto chunks = pack_chunks({entity}, chunk_limit);
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        for (const auto line : split_chars(chunk, chunk_limit)) (void)line;
        // Fragments are gathered across chunks, so the test does not depend on how many share one.
        // A raw "\n" can only be a separator here, as line breaks inside a fragment would be
        // escaped.
        std::size_t start = 0;
        for (std::size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(chunk.substr(start, end - start));
        }
        lines.push_back(chunk.substr(start));
    }
    ASSERT_EQ(lines.size(), 4u);
    std::string joined;
    // The piece size is 80000 / 3 = 26666. Three pieces cover 79998 of the 80001 characters and
    // leave 3.
    const std::vector<std::size_t> sizes{26666, 26666, 26666, 3};
    for (std::size_t at = 0; at < 4; ++at) {
        SCOPED_TRACE(at);
        const NJson fragment = NJson::parse(lines[at]);
        EXPECT_EQ(fragment["type"], "entity_fragment");
        EXPECT_EQ(fragment["entityType"], "app");
        EXPECT_EQ(fragment["entityId"], "app-1");
        EXPECT_EQ(fragment["part"], at + 1);
        EXPECT_EQ(fragment["totalParts"], 4);
        EXPECT_EQ(chars(fragment["serializedEntityFragment"].get<std::string>()), sizes[at]);
        joined += fragment["serializedEntityFragment"].get<std::string>();
    }
    // The fragments lose nothing, not even the padding.
    EXPECT_EQ(joined, entity);
    EXPECT_TRUE(lines[0].starts_with(R"({"entityId":"app-1","entityType":"app","part":1,"serializedEntityFragment":)"));

    // Text that does not parse is still split, with null in place of the id and type.
    const NJson unread = NJson::parse(entity_parts("not json", 3).front());
    EXPECT_TRUE(unread["entityId"].is_null());
    EXPECT_TRUE(unread["entityType"].is_null());
}

TEST(SummaryChunking, EntityTextsAreCompactWithSortedKeys) {
    EXPECT_EQ(
        note_changes({{"n1", "Buy \"milk\"", false, "2024-05-01 10:00:00+00"}, {"n2", "gone", true, "t2"}}),
        (std::vector<std::string>{
            R"({"content":"Buy \"milk\"","deleted":false,"id":"n1","type":"note","updatedAt":"2024-05-01 10:00:00+00"})",
            R"({"deleted":true,"id":"n2","type":"note","updatedAt":"t2"})"}));

    // Reads run at once; results stay in row order whatever order they end in.
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const TabSourceReader read = blocking_reader([&](const std::string& id) -> std::expected<std::string, std::string> {
        // Raises `most` to the highest number of reads seen at once. A failed exchange reloads
        // `seen`, so the loop ends once another thread has stored an equal or higher number.
        const int now = ++running;
        for (int seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {}
        // Holds a read open until five have been seen together, so they must overlap for the test
        // to pass quickly. The bound of 30000 waits of 1 ms lets a sequential implementation fail
        // the check below instead of hanging.
        for (int spins = 0; spins < 30000 && most < 5; ++spins)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        // Two read errors and one page a single byte over the limit cover both kinds of skip,
        // while a1 and a3 succeed.
        if (id == "a2" || id == "a4") return std::unexpected("tab " + id + " is not loaded");
        if (id == "a5") return std::string(max_page_bytes + 1, 'x');
        return "<p>" + id + "</p>";
    });
    // Five live rows with two deleted ones among them, so that moving the tombstones to the front
    // shows in the result.
    const std::vector<AppRow> apps{
        {"a1", "One", "https://one.example", false, "t1"},   {"a2", "Two", "https://two.example", false, "t2"},
        {"d1", "Old", "https://old.example", true, "t3"},    {"a3", "Three", "https://three.example", false, "t4"},
        {"a4", "Four", "https://four.example", false, "t5"}, {"a5", "Huge", "https://huge.example", false, "t6"},
        {"d2", "Older", "https://older.example", true, "t7"}};
    const AppChanges changes = app_changes(apps, read);
    EXPECT_EQ(most.load(), 5) << "every live app's read runs at the same time";
    EXPECT_EQ(changes.apps_read, 2u);
    // The skips keep row order. Both sizes in the last text read 4096 because 4194305 / 1024 is
    // rounded down.
    EXPECT_EQ(changes.skipped,
              (std::vector<SkippedApp>{{"a2", "tab a2 is not loaded"},
                                       {"a4", "tab a4 is not loaded"},
                                       {"a5", "The page is too large to summarise (4096 KiB, limit 4096 KiB)"}}));
    // d1 and d2 come first although live rows stand before them, then the pages read, in row
    // order.
    EXPECT_EQ(
        changes.entities,
        (std::vector<std::string>{
            R"({"deleted":true,"id":"d1","type":"app","updatedAt":"t3"})",
            R"({"deleted":true,"id":"d2","type":"app","updatedAt":"t7"})",
            R"({"deleted":false,"html":"<p>a1</p>","id":"a1","name":"One","type":"app","updatedAt":"t1","url":"https://one.example"})",
            R"({"deleted":false,"html":"<p>a3</p>","id":"a3","name":"Three","type":"app","updatedAt":"t4","url":"https://three.example"})"}));
}

TEST(SummaryChunking, OnlyALeadingFenceAndItsTagAreStripped) {
    // The break before a closing fence stays here and is trimmed later by summarize_chunk. An
    // unknown tag such as json is kept as text, "markdow" matches no tag, and "mdx" loses only its
    // "md". In "```\n```" the line break goes first, after which the remaining fence counts as the
    // closing one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"```markdown\n# Heading\n```", "# Heading\n"},
        {"```md\r\n\r\n# H\n```", "# H\n"},
        {"```json\n{}\n```", "json\n{}\n"},
        {"# Heading\n```", "# Heading\n```"},
        {"```markdown", ""},
        {"```markdow", "markdow"},
        {"```", ""},
        {"````", "`"},
        {"```\n```", ""},
        {"```mdx\ntext", "x\ntext"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(strip_code_fence(in), out);
    }
}

// Runs the real client against a scripted local peer, so the tests cover the request as sent and
// not just the arguments of summarize.
class SummaryModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can use m_peer and
        // m_model unchecked.
        if (!llm::testing::LlmPeer::available()) GTEST_SKIP() << "node is not installed (scripts/setup)";
        auto peer = llm::testing::LlmPeer::start();
        ASSERT_TRUE(peer) << peer.error().to_string();
        m_peer = std::move(*peer);
        m_model.emplace(SummaryModel{llm::ProviderClient::make(m_peer->base(), llm::SecretBuffer("test-key")).value(),
                                     "summary-model"});
    }
    // The model inputs of every request since the script was set.
    std::vector<NJson> inputs() const {
        // Besides collecting the inputs, this checks the parts common to all requests:
        // instructions, token limit, model name and the absence of tools.
        std::vector<NJson> out;
        const Json requests = m_peer->requests().value();
        for (const auto& request : requests) {
            const auto& raw = request["body"];
            // The recorded body may be a string or already JSON; both are brought to the
            // sorted-key type, so dumps can be compared as text.
            const NJson body = NJson::parse(raw.is_string() ? raw.get<std::string>() : raw.dump());
            EXPECT_EQ(body["instructions"], summary_preamble);
            EXPECT_EQ(body["max_output_tokens"], 6000);
            EXPECT_EQ(body["model"], "summary-model");
            EXPECT_FALSE(body.contains("tools"));
            // The user message is the last input entry, and its text is itself JSON, so it is
            // parsed a second time.
            out.push_back(NJson::parse(body["input"].back()["content"][0]["text"].get<std::string>()));
        }
        return out;
    }
    // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on with the failure
    // recorded.
    void script(std::vector<Json> steps) const { ASSERT_TRUE(m_peer->script(Json(std::move(steps)))); }

    std::unique_ptr<llm::testing::LlmPeer> m_peer;
    // Optional because the client needs the peer's base address, known only once SetUp has started
    // it. Declared after m_peer, so it is destroyed first.
    std::optional<SummaryModel> m_model;
};

TEST_F(SummaryModelTest, NoEntitiesMakeOneFullRebuildCallWithAnEmptyList) {
    script({Json{{"text", "```markdown\n# Empty context\n```"}}});
    std::uint64_t batches = 0;
    // The fenced answer comes back without its fence or the outer line breaks.
    EXPECT_EQ(summarize(*m_model, "", {}, true, batches).value(), "# Empty context");
    EXPECT_EQ(batches, 1u);
    const auto sent = inputs();
    ASSERT_EQ(sent.size(), 1u);
    // Compares the whole text, so the key order and the "[]" sent for no entities are fixed too.
    EXPECT_EQ(sent[0].dump(), R"({"changedEntities":"[]","existingOverview":"","mode":"full_rebuild"})");
}

TEST_F(SummaryModelTest, ChunksFoldOneAfterAnotherAndOnlyTheFirstOfAFullBuildRebuilds) {
    script({Json{{"text", "first"}}, Json{{"text", "second"}}});
    std::uint64_t batches = 0;
    // Together with a separator the two entities need 80001 characters, so they go out as two
    // chunks and two calls.
    EXPECT_EQ(summarize(*m_model, "", {letters(40000), letters(40000, 'b')}, true, batches).value(), "second");
    EXPECT_EQ(batches, 2u);
    const auto sent = inputs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["mode"], "full_rebuild");
    EXPECT_EQ(sent[0]["existingOverview"], "");
    // The second call must build on "first"; asking for a rebuild there would invite the model to
    // drop the first chunk.
    EXPECT_EQ(sent[1]["mode"], "incremental_update");
    EXPECT_EQ(sent[1]["existingOverview"], "first");
    EXPECT_EQ(sent[1]["changedEntities"], letters(40000, 'b'));
}

TEST_F(SummaryModelTest, ALongOverviewIsCompactedInFullRebuildPiecesFirst) {
    struct Case {
        std::size_t overview;
        std::size_t compactions;
    };
    // 60000 is at the threshold and not over it, so nothing is compacted. 60001 and 80000 each fit
    // one piece, and 160001 needs 80000 + 80000 + 1.
    for (const Case c : {Case{60000, 0}, Case{60001, 1}, Case{80000, 1}, Case{160001, 3}}) {
        SCOPED_TRACE(c.overview);
        std::vector<Json> steps;
        for (std::size_t i = 0; i < c.compactions; ++i) steps.push_back(Json{{"text", fmt::format("short {}", i)}});
        // The last step answers the one entity chunk that follows the compactions.
        steps.push_back(Json{{"text", "folded"}});
        script(steps);
        std::uint64_t batches = 0;
        EXPECT_EQ(summarize(*m_model, wide(c.overview), {"{\"id\":\"n\"}"}, false, batches).value(), "folded");
        EXPECT_EQ(batches, c.compactions + 1);
        const auto sent = inputs();
        ASSERT_EQ(sent.size(), c.compactions + 1);
        for (std::size_t i = 0; i < c.compactions; ++i) {
            EXPECT_EQ(sent[i]["mode"], "full_rebuild");
            // Compaction starts from an empty overview and then carries its own previous answer,
            // not the old text.
            EXPECT_EQ(sent[i]["existingOverview"], i == 0 ? "" : fmt::format("short {}", i - 1));
            const NJson fragment = NJson::parse(sent[i]["changedEntities"].get<std::string>());
            EXPECT_EQ(fragment["type"], "existing_overview_fragment");
            EXPECT_EQ(fragment["part"], i + 1);
            EXPECT_EQ(fragment["totalParts"], c.compactions);
        }
        EXPECT_EQ(sent.back()["mode"], "incremental_update");
        // Without compaction the original overview goes out unchanged; otherwise the last
        // shortened answer takes its place.
        EXPECT_EQ(sent.back()["existingOverview"],
                  c.compactions ? fmt::format("short {}", c.compactions - 1) : wide(c.overview));
    }
}

TEST_F(SummaryModelTest, BadAnswersAndOversizedInputsFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::vector<Json> steps;
        std::string expected;
    };
    // The fence case is not empty until the fence has been stripped, so it proves that the
    // emptiness check comes after the cleaning. The long answer is over by one character, though
    // it has 120002 bytes.
    const std::vector<Case> cases{
        {"white space", {Json{{"text", " \n\t "}}}, "Context summarization returned an empty overview"},
        {"only a fence", {Json{{"text", "```markdown\n\n```"}}}, "Context summarization returned an empty overview"},
        {"too long", {Json{{"text", wide(60001)}}}, "Context summarization returned more than 60000 characters"},
        {"a 500",
         {Json{{"status", 500}, {"body", R"({"error":{"message":"boom"}})"}}},
         "Context summarization failed: provider answered 500: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.steps);
        std::uint64_t batches = 0;
        EXPECT_EQ(summarize(*m_model, "", {"{}"}, true, batches).error(), c.expected);
        // A call that fails is not counted.
        EXPECT_EQ(batches, 0u);
    }
    script({Json{{"text", wide(60000)}}});
    EXPECT_EQ(chars(summarize_chunk(*m_model, "", "x", true).value()), 60000u) << "60000 characters are accepted";

    // 240001 characters of input: refused before any request.
    script({});
    // The same JSON with both texts empty gives the fixed cost. Plain letters need no escapes, so
    // each adds exactly one character and the total lands on 240001.
    const std::string fixed = NJson{{"changedEntities", ""}, {"existingOverview", ""}, {"mode", "full_rebuild"}}.dump();
    const std::string entities = letters(240001 - fixed.size());
    EXPECT_EQ(summarize_chunk(*m_model, "", entities, true).error(),
              "Context summary input exceeds the configured LLM context limit");
    EXPECT_TRUE(m_peer->requests().value().empty());
    script({Json{{"text", "ok"}}});
    // One character fewer is exactly 240000 and is sent.
    EXPECT_EQ(summarize_chunk(*m_model, "", letters(240000 - fixed.size()), true).value(), "ok");

    // A failure after a good answer drops it.
    script({Json{{"text", "kept?"}}, Json{{"text", ""}}});
    std::uint64_t batches = 0;
    // Two entities of 50000 cannot share a chunk. The second call's empty answer fails the whole
    // fold, and "kept?" is not returned in its place.
    EXPECT_FALSE(summarize(*m_model, "", {letters(50000), letters(50000)}, true, batches));
}

}  // namespace
}  // namespace bc::plugins::agent::tools::sync_context_summary
