/*
 * Tests link parsing, the context id form and the choice among several arguments. Links are turned
 * into one line of text by link_test_describe, so tables can hold plain strings as expected
 * results. The parse table also compares the log after each row, since some rejected links must
 * warn and others must stay silent.
 */
#include "lib/relaunch/link.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

#include "util/log.hpp"

namespace {

namespace link = bc::relaunch::link;
using bc::types::app_link::LinkContext;
using link::Link;

using LinkTestLogger = bc::log::testing::CaptureLogger;

// Installs a capturing logger for the tests that may cause warnings. GoogleTest builds a new
// fixture for each test, so each starts with an empty log.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { bc::log::testing::replace_logger(m_logger, bc::log::Level::Trace); }
    void TearDown() override { bc::log::testing::replace_logger(nullptr, bc::log::Level::Off); }

    std::shared_ptr<LinkTestLogger> m_logger = std::make_shared<LinkTestLogger>();
};

// A link as one line of text, for tables.
std::string link_test_describe(const std::optional<Link>& link) {
    // "none" stands for no link, which keeps a rejected text distinct from each of the link kinds
    // below.
    if (!link) return "none";
    // One overload per link kind; std::visit does not compile if a kind is added to Link::Value
    // without one here.
    struct Describe {
        std::string operator()(const Link::Open& o) const {
            std::string out = "open " + o.url;
            // An absent context is described as "(active)", since the tab then opens in the active
            // context. This is how the tables tell a dropped context from an automatic one.
            if (!o.context) return out + " (active)";
            if (o.context->is_auto()) return out + " (auto)";
            return out + " (id " + o.context->as_id()->context_id + ")";
        }
        std::string operator()(const Link::Exit&) const { return "exit"; }
        std::string operator()(const Link::Notification& n) const {
            // Comparing the route as JSON covers its context and target together, without building
            // a route by hand.
            return "notification " + bc::json::dump(bc::json::write(n.route));
        }
    };
    return std::visit(Describe{}, link->value());
}

constexpr const char* link_test_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* link_test_no_address =
    "WARN brindlecourt_lib::relaunch::link [open_from] our open link carries no web address";
// Unlike the missing address, this warning does not cost the link: the rows that expect it still
// expect an open result.
constexpr const char* link_test_bad_context =
    "WARN brindlecourt_lib::relaunch::link [open_from] our open link carries a context that is not "
    "a context id; the active context is used";

