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
        // Close-on-exec keeps both pipe ends out of the program the child turns into; the copy
        // that dup2 puts on its standard output does not carry the flag and stays open.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string script = std::string(BC_FRONTEND_TESTS_DIR) + "/../peers/capture_peer.mjs";
        // If the fork fails, the -1 stays in `m_pid`, the parent's read below meets the end of the
        // pipe at once, and the port comes out as 0.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(BC_NODE_PROGRAM, "node", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The line is read a byte at a time so that the read stops at its newline. With the
        // parent's write end closed, a child that dies ends the read at once instead of using up
        // the 30 second wait, which starts anew for each byte.
        std::string line;
        char c = 0;
        // The port is its first line; a guard against a peer that never starts.
        pollfd p{out[0], POLLIN, 0};
        while (line.size() < 8 && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // An empty line or one without leading digits turns into 0, which leaves `origin` empty.
        port = std::atoi(line.c_str());
        if (port > 0) origin = fmt::format("http://127.0.0.1:{}", port);
    }
    // The names of the events recorded so far, in arrival order.
    std::vector<std::string> events() const {
        // Asks the peer over a new connection on each call. A refused connection, a short write or
        // a reply that does not parse gives an empty list, the same as a peer that has recorded
        // nothing.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Past 30 seconds without data, read returns -1 and the loop below ends with what has come
        // so far.
        timeval guard{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<std::string> names;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string request = "GET /control/batches HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                std::string reply;
                char buffer[4096];
                // "Connection: close" in the request is what makes this loop end: the end of the
                // stream marks the end of the reply, so no length header has to be read.
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                    reply.append(buffer, static_cast<std::size_t>(n));
                const auto split = reply.find("\r\n\r\n");
                if (auto batches = bc::json::parse(split == std::string::npos ? "" : reply.substr(split + 4))) {
                    for (const auto& b : *batches) {
                        for (const auto& e : b["events"]) {
                            // Tests compare plain strings, so the properties they care about are
                            // joined to the name: a launch with app_is_first_launch false becomes
                            // "app_launched:again", and a download with the context_id "tail"
                            // becomes "file_downloaded:tail".
                            std::string name = e["event"];
                            if (e["properties"].contains("context_id"))
                                name += ":" + e["properties"]["context_id"].get<std::string>();
                            if (e["properties"].contains("app_is_first_launch")) {
                                name += e["properties"]["app_is_first_launch"].get<bool>() ? ":first" : ":again";
                            }
                            names.push_back(name);
                        }
                    }
                }
            }
        }
        ::close(fd);
        return names;
    }
    // Asks again up to 300 times, 100 ms apart, so about 30 seconds of waiting. It returns
    // whatever is there when `count` is reached or the time is up, which may be fewer or more
    // events; the caller's comparison decides.
    std::vector<std::string> wait_events(std::size_t count) const {
        auto names = events();
        for (int i = 0; i < 300 && names.size() < count; ++i) {
            std::this_thread::sleep_for(100ms);
            names = events();
        }
        return names;
    }
    // The check matters: kill with a pid of -1 would signal every process this user may signal.
    // The wait after it collects the child, so no zombie outlives the test.
    ~AnalyticsScenarioPeer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string origin;
    int port = 0;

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
    // The page's driver gets the peer's address too, beside the usual ids.
    Json ids = seed_ids();
    ids["capturePeer"] = peer.origin;
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "consent", result, ids));
    const Json& c = result["consent"];
    EXPECT_EQ(c["question"], "Share anonymous usage statistics? AllowNo thanks") << result.dump(2);
    EXPECT_EQ(c["focusable"], true);
    EXPECT_EQ(c["undecided"], "Not decided yet: nothing is sent.");
    // The count of connections is stricter than the empty event list: before the answer the peer
    // must not even have been contacted.
    EXPECT_EQ(c["beforeAllow"], (Json{{"events", Json::array()}, {"connections", 0}}));
    ASSERT_TRUE(c["sent"].is_array());
    // Just the first event is pinned; others may follow it in the same run.
    EXPECT_EQ(c["sent"][0], "app_launched");
    EXPECT_EQ(c["allowed"], "Shared.");
    EXPECT_EQ(c["declined"], "Not shared.");
    EXPECT_EQ(c["questionAfter"], false) << "a decided consent is not asked again";
    // The scenario allows first and declines later, and the whole result is compared: one row
    // without a user, holding the last answer.
    EXPECT_EQ(sql(app, "SELECT granted FROM statistics_consent WHERE user_id IS NULL"), R"([{"granted":false}])");
    std::ifstream in(m_home / "app" / "home" / "share" / "com.brindlecourt.desktop.core" / "analytics" /
                     "installation.json");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // regex_match has to cover the whole text, so any further field in the file, or a newline at
    // its end, fails here.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"installation_id\": \"[0-9a-f-]{36}\"\n\\}"))) << text;
}

TEST_F(FrontendScenarios, AConsentGrantedInTheDatabaseReleasesTheQueuedLaunchAndTheExitDeliversTheTail) {
    AnalyticsScenarioPeer peer;
    ASSERT_FALSE(peer.origin.empty()) << "the capture peer did not start";
    const std::vector<std::pair<std::string, std::string>> env = {{"BRINDLECOURT_POSTHOG_HOST", peer.origin},
                                                                  {"BRINDLECOURT_POSTHOG_PROJECT_KEY", "phc_scenario"},
                                                                  {"XDG_DATA_HOME",
                                                                   (m_home / "app" / "home" / "share").string()}};
    {
        // Both runs share one home. The block ends the first process before the second one starts
        // on the same database.
        AppProcess first(m_home / "app");
        first.env = env;
        ASSERT_NO_FATAL_FAILURE(start(first));
        // Written behind the worker's back: this run's consent stays undecided.
        ASSERT_EQ(sql(first,
                      "INSERT INTO statistics_consent (id, user_id, granted) VALUES (gen_random_uuid(), NULL, true)"),
                  "[]");
        first.signal(SIGTERM);
        ASSERT_TRUE(first.exit_code(60s)) << first.log();
    }
    // The process has exited by now, so nothing can still be on its way and one look at the peer
    // is enough.
    EXPECT_EQ(peer.events(), std::vector<std::string>{}) << "an undecided run's queue is lost at exit";

    AppProcess second(m_home / "app");
    second.env = env;
    ASSERT_NO_FATAL_FAILURE(start(second));
    // Opening the database primes the consent from the stored row.
    EXPECT_EQ(peer.wait_events(1), std::vector<std::string>{"app_launched:again"}) << second.log();
    EXPECT_EQ(second.invoke("analytics_capture",
                            R"({"event": {"event": "file_downloaded", "properties": {"context_id": "tail"}}})"),
              R"({"ok":null})");
    second.signal(SIGTERM);
    ASSERT_TRUE(second.exit_code(60s)) << second.log();
    // No waiting here: the events must have arrived by the time the process is gone. The list is
    // exact, so a launch left over from the first run would show as an extra entry.
    EXPECT_EQ(peer.events(), (std::vector<std::string>{"app_launched:again", "file_downloaded:tail"}))
        << "the exit delivers what the client still holds";
}
