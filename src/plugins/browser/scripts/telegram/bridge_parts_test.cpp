// The messenger bridge's pure parts: the event reader, the page JSON, the
// warning gate. The road through a tab is in the browser's tests.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/browser/scripts/telegram/event.hpp"
#include "plugins/browser/scripts/telegram/page_json.hpp"
#include "plugins/browser/scripts/telegram/page_warnings.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::browser::scripts::telegram {
namespace {

std::shared_ptr<log::testing::CaptureLogger> capture() { return log::testing::process_capture(); }

Result<TelegramEvent> read(const std::string& text) {
    auto parsed = parse_page_json(text);
    EXPECT_TRUE(parsed) << text;
    return read_telegram_event(std::move(*parsed));
}

TEST(TelegramEventReader, AnUnknownNameListsTheTwentyTwo) {
    const auto event = read(R"({"event":"eval","data":"x"})");
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().message(),
              "unknown variant `eval`, expected one of `ready`, `responseMe`, `responseAllChats`, `responseChats`, "
              "`responseAvatar`, `updateMe`, `updateSelectChat`, `updateSignedIn`, `updateSignedOut`, "
              "`updateUserStatus`, `updateTypingStatus`, `updateChats`, `updateChatsRemoved`, `updateAvatar`, "
              "`updateConnection`, `updateNotification`, `updateNotificationEdited`, "
              "`updateNotificationsCancelled`, `updateNotificationsDeleted`, `updateUnreadReactions`, "
              "`updateReset`, `agentResponse`");
}

TEST(TelegramEventReader, Shapes) {
    struct Case {
        std::string name, text;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"unit in short array", R"(["updateSignedIn"])", ""},
        {"unit with null in array", R"(["updateSignedOut",null])", ""},
        {"data event in short array", R"(["updateChats"])",
         "invalid length 1, expected adjacently tagged enum TelegramEvent"},
        {"empty array", "[]", "invalid length 0, expected adjacently tagged enum TelegramEvent"},
        {"long array", R"(["ready",null,1])", "invalid length 3, expected fewer elements in array"},
        {"name not a text", R"({"event":1})", "invalid type: integer `1`, expected variant identifier"},
        {"no event", R"({"data":1})", "missing field `event`"},
        {"agent response without status", R"({"event":"agentResponse","data":{"requestId":"r"}})",
         "missing field `status`"},
        {"agent response repeated id",
         R"({"event":"agentResponse","data":{"requestId":"r","status":"ok","requestId":"s"}})",
         "duplicate field `requestId`"},
        {"deleted with text ids",
         R"({"event":"updateNotificationsDeleted","data":{"peerId":"1","authId":"2","messageIds":["3"]}})",
         "invalid type: string \"3\", expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = read(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(event) << (event ? "" : event.error().message());
        } else {
            ASSERT_FALSE(event);
            EXPECT_EQ(event.error().message(), c.error);
        }
    }
}

TEST(PageJson, LoneSurrogatesBecomeReplacementCharacters) {
    struct Case {
        std::string text, want;
    };
    const std::vector<Case> cases = {
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
        {R"("\ud800")", R"("\ufffd")"},
        {R"("\udc00\ud800")", R"("\ufffd\ufffd")"},
        {R"("a\ud800\u0041")", R"("a\ufffd\u0041")"},
        {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, then text
        {R"("\\\ud800")", R"("\\\ufffd")"},
        {R"("\uD83D\uDE00\uDBFF")", R"("\uD83D\uDE00\ufffd")"},
        {R"("\ud800)", R"("\ufffd)"},
        {R"(no escapes)", R"(no escapes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replace_lone_surrogates(c.text), c.want);
    }
    EXPECT_EQ(*parse_page_json(R"(["\ud800x"])"), Json::array({"\xef\xbf\xbdx"}));
    // Depth is still the reader's bound.
    EXPECT_EQ(parse_page_json(std::string(100000, '[')).error().message(), "JSON nested deeper than 512 levels");
}

TEST(PageWarnings, OncePerSecondPerTabAndKindThenTheCount) {
    auto log = capture();
    auto clock = std::make_shared<runtime::ManualClock>();
    std::vector<std::function<void()>> scheduled;
    PageWarnings gate("test::target", "scripts::on_process_message: ", clock,
                      [&](runtime::Duration delay, std::function<void()> fn) {
                          EXPECT_EQ(delay, std::chrono::seconds(1));
                          scheduled.push_back(std::move(fn));
                      });
    log->take();
    EXPECT_TRUE(gate.admit("t", "a"));
    EXPECT_TRUE(gate.admit("t", "b"));  // another kind
    EXPECT_TRUE(gate.admit("u", "a"));  // another tab
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate.admit("t", "a"));
    EXPECT_EQ(scheduled.size(), 1u);
    // Still busy when the first flush runs: nothing yet, asked again.
    clock->advance(std::chrono::milliseconds(600));
    EXPECT_FALSE(gate.admit("t", "a"));
    clock->advance(std::chrono::milliseconds(500));
    std::exchange(scheduled, {}).at(0)();
    EXPECT_TRUE(log->take().empty());
    ASSERT_EQ(scheduled.size(), 1u);
    // A quiet second: the count.
    clock->advance(std::chrono::seconds(1));
    std::exchange(scheduled, {}).at(0)();
    EXPECT_EQ(log->take(),
              std::vector<std::string>{
                  "WARN test::target scripts::on_process_message: tab 't': 6 similar warnings suppressed"});
    EXPECT_EQ(gate.held(), 0u);
    EXPECT_TRUE(scheduled.empty());
    // A warning after the window is let through; one held back before a
    // later admitted one is counted first.
    EXPECT_TRUE(gate.admit("t", "a"));
    EXPECT_FALSE(gate.admit("t", "a"));
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(gate.admit("t", "a"));
    EXPECT_EQ(log->take(),
              std::vector<std::string>{
                  "WARN test::target scripts::on_process_message: tab 't': 1 similar warnings suppressed"});
}

}  // namespace
}  // namespace bc::plugins::browser::scripts::telegram
