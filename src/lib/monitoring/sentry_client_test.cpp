/*
 * Runs the reporting client end to end against a local collector and checks what arrives there. A
 * typical test makes a client current with init(), sets the process-wide consent, captures events
 * or logs through the wrapped logger, calls flush() and then reads the collector's requests. The
 * flush has to come before the reading, because a background thread does the sending. Consent,
 * installation id, crash keys and the current client are shared by the whole process, so the
 * fixture resets the first three around each test and a test's local guard ends the client.
 */
#include "lib/monitoring/sentry_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "analytics/consent.hpp"
#include "lib/crash_reporting/crash_reporting.hpp"
#include "lib/monitoring/monitoring_test_support.hpp"

namespace bc::monitoring::sentry_client {
namespace {

using analytics::consent::Consent;
using test_support::Collector;
using test_support::RecordingLogger;

// A wait that would only end by its limit is a failure; the limit is a guard.
constexpr std::chrono::seconds client_test_guard{30};

// The guard is a local of the test body, so it is dropped before TearDown() runs and before
// m_collector is destroyed. Events still queued at that point can therefore still reach a
// listening collector. A guard kept as a member declared above m_collector would outlive it.
class SentryClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        analytics::consent::set(Consent::Undecided);
        // The first id set wins for the life of the process, so without this reset an id from an
        // earlier test would block set_installation_id() and show up as the user in later reports.
        testing::reset_installation_id();
        crash_reporting::testing::reset();
    }
    void TearDown() override {
        analytics::consent::set(Consent::Undecided);
        testing::reset_installation_id();
        crash_reporting::testing::reset();
        // Detaches the recording logger that a test may have installed, so later tests do not
        // write into it.
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // Only the DSN is given; release, environment, shutdown timeout and queue capacity keep their
    // defaults, which is why the tests can expect "release" as the environment.
    ClientOptions options() const { return ClientOptions{.dsn = m_collector.dsn()}; }

    // A new collector for each fixture test, so request counts start at zero in each of them.
    Collector m_collector;
};

TEST_F(SentryClientTest, ErrorRecordsBecomeReportsOnlyWhenTheyShould) {
    // Accepts info and above but turns the target "html_parser" off, which the table uses to show
    // that the wrapper asks the inner logger before it reports.
    auto inner = std::make_shared<RecordingLogger>(log::Level::Info, std::vector<std::string>{"html_parser"});
    const auto logger = wrap_logger(inner);
    auto guard = init(options());
    ASSERT_TRUE(guard);

    // The rows share one client and one collector. The first two rows fail on consent alone, the
    // next three have consent but fail on level, on target and on the inner logger's filter, and
    // only the last meets every condition.
    const struct {
        std::string_view name;
        Consent consent;
        log::Level level;
        std::string_view target;
        std::size_t reports;
    } cases[] = {
        {"error without consent", Consent::Undecided, log::Level::Error, "brindlecourt_lib::plugins::db", 0},
        {"error with consent denied", Consent::Denied, log::Level::Error, "brindlecourt_lib::plugins::db", 0},
        {"warn with consent", Consent::Granted, log::Level::Warn, "brindlecourt_lib::plugins::db", 0},
        {"panic target with consent", Consent::Granted, log::Level::Error, "panic", 0},
        {"library whose level is off", Consent::Granted, log::Level::Error, "html_parser", 0},
        {"error with consent", Consent::Granted, log::Level::Error, "brindlecourt_lib::plugins::db", 1},
    };
    std::size_t expected_total = 0;
    std::size_t records_passed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        analytics::consent::set(c.consent);
        // The wrapper forwards the record even when the inner logger does not accept its target,
        // so records_passed grows on every row, "html_parser" included.
        logger->log(log::Record{c.level, c.target, "disk full"});
        ++records_passed;
        ASSERT_TRUE(flush(client_test_guard));
        expected_total += c.reports;
        // The collector keeps earlier requests, so the comparison is with a running total: 0
        // through the first five rows, 1 after the last.
        EXPECT_EQ(m_collector.requests().size(), expected_total);
        EXPECT_EQ(inner->records().size(), records_passed);
    }
    EXPECT_EQ(logger->enabled(log::Level::Error, "html_parser"), false);
    EXPECT_EQ(logger->enabled(log::Level::Info, "brindlecourt_lib"), true);
    EXPECT_EQ(logger->enabled(log::Level::Debug, "brindlecourt_lib"), false);
    logger->flush();
    EXPECT_EQ(inner->flushes(), 1);