// Feeds single texts to parse and checks the resulting link together with the exact warnings.
TEST_F(LinkTest, Parse) {
    struct Case {
        std::string text;
        std::string expected;
        std::vector<std::string> logs;
    };
    const std::string uuid = link_test_uuid;
    const Case cases[] = {
        // A web address reaches the front end exactly as typed.
        {"https://EXAMPLE.com", "open https://EXAMPLE.com (active)", {}},
        {"HTTP://a.example/x?y#z", "open HTTP://a.example/x?y#z (active)", {}},
        {"https://", "none", {}},
        {"BRINDLECOURT://Exit", "exit", {}},
        {"brindlecourt://EXIT/", "exit", {}},
        {"brindlecourt:exit", "none", {}},
        {"brindlecourt://unknown", "none", {}},
        {"mailto:a@b.example", "none", {}},
        {"/usr/bin/brindlecourt", "none", {}},
        {"--lang=en", "none", {}},
        {"not a url", "none", {}},
        {"brindlecourt://exit\xff", "none", {}},
        // The same address inside an open link arrives normalised.
        {"brindlecourt://open?url=https%3A%2F%2FEXAMPLE.com", "open https://example.com/ (active)", {}},
        {"brindlecourt://Open?url=&url=https://a.example/p", "open https://a.example/p (active)", {}},
        {"brindlecourt://open?url=file%3A%2F%2F%2Fetc%2Fpasswd", "none", {link_test_no_address}},
        {"brindlecourt://open?url=", "none", {link_test_no_address}},
        {"brindlecourt://open", "none", {link_test_no_address}},
        {"brindlecourt://open?url=%2Frelative", "none", {link_test_no_address}},
        {"brindlecourt://open?url=https://a.example/&context=auto", "open https://a.example/ (auto)", {}},
        {"brindlecourt://open?url=https://a.example/&context=" + uuid, "open https://a.example/ (id " + uuid + ")", {}},
        {"brindlecourt://open?url=https://a.example/&context=&context=auto", "open https://a.example/ (auto)", {}},
        {"brindlecourt://open?url=https://a.example/&context=Auto",
         "open https://a.example/ (active)",
         {link_test_bad_context}},
        {"brindlecourt://open?url=https://a.example/&context=c1",
         "open https://a.example/ (active)",
         {link_test_bad_context}},
        {"brindlecourt://notification?target=appUpdate",
         R"(notification {"contextId":null,"target":{"type":"appUpdate"}})",
         {}},
        {"brindlecourt://notification?target=nothing",
         "none",
         {"WARN brindlecourt_lib::plugins::notifications::route [from_link] our scheme carries an "
          "unusable route"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(link_test_describe(link::parse(c.text)), c.expected);
        // Taken inside the loop so that a warning counts against the row that caused it; rows
        // after a warning expect an empty log again.
        EXPECT_EQ(m_logger->take(), c.logs);
    }
}

// Needs no fixture, as is_context_id only looks at its text and logs nothing.
TEST(LinkContextId, Forms) {
    struct Case {
        const char* text;
        bool expected;
    };
    // The 35-character and the braced 38-character forms fail on length. The row without its first
    // dash was padded back to 36 characters, so it reaches the loop and fails at index 8; the one
    // ending in "g" fails at the last index, 35.
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5bd9cb-469f-a165-70867728950e0", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"", false},
        {"auto", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(link::is_context_id(c.text), c.expected);
    }
}

// Checks choose with notifications before and after an exit link, with ties in both orders, and
// with nothing usable.
TEST_F(LinkTest, ChoosePrecedence) {
    const std::string notification = "brindlecourt://notification?target=passwordsList";
    const std::string notification_json = R"(notification {"contextId":null,"target":{"type":"passwordsList"}})";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expected;
    };
    // The program path stays in most rows on purpose: choose does not skip it, and it drops out
    // only because it does not parse as a link. The ftp row shows that a refused open link does
    // not block the exit link after it.
    const Case cases[] = {
        {"notification beats an earlier exit",
         {"/usr/bin/brindlecourt", "brindlecourt://exit", notification},
         notification_json},
        {"notification beats a later exit",
         {"/usr/bin/brindlecourt", notification, "brindlecourt://exit"},
         notification_json},
        {"equal precedence: the earlier wins",
         {"/usr/bin/brindlecourt", "https://a.example/", "brindlecourt://exit"},
         "open https://a.example/ (active)"},
        {"equal precedence the other way",
         {"/usr/bin/brindlecourt", "brindlecourt://exit", "https://a.example/"},
         "exit"},
        {"the first of two notifications",
         {"brindlecourt://notification?target=appUpdate", notification},
         R"(notification {"contextId":null,"target":{"type":"appUpdate"}})"},
        {"unusable links are skipped",
         {"/usr/bin/brindlecourt", "brindlecourt://open?url=ftp://x", "brindlecourt://exit"},
         "exit"},
        {"no link", {"/usr/bin/brindlecourt", "--flag"}, "none"},
        {"no arguments", {}, "none"},
    };
    // Only the chosen link is compared here; the warning that the ftp row causes is not checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(link_test_describe(link::choose(c.args)), c.expected);
    }
    // Open and exit links must share one precedence, or the earlier one would no longer win
    // between them.
    EXPECT_EQ(Link(Link::Exit{}).precedence(), link::Precedence::Normal);
    EXPECT_EQ(Link(Link::Open{"https://a.example/", std::nullopt}).precedence(), link::Precedence::Normal);
}

}  // namespace
