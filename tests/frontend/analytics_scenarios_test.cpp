// The statistics consent in the browser, with the application's analytics
// pointed at the capture peer (tests/peers/capture_peer.mjs).

#include <poll.h>

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

namespace {

// The capture peer under Node, for as long as the object lives.
class AnalyticsScenarioPeer {
public:
    AnalyticsScenarioPeer() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string script = std::string(BC_FRONTEND_TESTS_DIR) + "/../peers/capture_peer.mjs";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(BC_NODE_PROGRAM, "node", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        // The port is its first line; a guard against a peer that never starts.
        pollfd p{out[0], POLLIN, 0};
        while (line.size() < 8 && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const int port = std::atoi(line.c_str());
        if (port > 0) origin = fmt::format("http://127.0.0.1:{}", port);
    }
    ~AnalyticsScenarioPeer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string origin;

private:
    pid_t m_pid = -1;
};

}  // namespace

TEST_F(FrontendScenarios, TheStatisticsConsentIsAskedOnceAndNothingLeavesBeforeAllow) {
    if (!fs::exists(std::string(BC_FRONTEND_TESTS_DIR) + "/../peers/capture_peer.mjs")) GTEST_SKIP();
    AnalyticsScenarioPeer peer;
    ASSERT_FALSE(peer.origin.empty()) << "the capture peer did not start";
    AppProcess app(m_home / "app");
    app.env = {{"BRINDLECOURT_POSTHOG_HOST", peer.origin},
               {"BRINDLECOURT_POSTHOG_PROJECT_KEY", "phc_scenario"},
               {"XDG_DATA_HOME", (m_home / "app" / "home" / "share").string()}};
    Json ids = seed_ids();
    ids["capturePeer"] = peer.origin;
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "consent", result, ids));
    const Json& c = result["consent"];
    EXPECT_EQ(c["question"], "Share anonymous usage statistics? AllowNo thanks") << result.dump(2);
    EXPECT_EQ(c["focusable"], true);
    EXPECT_EQ(c["undecided"], "Not decided yet: nothing is sent.");
    EXPECT_EQ(c["beforeAllow"], (Json{{"events", Json::array()}, {"connections", 0}}));
    ASSERT_TRUE(c["sent"].is_array());
    EXPECT_EQ(c["sent"][0], "app_launched");
    EXPECT_EQ(c["allowed"], "Shared.");
    EXPECT_EQ(c["declined"], "Not shared.");
    EXPECT_EQ(c["questionAfter"], false) << "a decided consent is not asked again";
    EXPECT_EQ(sql(app, "SELECT granted FROM statistics_consent WHERE user_id IS NULL"), R"([{"granted":false}])");
    std::ifstream in(m_home / "app" / "home" / "share" / "com.brindlecourt.desktop.core" / "analytics" / "installation.json");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"installation_id\": \"[0-9a-f-]{36}\"\n\\}"))) << text;
}