    const auto requests = m_collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/4500000000000001/envelope/");
    EXPECT_EQ(request.headers.at("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_client=brindlecourt-native/0.7.62, "
              "sentry_key=0123456789abcdef0123456789abcdef");
    EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");

    const auto lines = request.envelope_lines();
    // An envelope is three lines here: its header, the item header and the event itself.
    ASSERT_EQ(lines.size(), 3u);
    const Json header = Json::parse(lines[0]);
    const Json item = Json::parse(lines[1]);
    const Json event = request.event();
    EXPECT_EQ(header["dsn"], m_collector.dsn_text());
    EXPECT_EQ(header["event_id"], event["event_id"]);
    EXPECT_EQ(item["type"], "event");
    // The item header declares the payload's size in bytes, so it must equal the length of the
    // third line exactly.
    EXPECT_EQ(item["length"], lines[2].size());

    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["release"], "brindlecourt@0.7.62");
    EXPECT_EQ(event["environment"], "release");
    EXPECT_EQ(event["logger"], "brindlecourt_lib::plugins::db");
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_FALSE(event.contains("user"));
    EXPECT_FALSE(event.contains("breadcrumbs"));
    EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
    const Json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "brindlecourt_lib::plugins::db");
    EXPECT_EQ(exception["value"], "disk full");
    EXPECT_EQ(exception["mechanism"]["type"], "log");
}

// An error line that quotes a flood of a value reports an excerpt of it.
TEST_F(SentryClientTest, AnErrorRecordOfMegabytesReportsABoundedExcerpt) {
    auto inner = std::make_shared<RecordingLogger>(log::Level::Info, std::vector<std::string>{});
    const auto logger = wrap_logger(inner);
    auto guard = init(options());
    ASSERT_TRUE(guard);
    analytics::consent::set(Consent::Granted);
    std::string message(std::size_t{16} << 20, 'A');
    // The replacement is as long as the 17 bytes it overwrites (CR, LF and 15 characters), so the
    // message stays at 16 << 20 = 16777216 bytes, the count expected at the end of the excerpt.
    message.replace(0, 17, "\r\nSet-Cookie: x=1");
    logger->log(log::Record{log::Level::Error, "brindlecourt_lib::plugins::db", message});
    ASSERT_TRUE(flush(client_test_guard));
    const auto requests = m_collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json event = requests[0].event();
    // The limit counts escaped text: CR and LF become four characters, which with the other 15
    // make 19, leaving 16384 - 19 = 16365 for the letters. The ellipsis and the byte count come on
    // top of the limit.
    EXPECT_EQ(event["exception"]["values"][0]["value"],
              "\\r\\nSet-Cookie: x=1" + std::string(max_report_message_bytes - 19, 'A') + "\u2026 (16777216 bytes)");
}

TEST_F(SentryClientTest, TheConsentMarkerSendsWithConsentDeniedAndIsRemoved) {
    auto guard = init(options());
    ASSERT_TRUE(guard);
    analytics::consent::set(Consent::Denied);
    Event marked;
    marked.message = "reported on the user's own request";
    marked.tags.set(consent_tag, "true");
    marked.tags.set("area", "feedback");
    EXPECT_TRUE(capture_event(std::move(marked)));
    // The same denied consent without the marker: the filter drops the event during the call, so
    // the result is false and nothing is queued.
    EXPECT_FALSE(capture_event(Event{}));
    ASSERT_TRUE(flush(client_test_guard));
    const auto requests = m_collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json event = requests[0].event();
    // Comparing the whole tag object shows both that the marker is gone and that the unrelated tag
    // survives.
    EXPECT_EQ(json::dump(event["tags"]), R"({"area":"feedback"})");
    EXPECT_EQ(event["message"]["formatted"], "reported on the user's own request");
    EXPECT_FALSE(event.contains("server_name"));
}

