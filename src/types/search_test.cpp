/*
 * Checks the exact JSON text of search steps and of the event that carries them, and the accessors
 * shared by the variants. Steps are built directly, written by the generic bc::json::write and
 * dumped to text. Comparing text instead of parsed values makes key order, nulls and escaping part
 * of what is tested.
 */
#include "types/search.hpp"

#include <gtest/gtest.h>

namespace {

using SearchData = bc::types::search::SearchEventData;

// Goes through the generic write, not write_json directly, so it also shows that the generic
// writer chooses the tagged form for a SearchEventData and not the bare variant.
std::string search_text(const SearchData& data) { return bc::json::dump(bc::json::write(data)); }

TEST(SearchEventJson, EveryVariantTagAndKeyOrder) {
    struct Case {
        SearchData data;
        const char* json;
    };
    // Filename and Content appear both with and without a system_type, because an absent one must
    // still be written, as null. The second Content row does the same for snippets: an empty list
    // is written as [] and is not left out.
    const Case cases[] = {
        {SearchData(SearchData::Started{"/r", "q"}), R"({"type":"started","data":{"root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Filename{"/r/a.txt", "Plain text document", "/r", "q"}),
         R"({"type":"filename","data":{"path":"/r/a.txt","system_type":"Plain text document","root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Filename{"/r/README", std::nullopt, "/r", "q"}),
         R"({"type":"filename","data":{"path":"/r/README","system_type":null,"root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Dirname{"/r/sub", std::nullopt, "/r", "q"}),
         R"({"type":"dirname","data":{"path":"/r/sub","system_type":null,"root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Content{"/r/a.md", "Markdown", {"first q", "second q"}, "/r", "q"}),
         R"({"type":"content","data":{"path":"/r/a.md","system_type":"Markdown","snippets":["first q","second q"],"root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Content{"/r/a.md", std::nullopt, {}, "/r", "q"}),
         R"({"type":"content","data":{"path":"/r/a.md","system_type":null,"snippets":[],"root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Finished{"/r", "q"}), R"({"type":"finished","data":{"root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Cancelled{"/r", "q"}), R"({"type":"cancelled","data":{"root_path":"/r","query":"q"}})"},
        {SearchData(SearchData::Error{"Search already running", "/r", "q"}),
         R"({"type":"error","data":{"message":"Search already running","root_path":"/r","query":"q"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // EXPECT lets the remaining rows run after a mismatch, and the trace above shows which row
        // failed.
        EXPECT_EQ(search_text(c.data), c.json);
    }
}

// The last check feeds in the lone byte 0xFF, which is not valid UTF-8. It comes out as U+FFFD,
// the three bytes EF BF BD, and the text around it is unchanged.
TEST(SearchEventJson, TextsKeptExactlyWithUsualEscaping) {
    // Nothing is trimmed; a backslash in a path stays a backslash (a legal
    // file-name character here), escaped only as JSON requires.
    const SearchData data(SearchData::Content{"/r/a\\b \"c\".txt", std::nullopt, {"  line\n\ttab  "}, "/r/", " q "});
    // The path built above holds one backslash, since its literal is an ordinary one; the expected
    // text is a raw literal, so its two backslashes are the JSON escape of that one. The newline
    // and tab likewise become \n and \t, while the outer blanks and the trailing slash of "/r/"
    // stay.
    EXPECT_EQ(
        search_text(data),
        R"({"type":"content","data":{"path":"/r/a\\b \"c\".txt","system_type":null,"snippets":["  line\n\ttab  "],"root_path":"/r/","query":" q "}})");
    // Invalid UTF-8 from a file name or an excerpt is replaced, never thrown.
    EXPECT_EQ(search_text(SearchData(SearchData::Started{"/r\xff", "q"})),
              "{\"type\":\"started\",\"data\":{\"root_path\":\"/r\xEF\xBF\xBD\",\"query\":\"q\"}}");
}

TEST(SearchProgressEvent, PayloadIsTheStepItself) {
    using bc::types::search::SearchProgressEvent;
    // The name is spelt out as a literal, so a change to the constant fails here.
    EXPECT_EQ(SearchProgressEvent::event_name, "search-progress-event");
    const SearchData step(SearchData::Filename{"/r/a", std::nullopt, "/r", "a"});
    const SearchProgressEvent event{step};
    // The expected text starts directly with the step's "type"; a wrapper such as a "data" member
    // around the whole step would fail.
    EXPECT_EQ(bc::json::dump(bc::json::write(event)),
              R"({"type":"filename","data":{"path":"/r/a","system_type":null,"root_path":"/r","query":"a"}})");
}

TEST(SearchEventData, RootAndQueryOfEveryVariant) {
    // The other members hold different texts from "/r" and "q", such as "/r/f" or "failed", so an
    // accessor that returned the wrong member would be noticed.
    const SearchData steps[] = {
        SearchData(SearchData::Started{"/r", "q"}),
        SearchData(SearchData::Filename{"/r/f", std::nullopt, "/r", "q"}),
        SearchData(SearchData::Dirname{"/r/d", "x", "/r", "q"}),
        SearchData(SearchData::Content{"/r/c", std::nullopt, {}, "/r", "q"}),
        SearchData(SearchData::Finished{"/r", "q"}),
        SearchData(SearchData::Cancelled{"/r", "q"}),
        SearchData(SearchData::Error{"failed", "/r", "q"}),
    };
    for (const auto& step : steps) {
        // The tag names the failing variant, as the checked values are the same for all of them.
        SCOPED_TRACE(step.type());
        EXPECT_EQ(step.root_path(), "/r");
        EXPECT_EQ(step.query(), "q");
    }
}

}  // namespace
