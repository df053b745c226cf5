#include "plugins/rclone/client.hpp"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "net/http/testing/peer.hpp"
#include "util/base64.hpp"

namespace bc::plugins::rclone::client {
namespace {

using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// A scripted RC peer for what a real daemon will not do.
class ScriptedRc : public ::testing::Test {
protected:
    void SetUp() override {
        m_peer = Peer::start([this](const PeerRequest& request, PeerResponse& response) {
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back(request.target);
                m_requests.push_back(request);
            }
            m_handler(request, response);
        });
        m_client = BC_MUST(RcloneClient::make(RcAddress{"127.0.0.1", static_cast<std::uint16_t>(m_peer->port())},
                                              Secret(std::string(64, 'f'))));
    }
    void TearDown() override { m_release = true; }

    std::vector<std::string> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    std::function<void(const PeerRequest&, PeerResponse&)> m_handler;
    std::mutex m_mutex;
    std::vector<std::string> m_seen;
    std::vector<PeerRequest> m_requests;
    std::atomic<bool> m_release{false};
    std::unique_ptr<Peer> m_peer;
    std::unique_ptr<RcloneClient> m_client;
};

TEST_F(ScriptedRc, BodiesAreCompactWithKeysInByteOrderAndCarryBasicCredentials) {
    m_handler = [](const PeerRequest&, PeerResponse& r) { r.send(200, {}, R"({"jobid":7})"); };
    auto job = m_client->start_job(RcEndpoint::OperationsStat, Body{{"remote", ""}, {"_async", true}, {"Fs", "x"}});
    ASSERT_TRUE(job) << job.error().to_string();
    EXPECT_EQ(job->jobid, 7);
    EXPECT_FALSE(job->execute_id);
    ASSERT_EQ(m_requests.size(), 1u);
    EXPECT_EQ(m_requests[0].target, "/operations/stat");
    EXPECT_EQ(m_requests[0].body, R"({"Fs":"x","_async":true,"remote":""})");
    EXPECT_EQ(m_requests[0].header("content-type").value_or(""), "application/json");
    EXPECT_EQ(m_requests[0].header("authorization").value_or(""),
              "Basic " + util::base64::encode("brindlecourt:" + std::string(64, 'f')));

    (void)m_client->post_raw(RcEndpoint::RcNoopauth);
    EXPECT_FALSE(m_requests[1].header("content-type"));
    EXPECT_EQ(m_requests[1].body, "");
}

TEST_F(ScriptedRc, StatusAndBodyFailuresHaveTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(PeerResponse&)> reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"401", [](PeerResponse& r) { r.send(401, {}, "no"); },
         "rclone RC endpoint core/version returned HTTP 401 Unauthorized"},
        {"500", [](PeerResponse& r) { r.send(500, {}, R"({"error":"sentinel echo"})"); },
         "rclone RC endpoint core/version returned HTTP 500 Internal Server Error"},
        {"not json", [](PeerResponse& r) { r.send(200, {}, "{"); },
         "failed to decode rclone RC endpoint core/version: [json.exception.parse_error.101] parse error at line 1, "
         "column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
        {"cut body",
         [](PeerResponse& r) {
             r.send_head(200, {{"content-length", "100"}});
             std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the head arrives first
             r.write("{\"a\":");
             r.close();
         },
         "failed to read rclone RC endpoint core/version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_handler = [&](const PeerRequest&, PeerResponse& r) { c.reply(r); };
        auto reply = m_client->post_json_text(RcEndpoint::CoreVersion);
        ASSERT_FALSE(reply);
        const auto text = reply.error().to_string();
        EXPECT_EQ(text.substr(0, c.error.size()), c.error);
        EXPECT_EQ(text.find("sentinel"), std::string::npos);
    }
    m_handler = [](const PeerRequest&, PeerResponse& r) { r.send(401, {}, "body never read"); };
    auto raw = m_client->post_raw(RcEndpoint::RcNoopauth);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 401);
    EXPECT_EQ(raw->body, "");
}

