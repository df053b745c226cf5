// The release check against the update peer on 127.0.0.1: what it asks, each
// manifest and failure with its state, error and log line, and the
// notifications it publishes and dismisses.

#include "updater/check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/shell/app.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "updater/common.hpp"
#include "updater/testing_peer.hpp"
#include "util/log_capture.hpp"

namespace bc::updater::common {
namespace {

// The process logger, shared with the other tests of this program.
std::shared_ptr<log::testing::CaptureLogger> capture() { return log::testing::process_capture(); }

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Adds to the update peer an application, whose handle check() needs, and an updater that is
// already enabled.
class UpdateCheck : public ::bc::updater::testing::UpdatePeerTest {
protected:
    void SetUp() override {
        ::bc::updater::testing::UpdatePeerTest::SetUp();
        // A skip or fatal failure in the base SetUp() only returns from that function, so it has
        // to be tested here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        auto built = platform::shell::Builder().build({});
        ASSERT_TRUE(built) << built.error().to_string();
        app.emplace(std::move(*built));
        // Set by hand because most tests call check() without init(); otherwise each check would
        // end as Unavailable.
        updater->state.lock()->enabled = true;
        // The logger is shared by the whole program, so lines from before the test are thrown
        // away.
        capture()->take();
    }
    const platform::shell::AppHandle& handle() const { return app->handle(); }
    // Doubled braces print as single ones. The artifact's scheme is a parameter so that a test can
    // offer an http download while the manifest itself still arrives over https.
    std::string manifest(std::string_view version, std::string_view url_scheme = "https") {
        return fmt::format(R"({{"version":"{}","notes":"Notes","pub_date":"2026-12-01T10:00:00Z",)"
                           R"("platforms":{{"linux-x86_64":{{"url":"{}://127.0.0.1/a.tar.gz","signature":"sig"}}}}}})",
                           version, url_scheme);
    }
    // Optional because the application is built only in SetUp().
    std::optional<platform::shell::App> app;
};

// Follows one updater through four checks: a first find, the same release again, a newer one, and
// finally a running version that has caught up.
TEST_F(UpdateCheck, ANewerReleaseBecomesAvailableAndIsAnnounced) {
    // Holds all four placeholders; the request path checked below shows them filled as v=1.4.9 and
    // t=linux-x86_64-tar.
    install_services({base + "/latest.json?v={{current_version}}&t={{target}}-{{arch}}-{{bundle_type}}"});
    serve("latest.json", manifest("v1.5.0"));
    auto result = check(*updater, handle(), true);
    ASSERT_TRUE(result) << error_code(result.error());
    {
        // The lock ends with this block, since the next check takes it again. The manifest's
        // "v1.5.0" is stored without its "v".
        auto state = updater->state.lock();
        EXPECT_EQ(state->status, UpdateStatus::Available);
        EXPECT_EQ(state->version, "1.5.0");
        EXPECT_EQ(state->notes, "Notes");
        ASSERT_TRUE(state->pending_release);
        EXPECT_EQ(state->pending_release->url, "https://127.0.0.1/a.tar.gz");
        EXPECT_EQ(state->pending_release->signature, "sig");
        EXPECT_FALSE(state->error);
    }
    EXPECT_EQ(take_notifications(), std::vector<std::string>{"publish 1.5.0"});
    const Json requests = served_requests();
    // One check of one endpoint makes exactly one request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/latest.json?v=1.4.9&t=linux-x86_64-tar");
    EXPECT_EQ(requests[0]["accept"], "application/json");
    EXPECT_EQ(requests[0]["userAgent"], "brindlecourt-updater/1.4.9");

    // Found again by a requested check: nothing published, nothing dismissed.
    ASSERT_TRUE(check(*updater, handle(), false));
    EXPECT_TRUE(take_notifications().empty());
    // A newer one replaces it: the old notification goes, the new one comes.
    serve("latest.json", manifest("1.5.1"));
    ASSERT_TRUE(check(*updater, handle(), true));
    EXPECT_EQ(take_notifications(), (std::vector<std::string>{"dismiss 1.5.0", "publish 1.5.1"}));
    // The same version as the running one: no release, the notification goes.
    install_services({base + "/latest.json"}, "1.5.1");
    ASSERT_TRUE(check(*updater, handle(), true));
    EXPECT_EQ(updater->state.lock()->status, UpdateStatus::Idle);
    EXPECT_FALSE(updater->state.lock()->version);
    EXPECT_EQ(take_notifications(), std::vector<std::string>{"dismiss 1.5.1"});
}

// Each round first finds 1.5.0 and then meets a bad answer, so both the error and the survival of
// the pending release are tested.
TEST_F(UpdateCheck, EachBadAnswerFailsWithItsErrorAndLogLineAndKeepsThePendingRelease) {
    struct Case {
        const char* name;
        std::string body;
        Json fault;
        UpdateError error;
        // Null where the failure text comes from the parser or the client; those rows are matched
        // by prefix further down.
        const char* line;
    };
    // Has to outlive the table, whose rows keep pointers into it.
    const std::string other = "WARN updater [updater] invalid release or updater configuration";
    const Case cases[] = {
        {"no version", R"({"notes":"n","url":"https://x/a","signature":"s"})", nullptr, UpdateError::Network,
         "ERROR updater failed to deserialize update response: missing field `version`"},
        {"a bad pub_date", R"({"version":"1.5.0","pub_date":"soon","url":"https://x/a","signature":"s"})", nullptr,
         UpdateError::Network,
         "ERROR updater failed to deserialize update response: invalid value for `pub_date`: `soon` is no RFC 3339 "
         "date and time"},
        {"a repeated field", R"({"version":"1.5.0","version":"1.6.0","url":"https://x/a","signature":"s"})", nullptr,
         UpdateError::Network, "ERROR updater failed to deserialize update response: duplicate field `version`"},
        {"no url", R"({"version":"1.5.0","signature":"s"})", nullptr, UpdateError::Network,
         "ERROR updater failed to deserialize update response: the `url` field was not set on the updater response"},
        {"no signature", R"({"version":"1.5.0","url":"https://x/a"})", nullptr, UpdateError::Network,
         "ERROR updater failed to deserialize update response: the `signature` field was not set on the updater "
         "response"},
        {"another platform only", R"({"version":"1.5.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         nullptr, UpdateError::Network, other.c_str()},
        {"another platform, not newer",
         R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", nullptr,
         UpdateError::Network, other.c_str()},
        {"not JSON", "<html>", nullptr, UpdateError::Network, nullptr},
        {"1 MiB + 1", std::string(1024 * 1024 + 1, ' '), nullptr, UpdateError::Network, nullptr},
        {"404", "{}", Json{{"kind", "status"}, {"status", 404}}, UpdateError::Network,
         "ERROR updater update endpoint did not respond with a successful status code"},
        {"500", "{}", Json{{"kind", "status"}, {"status", 500}}, UpdateError::Network, other.c_str()},
        {"a redirect", "{}", Json{{"kind", "redirect"}}, UpdateError::Network, other.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A release found before stays pending through the failure.
        serve("latest.json", manifest("1.5.0"));
        // Also shows that the fault of the round before is over, as this check has to succeed.
        ASSERT_TRUE(check(*updater, handle(), false));
        serve("latest.json", c.body);
        // A null fault means the body is served normally.
        if (!c.fault.is_null()) fault(c.fault);
        // Drops the lines of the successful check, so those taken below belong to the failing one.
        capture()->take();
        auto result = check(*updater, handle(), true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        auto state = updater->state.lock();
        EXPECT_EQ(state->status, UpdateStatus::Available);
        EXPECT_EQ(state->error, c.error);
        EXPECT_EQ(state->version, "1.5.0");
        state.unlock();
        const auto lines = capture()->take();
        if (c.line) {
            EXPECT_TRUE(has_line(lines, c.line)) << fmt::format("{}", fmt::join(lines, "\n"));
        }
        // HTML and the oversized body fail as Http, not as an invalid release, so the warning must
        // start with "update check failed".
        if (c.body == "<html>" || c.body.size() > 1024 * 1024) {
            const bool http_warning = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.starts_with("WARN updater [updater] update check failed: ");
            });
            EXPECT_TRUE(http_warning) << fmt::format("{}", fmt::join(lines, "\n"));
        }
        // Empties the list for the next round; notifications are not compared in this test.
        take_notifications();
    }
}

// Unlike a failure, a 204 is a valid answer: the check succeeds and the release found before is
// dropped.
TEST_F(UpdateCheck, ANoContentAnswerEndsWithoutARelease) {
    serve("latest.json", manifest("1.5.0"));
    ASSERT_TRUE(check(*updater, handle(), true));
    fault(Json{{"kind", "status"}, {"status", 204}});
    ASSERT_TRUE(check(*updater, handle(), true));
    EXPECT_EQ(updater->state.lock()->status, UpdateStatus::Idle);
    EXPECT_FALSE(updater->state.lock()->pending_release);
    EXPECT_TRUE(has_line(capture()->take(), "DEBUG updater update endpoint returned 204 No Content"));
}

TEST_F(UpdateCheck, AReleaseServedOverPlainHttpIsRefusedAndForgotten) {
    serve("latest.json", manifest("1.5.0"));
    ASSERT_TRUE(check(*updater, handle(), true));
    // Removes "publish 1.5.0", so the list at the end holds only what the refused release caused.
    take_notifications();
    // Newer and well formed, so only the http artifact URL can be the reason for the refusal.
    serve("latest.json", manifest("1.6.0", "http"));
    auto result = check(*updater, handle(), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UpdateError::InvalidArtifact);
    auto state = updater->state.lock();
    EXPECT_EQ(state->status, UpdateStatus::Idle);
    EXPECT_EQ(state->error, UpdateError::InvalidArtifact);
    EXPECT_FALSE(state->version);
    EXPECT_FALSE(state->pending_release);
    state.unlock();
    // The check was allowed to notify, yet 1.6.0 must not be published; only the old notification
    // goes.
    EXPECT_EQ(take_notifications(), std::vector<std::string>{"dismiss 1.5.0"});
}

// The peer waits 15 s against a limit of 1 s, so the answer cannot arrive in time. Nothing was
// pending before, hence Idle and not Available.
TEST_F(UpdateCheck, ASlowEndpointFailsAtTheChecksTotalLimit) {
    // Set before install_services(), which builds the services the check will use.
    check_timeout = std::chrono::seconds(1);
    install_services({base + "/latest.json"});
    serve("latest.json", manifest("1.5.0"));
    fault(Json{{"kind", "delay"}, {"ms", 15000}});
    auto result = check(*updater, handle(), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UpdateError::Network);
    EXPECT_EQ(updater->state.lock()->status, UpdateStatus::Idle);
}

TEST_F(UpdateCheck, TheOverrideReplacesTheEndpointsTrimmedAndMustBeHttps) {
    // Nothing is served under this address, so the successful check below proves that the override
    // was asked instead.
    install_services({"https://127.0.0.1:1/never"});
    serve("latest.json", manifest("1.5.0"));
    env["BRINDLECOURT_UPDATER_ENDPOINT"] = "  " + base + "/latest.json \n";
    EXPECT_TRUE(check(*updater, handle(), false));
    EXPECT_EQ(updater->state.lock()->version, "1.5.0");

    // The first address is the same peer with only the scheme changed; the second does not parse
    // as a URL. Both end as Network.
    for (std::string bad : {std::string("http://127.0.0.1:") + std::to_string(peer.port) + "/latest.json",
                            std::string("no url at all")}) {
        SCOPED_TRACE(bad);
        env["BRINDLECOURT_UPDATER_ENDPOINT"] = bad;
        auto result = check(*updater, handle(), false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), UpdateError::Network);
    }
    // Blank counts as unset: the configured (unreachable) endpoint is asked.
    env["BRINDLECOURT_UPDATER_ENDPOINT"] = "   ";
    // Tests the function directly, so no request to the unreachable endpoint is needed.
    EXPECT_FALSE(endpoint_override(*updater->services()));
}

TEST_F(UpdateCheck, AdmissionRefusesWithoutTouchingTheState) {
    struct Case {
        bool enabled;
        UpdateStatus status;
        UpdateError error;
    };
    const Case cases[] = {{false, UpdateStatus::Idle, UpdateError::Unavailable},
                          {true, UpdateStatus::Downloading, UpdateError::Busy},
                          {true, UpdateStatus::Checking, UpdateError::Busy},
                          {true, UpdateStatus::Ready, UpdateError::Busy},
                          {true, UpdateStatus::Installing, UpdateError::Busy}};
    for (const auto& c : cases) {
        SCOPED_TRACE(status_name(c.status));
        {
            auto state = updater->state.lock();
            state->enabled = c.enabled;
            state->status = c.status;
            // Serves as a marker: a requested check that got past admission would clear this
            // error, so finding it afterwards shows that the refusal came first.
            state->last_install_error = UpdateError::Installation;
        }
        auto result = check(*updater, handle(), false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(updater->state.lock()->status, c.status);
        EXPECT_EQ(updater->state.lock()->last_install_error, UpdateError::Installation);
    }
    // Counts over all rounds: no refused check reached the network.
    EXPECT_TRUE(served_requests().empty());
}

// The manifest's 1.0.0 is older than the running version, so each check succeeds without a release
// and leaves Idle, from which the next round is admitted.
TEST_F(UpdateCheck, ARequestedCheckClearsACarriedErrorButKeepsTheRebootCodes) {
    serve("latest.json", manifest("1.0.0"));
    struct Case {
        bool notify;
        UpdateError carried;
        bool kept;
    };
    // The rows are a requested check with an ordinary error, one with a reboot code, and a
    // notifying check, which clears nothing.
    const Case cases[] = {{false, UpdateError::Installation, false},
                          {false, UpdateError::RebootUnconfirmed, true},
                          {true, UpdateError::Installation, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(error_code(c.carried));
        updater->state.lock()->last_install_error = c.carried;
        ASSERT_TRUE(check(*updater, handle(), c.notify));
        EXPECT_EQ(updater->state.lock()->last_install_error.has_value(), c.kept);
    }
}

// Mixes both placeholder forms in one URL and repeats the version, so each occurrence has to be
// replaced. The "+" becomes %2B, as a plain one in a query is often read as a space.
TEST(UpdateEndpoint, PlaceholdersAreFilledInBothFormsWithTheVersionEncoded) {
    EXPECT_EQ(expand_endpoint("https://h/%7B%7Btarget%7D%7D/{{arch}}/{{bundle_type}}?v={{current_version}}&"
                              "w=%7B%7Bcurrent_version%7D%7D",
                              "1.4.0+7"),
              "https://h/linux/x86_64/tar?v=1.4.0%2B7&w=1.4.0%2B7");
    // One control byte and the two bytes of "é" give three escapes, while the digits, dots and
    // hyphen stay as they are.
    EXPECT_EQ(expand_endpoint("https://h/{{current_version}}", "1.4.0-\x01\xc3\xa9"), "https://h/1.4.0-%01%C3%A9");
}

TEST(UpdateEnabled, SelfUpdateNeedsAKeyAndAnEndpointOrTheOverride) {
    std::optional<std::string> override_value;
    UpdaterServices s;
    // Captures by reference, so each round's assignment to override_value is what the next lookup
    // returns.
    s.getenv = [&](const char*) { return override_value; };
    struct Case {
        const char* name;
        Json config;
        std::optional<std::string> override_text;
        bool enabled;
    };
    // An empty or non-text key loses even with endpoints or an override present, and a blank
    // override counts as none.
    const Case cases[] = {
        {"no entry", nullptr, std::nullopt, false},
        {"the shipped build's empty key", Json{{"pubkey", ""}, {"endpoints", {"https://h/l.json"}}}, "https://o",
         false},
        {"a key that is no text", Json{{"pubkey", 5}, {"endpoints", {"https://h/l.json"}}}, std::nullopt, false},
        {"a key and an endpoint", Json{{"pubkey", "k"}, {"endpoints", {"https://h/l.json"}}}, std::nullopt, true},
        {"no endpoints", Json{{"pubkey", "k"}, {"endpoints", Json::array()}}, std::nullopt, false},
        {"endpoints no array", Json{{"pubkey", "k"}, {"endpoints", "https://h"}}, std::nullopt, false},
        {"no endpoints but the override", Json{{"pubkey", "k"}, {"endpoints", Json::array()}}, "https://o", true},
        {"a blank override", Json{{"pubkey", "k"}}, "  \t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        override_value = c.override_text;
        s.config = c.config;
        EXPECT_EQ(self_update_configured(s), c.enabled);
    }
}

}  // namespace
}  // namespace bc::updater::common

namespace bc::updater::common {
namespace {

// A runtime on a clock the test moves by hand, handed to the updater's services.
struct ManualRuntime {
    // Copies the services, changes only the runtime and installs the copy, so endpoints and
    // callbacks set up earlier remain.
    explicit ManualRuntime(Updater& updater) : rt(options(clock)) {
        auto s = *updater.services();
        s.runtime = &rt;
        updater.set_services(s);
    }
    // Stops the runtime while the clock and the other members still exist.
    ~ManualRuntime() { rt.shutdown(); }
    static runtime::RuntimeOptions options(std::shared_ptr<runtime::ManualClock> clock) {
        runtime::RuntimeOptions o;
        // The runtime shares the clock with the test, so advancing it there is what makes timers
        // due.
        o.clock = std::move(clock);
        return o;
    }
    // Must stay declared above the runtime: members are built in this order, and the runtime's
    // options need the finished clock.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime rt;
};

// Polls for up to 20 s: the timer fires on the runtime's own threads.
template <typename Pred>
void wait_for(Pred&& done) {
    // 2000 waits of 10 ms make the 20 s. Running out of time is not reported, so the callers
    // assert the condition again afterwards.
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Moves the clock to one second before the first check is due, then over the edge, then on by a
// full interval.
TEST_F(UpdateCheck, InitSchedulesTheFirstCheckFiveHoursAfterStartAndEveryFiveHoursAfterThat) {
    ManualRuntime manual(*updater);
    auto& rt = manual.rt;
    auto& clock = manual.clock;
    serve("latest.json", manifest("1.0.0"));
    // Undoes the fixture's setting, so that the value seen after init() is its own doing.
    updater->state.lock()->enabled = false;
    init(*updater, handle());
    EXPECT_TRUE(updater->state.lock()->enabled);
    ASSERT_EQ(rt.scheduled_timers(), 1u);
    clock->advance(check_interval - std::chrono::seconds(1));
    EXPECT_TRUE(served_requests().empty());
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // Round 1 adds the one second still missing, round 2 a whole interval.
        clock->advance(std::chrono::seconds(round == 1 ? 1 : check_interval.count()));
        // Event-based: the check has run once it is scheduled again.
        wait_for([&] { return served_requests().size() >= round; });
        EXPECT_EQ(served_requests().size(), round);
        // The next round may advance the clock only once the new timer exists; otherwise that
        // timer would count from the later time and not fire.
        wait_for([&] { return rt.scheduled_timers() != 0; });
        EXPECT_EQ(rt.scheduled_timers(), 1u);
    }
}

// Destroys the updater while its timer is pending: the timer still fires, but finds no updater,
// asks nothing and schedules nothing.
TEST_F(UpdateCheck, AScheduledCheckEndsWithItsUpdater) {
    ManualRuntime manual(*updater);
    auto& rt = manual.rt;
    serve("latest.json", manifest("1.5.0"));
    init(*updater, handle());
    ASSERT_EQ(rt.scheduled_timers(), 1u);
    const std::weak_ptr<Updater> weak = updater;
    // Gives up the test's own reference. If the schedule held a strong one, the weak pointer would
    // not expire.
    updater.reset();
    EXPECT_TRUE(weak.expired()) << "the schedule holds no updater";
    manual.clock->advance(check_interval);
    // Event-based: the timer has fired once nothing is scheduled.
    wait_for([&] { return rt.scheduled_timers() == 0; });
    EXPECT_EQ(rt.scheduled_timers(), 0u) << "nothing scheduled again";
    EXPECT_TRUE(served_requests().empty());
    EXPECT_TRUE(take_notifications().empty());
}

// The endpoint is valid and reachable, so the empty key alone must keep self-update off.
TEST_F(UpdateCheck, WithoutAKeyInitSchedulesNothingAndAsksNothing) {
    ManualRuntime manual(*updater);
    auto& rt = manual.rt;
    auto s = *updater->services();
    s.config = Json{{"pubkey", ""}, {"endpoints", {base + "/latest.json"}}};
    updater->set_services(s);
    init(*updater, handle());
    // The fixture had set this to true, so init() itself has to turn it off.
    EXPECT_FALSE(updater->state.lock()->enabled);
    EXPECT_EQ(rt.scheduled_timers(), 0u);
    // Even a check asked for by hand is refused then, before any request.
    auto result = check(*updater, handle(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UpdateError::Unavailable);
    EXPECT_TRUE(served_requests().empty());
}

}  // namespace
}  // namespace bc::updater::common