TEST_F(SentryClientTest, ReportsCarryTheInstallationIdOnceItIsKnown) {
    auto guard = init(options());
    ASSERT_TRUE(guard);
    analytics::consent::set(Consent::Granted);
    Event before;
    User produced;
    produced.username = "local-user";
    before.user = produced;
    ASSERT_TRUE(capture_event(std::move(before)));
    // The id is set after the first capture but before any flush. The filter has already run for
    // the first event on this thread, so that event keeps its username however late it is sent.
    set_installation_id("3f2a-inst");
    Event after;
    after.user = produced;
    ASSERT_TRUE(capture_event(std::move(after)));
    ASSERT_TRUE(flush(client_test_guard));
    const auto requests = m_collector.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::dump(requests[0].event()["user"]), R"({"username":"local-user"})");
    // The id replaces the whole user object instead of being added to it, so the username is gone.
    EXPECT_EQ(json::dump(requests[1].event()["user"]), R"({"id":"3f2a-inst"})");
}

TEST_F(SentryClientTest, InstallationIdFirstWriterWinsAndRewritesTheSentryCrashKey) {
    test_support::TempFolder folder;
    crash_reporting::init("idle", crash_reporting::Settings{folder.path(), "2026-01-02_03-04-05",
                                                            types::locale::AppLocale::En});
    auto guard = init(options());
    ASSERT_TRUE(guard);
    sync_minidump_scope();
    const std::string without_id = R"({"environment":"release","release":"brindlecourt@0.7.62"})";
    EXPECT_EQ(crash_reporting::current_keys().sentry, without_id);

    // An empty id changes nothing, not even the crash key.
    crash_reporting::set_key("sentry", "marker");
    // Had the empty id triggered a rewrite, the scope JSON would have overwritten "marker".
    set_installation_id("");
    EXPECT_EQ(installation_id(), "");
    EXPECT_EQ(crash_reporting::current_keys().sentry, "marker");

    set_installation_id("first-id");
    // Ignored because an id is already set; the crash key below still names the first one. No
    // further sync_minidump_scope() call is needed, since setting the id rewrites the key.
    set_installation_id("second-id");
    EXPECT_EQ(installation_id(), "first-id");
    EXPECT_EQ(crash_reporting::current_keys().sentry,
              R"({"environment":"release","release":"brindlecourt@0.7.62","user":{"id":"first-id"}})");
}

TEST(MinidumpScope, IsCompactWithKeysInByteOrder) {
    // Absent fields are treated differently: a missing environment or release is written as null,
    // while an empty id leaves "user" out altogether. The second row checks that a quote in the id
    // is escaped.
    const struct {
        std::optional<std::string> environment;
        std::optional<std::string> release;
        std::string_view id;
        std::string_view expected;
    } cases[] = {
        {"release", "brindlecourt@0.7.62", "", R"({"environment":"release","release":"brindlecourt@0.7.62"})"},
        {"release", "brindlecourt@0.7.62", "a\"b",
         R"({"environment":"release","release":"brindlecourt@0.7.62","user":{"id":"a\"b"}})"},
        {std::nullopt, std::nullopt, "", R"({"environment":null,"release":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(minidump_scope_json(c.environment, c.release, c.id), c.expected);
    }
}

TEST_F(SentryClientTest, WithoutAClientNothingIsReportedAndFlushFailsAtOnce) {
    // Consent is granted so that the false results below can only come from there being no client.
    analytics::consent::set(Consent::Granted);
    EXPECT_FALSE(is_active());
    EXPECT_FALSE(capture_event(Event{}));
    EXPECT_FALSE(capture_log_record(log::Record{log::Level::Error, "brindlecourt_lib", "x"}));
    EXPECT_FALSE(flush(std::chrono::hours(1)));
    test_support::TempFolder folder;
    // Crash reporting is started so that the key could be written; it stays unset because there is
    // no client to take a scope from.
    crash_reporting::init("idle", crash_reporting::Settings{folder.path(), "ts", types::locale::AppLocale::En});
    sync_minidump_scope();
    EXPECT_EQ(crash_reporting::current_keys().sentry, std::nullopt);
}

TEST_F(SentryClientTest, FlushWithNothingQueuedReturnsAtOnce) {
    auto guard = init(options());
    ASSERT_TRUE(guard);
    // Would hang for an hour if it waited for its limit.
    EXPECT_TRUE(flush(std::chrono::hours(1)));
}