TEST_F(ScriptedRc, AFailedStartIsAnUncleanJobAndACancelledSlotSendsNothing) {
    m_handler = [](const PeerRequest&, PeerResponse& r) { r.send(500, {}, R"({"error":"sentinel"})"); };
    auto [sender, slot] = make_cancel();
    auto started = m_client->start_operation(slot, RcEndpoint::OperationsMkdir, Body::object());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), unclean_job_marker);
    EXPECT_TRUE(has_marker(started.error(), unclean_job_marker));
    sender.send();
    auto none = m_client->start_operation(slot, RcEndpoint::OperationsMkdir, Body::object());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(BC_MUST(m_client->run_operation(slot, RcEndpoint::OperationsMkdir, Body::object())), false);
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(ScriptedRc, AStatusOfAnotherInstanceEndsTheWaitsWithoutAStop) {
    m_handler = [](const PeerRequest& q, PeerResponse& r) {
        if (q.target == "/job/status")
            r.send(200, {}, R"({"executeId":"b","finished":false,"success":false})");
        else
            r.send(200, {}, "{}");
    };
    const AsyncJob job{3, std::string("a")};
    auto [sender, slot] = make_cancel();
    auto waited = m_client->wait_for_job(job, Clock::now() + std::chrono::seconds(15), slot);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().to_string(), "rclone async job belongs to a different process instance");
    EXPECT_EQ(m_client->wait_for_long_job(job, slot).kind, LongJobOutcome::Kind::Unclean);
    for (const auto& target : seen()) EXPECT_NE(target, "/job/stop");
    // 1.60 carries no executeId: the check waits for both sides.
    const AsyncJob old_job{3, std::nullopt};
    m_handler = [](const PeerRequest&, PeerResponse& r) { r.send(200, {}, R"({"finished":true,"success":true})"); };
    EXPECT_EQ(BC_MUST(m_client->wait_for_job(old_job, Clock::now() + std::chrono::seconds(15), slot)),
              JobWaitOutcome::Succeeded);
}

TEST_F(ScriptedRc, AJobThatNeverFinishesAfterStopIsUncleanAfterFiveSeconds) {
    m_handler = [](const PeerRequest& q, PeerResponse& r) {
        if (q.target == "/job/status")
            r.send(200, {}, R"({"finished":false,"success":false})");
        else
            r.send(200, {}, "{}");
    };
    auto [sender, slot] = make_cancel();
    sender.send();
    const auto start = Clock::now();
    auto outcome = m_client->wait_for_long_job(AsyncJob{9, std::nullopt}, slot);
    EXPECT_EQ(outcome.kind, LongJobOutcome::Kind::Unclean);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(5));
    const auto targets = seen();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), "/job/stop");
}

TEST_F(ScriptedRc, AShortJobIsSeenDoneSoonAndALongOneIsAskedAboutAtMostOnceASecond) {
    std::atomic<bool> asked{false};
    Clock::time_point first_ask;
    m_handler = [&](const PeerRequest& q, PeerResponse& r) {
        if (q.target != "/job/status") {
            r.send(200, {}, "{}");
            return;
        }
        if (!asked.exchange(true)) first_ask = Clock::now();
        const bool done = Clock::now() - first_ask >= std::chrono::milliseconds(150);
        r.send(200, {}, done ? R"({"finished":true,"success":true})" : R"({"finished":false,"success":false})");
    };
    auto [sender, slot] = make_cancel();
    const auto start = Clock::now();
    EXPECT_EQ(BC_MUST(m_client->wait_for_job(AsyncJob{4, std::nullopt}, start + std::chrono::seconds(15), slot)),
              JobWaitOutcome::Succeeded);
    // A pause of a whole second after the first look would end past 1 s.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));

    m_handler = [](const PeerRequest&, PeerResponse& r) { r.send(200, {}, R"({"finished":false,"success":false})"); };
    const auto before = seen().size();
    EXPECT_EQ(BC_MUST(m_client->wait_for_job(AsyncJob{5, std::nullopt}, Clock::now() + std::chrono::seconds(3), slot)),
              JobWaitOutcome::TimedOut);
    // Quick looks for the first second, then one a second.
    EXPECT_LE(seen().size() - before, 10u);
}