TEST_F(SentryClientTest, AFullQueueDropsFurtherEvents) {
    ClientOptions small = options();
    small.queue_capacity = 2;
    auto guard = init(small);
    ASSERT_TRUE(guard);
    analytics::consent::set(Consent::Granted);
    // Replies must be held before the first capture. Otherwise the sender could finish events
    // while the test is still adding them, and the fourth might find a free place.
    m_collector.hold_responses();
    ASSERT_TRUE(capture_event(Event{}));
    // The first is now in flight, unanswered; two more fit in the queue.
    ASSERT_TRUE(m_collector.wait_for_requests(1));
    EXPECT_TRUE(capture_event(Event{}));
    EXPECT_TRUE(capture_event(Event{}));
    EXPECT_FALSE(capture_event(Event{}));
    // With a zero limit this only polls: one event is unanswered and two are waiting, so the queue
    // has not emptied.
    EXPECT_FALSE(flush(std::chrono::milliseconds(0)));
    m_collector.release_responses();
    ASSERT_TRUE(flush(client_test_guard));
    // One in flight plus two queued; the rejected fourth never arrives.
    EXPECT_EQ(m_collector.requests().size(), 3u);
}

TEST_F(SentryClientTest, InitFromSettings) {
    const std::string host = m_collector.host();
    const struct {
        std::string_view name;
        std::map<std::string, std::string> env;
        bool configured;
    } cases[] = {
        {"all three", {{key_variable, "abc"}, {host_variable, host}, {project_variable, "77"}}, true},
        {"one missing", {{key_variable, "abc"}, {host_variable, host}}, false},
        {"one empty", {{key_variable, ""}, {host_variable, host}, {project_variable, "77"}}, false},
        {"plain http elsewhere",
         {{key_variable, "abc"}, {host_variable, "http://errors.example.com"}, {project_variable, "77"}},
         false},
        {"not a number", {{key_variable, "abc"}, {host_variable, host}, {project_variable, "x7"}}, false},
    };
    analytics::consent::set(Consent::Granted);
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer returned points into the row's own map, which outlives the init() call that
        // reads it.
        const EnvLookup env = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        auto guard = init(env);
        ASSERT_EQ(guard.has_value(), c.configured);
        EXPECT_EQ(is_active(), c.configured);
        if (!guard) continue;
        ASSERT_TRUE(capture_event(Event{}));
        ASSERT_TRUE(flush(client_test_guard));
        ++sent;
        const auto requests = m_collector.requests();
        ASSERT_EQ(requests.size(), sent);
        EXPECT_EQ(requests.back().path, "/api/77/envelope/");
        // Dropping the guard ends the client at once, so the next row's is_active() check sees
        // only what its own init() did.
        guard.reset();
        EXPECT_FALSE(is_active());
    }
}

TEST_F(SentryClientTest, LogStateWritesOneRecordForEachCase) {
    const struct {
        std::string_view name;
        bool client;
        std::map<std::string, std::string> env;
        log::Level level;
        std::string_view message;
    } cases[] = {
        {"client",
         true,
         {},
         log::Level::Info,
         "[monitoring] error reports (Sentry) are on: release=brindlecourt@0.7.62, environment=release"},
        {"settings that do not parse",
         false,
         {{key_variable, "abc"}, {host_variable, "errors.example.com"}, {project_variable, "not-a-number"}},
         log::Level::Warn,
         "[monitoring] error reports (Sentry) are off: the DSN in BRINDLECOURT_SENTRY_* does not parse"},
        {"no settings",
         false,
         {},
         log::Level::Info,
         "[monitoring] error reports (Sentry) are off: no BRINDLECOURT_SENTRY_* setting is set"},
    };
    // The exact count of one record also requires init() to log nothing itself, since the
    // recording logger is installed before it. In the first row the settings are empty, yet the
    // state is "on": a current client decides before the settings are looked at.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logger = std::make_shared<RecordingLogger>();
        log::testing::replace_logger(logger, log::Level::Trace);
        // Declared inside the loop, so the client from the first row is gone before the two rows
        // that need none.
        std::optional<Guard> guard;
        if (c.client) guard = init(options());
        log_state([&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        const auto records = logger->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].target, "brindlecourt_lib::monitoring::sentry_client");
        EXPECT_EQ(records[0].message, c.message);
    }
}

}  // namespace
}  // namespace bc::monitoring::sentry_client