TEST_F(ScriptedRc, AStallPastTheTotalTimeOutIsATransportFailure) {
    m_handler = [this](const PeerRequest&, PeerResponse& r) {
        for (int i = 0; i < 400 && !m_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r.send(200, {}, "{}");
    };
    const auto start = Clock::now();
    auto reply = m_client->post_raw(RcEndpoint::CoreVersion);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().contexts().front(), "failed to call rclone RC endpoint core/version");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(ScriptedRc, AReplyOver256MiBIsAFailureOfItsOwnKind) {
    m_handler = [](const PeerRequest&, PeerResponse& r) {
        r.send_head(200, {{"content-length", std::to_string(max_reply_bytes + 1)}});
        r.close();
    };
    auto reply = m_client->post_raw(RcEndpoint::CoreVersion);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(has_marker(reply.error(), reply_too_large_marker));
    EXPECT_EQ(reply.error().to_string(),
              "failed to read rclone RC endpoint core/version: rclone RC reply exceeds 268435456 bytes");
}

TEST_F(ScriptedRc, TheEnvironmentsProxyIsNeverUsed) {
    m_handler = [](const PeerRequest&, PeerResponse& r) { r.send(200, {}, R"({"version":"v1"})"); };
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("no_proxy", "", 1);
    auto client = BC_MUST(RcloneClient::make(RcAddress{"127.0.0.1", static_cast<std::uint16_t>(m_peer->port())},
                                             Secret(std::string(64, 'f'))));
    auto reply = client->post_json_text(RcEndpoint::CoreVersion);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("no_proxy");
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(*reply, R"({"version":"v1"})");
}

TEST(RcloneCancel, FiresOnSendOrDropAndStaysFired) {
    {
        auto [sender, slot] = make_cancel();
        EXPECT_FALSE(slot.cancellation_requested());
        sender.send();
        EXPECT_TRUE(slot.cancellation_requested());
        EXPECT_TRUE(slot.cancellation_requested());
    }
    {
        auto pair = make_cancel();
        int hooks = 0;
        auto guard = pair.slot.on_fire([&] { ++hooks; });
        { auto dropped = std::move(pair.sender); }
        EXPECT_EQ(hooks, 1);
        EXPECT_TRUE(pair.slot.wait_until(Clock::now()));
        EXPECT_TRUE(pair.slot.cancellation_requested());
    }
    CancelSlot empty;
    EXPECT_TRUE(empty.cancellation_requested());
}

// The hook reaches what the guard's owner destroys next (the exchange in
// flight), so the guard's end waits for a hook that is running.
TEST(RcloneCancel, AGuardEndsOnlyAfterItsRunningHook) {
    auto pair = make_cancel();
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::optional<CancelSlot::HookGuard> guard;
    guard.emplace(pair.slot.on_fire([&] {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
    }));
    std::thread firing([sender = std::move(pair.sender)]() mutable { sender.send(); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guard.reset();
    EXPECT_TRUE(finished.load());
    firing.join();
}

TEST(RcloneClientTexts, ReasonPhrasesComeFromOurTable) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(599), "599");
    EXPECT_EQ(endpoint_timeout(RcEndpoint::JobStatus), std::chrono::seconds(30));
    EXPECT_EQ(endpoint_timeout(RcEndpoint::ConfigCreate), std::chrono::seconds(3));
    EXPECT_EQ(endpoint_path(RcEndpoint::ConfigCreate), "config/create");
}

TEST(RcloneClientTexts, JobRecordsDecodeWithTheirDefaults) {
    auto status = decode_job_status(R"({"finished":true,"success":false,"extra":1})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->group, "");
    EXPECT_TRUE(status->output.is_null());
    for (const char* bad :
         {R"({"finished":true})", R"({"success":true})", R"({"finished":true,"success":true,"finished":false})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_job_status(bad));
    }
    EXPECT_FALSE(decode_async_job(R"({"jobid":"7"})"));
}

}  // namespace
}  // namespace bc::plugins::rclone::client
