#include "analytics/client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <sys/wait.h>

#include "analytics/testing_capture_peer.hpp"
#include "util/log_capture.hpp"

namespace bc::analytics::client {
namespace {

struct ClientTestEnv {
    std::map<std::string, std::string> values;
    Settings settings(std::optional<std::string> key = std::nullopt, std::optional<std::string> host = std::nullopt) {
        Settings s;
        s.getenv = [this](const char* name) -> const char* {
            auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
        s.built_in_key = std::move(key);
        s.built_in_host = std::move(host);
        return s;
    }
};

std::shared_ptr<log::testing::CaptureLogger> client_test_capture_log() {
    auto logger = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(logger, log::Level::Trace);
    return logger;
}

TEST(AnalyticsHost, OnlyHttpsOrLoopbackHttpWithoutCredentialsQueryOrFragment) {
    const struct {
        const char* host;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"https://eu.posthog.example", nullptr},
        {"https://posthog.example/ingest", nullptr},
        {"http://127.0.0.1:8000", nullptr},
        {"http://127.9.8.7", nullptr},
        {"http://localhost:9", nullptr},
        {"http://[::1]:9", nullptr},
        {"HTTPS://posthog.example", nullptr},
        {"http://example.org", "host must use https, or http on a loopback address"},
        {"http://128.0.0.1", "host must use https, or http on a loopback address"},
        {"http://127.0.0.1.example.org", "host must use https, or http on a loopback address"},
        {"ftp://x", "host must use https, or http on a loopback address"},
        {"https://u:p@h", "host must not carry a user name or password"},
        {"https://u@h", "host must not carry a user name or password"},
        {"http://user:secret@127.0.0.1", "host must not carry a user name or password"},
        {"https://h/?key=1", "host must not carry a query or fragment"},
        {"https://h/#top", "host must not carry a query or fragment"},
        {"", "host is not a valid http or https URL"},
        {"posthog.example", "host is not a valid http or https URL"},
        {"https://", "host is not a valid http or https URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto checked = check_host(c.host);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked) << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().to_string(), c.refusal);
        }
    }
}

TEST(AnalyticsSettings, ABlankOrRefusedSettingGivesNoClientAndOnlyARefusalIsLogged) {
    const struct {
        const char* name;
        std::optional<std::string> key_env, host_env, built_in_key, built_in_host;
        bool client;
        const char* warning;  // null: none
    } cases[] = {
        {"both from the environment", "phc_k", "https://h.example", std::nullopt, std::nullopt, true, nullptr},
        {"the built-in values", std::nullopt, std::nullopt, "phc_k", "https://h.example", true, nullptr},
        {"a key with spaces around it", "  phc_k  ", "https://h.example", std::nullopt, std::nullopt, true, nullptr},
        {"a set but blank key hides the built-in one", "  ", "https://h.example", "phc_k", std::nullopt, false,
         nullptr},
        {"a set but blank host", "phc_k", "", std::nullopt, "https://h.example", false, nullptr},
        {"nothing configured", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, nullptr},
        {"a host of slashes", "phc_k", "///", std::nullopt, std::nullopt, false,
         "[analytics] invalid PostHog configuration: host is not a valid http or https URL"},
        {"ftp", "phc_k", "ftp://x", std::nullopt, std::nullopt, false,
         "[analytics] invalid PostHog configuration: host must use https, or http on a loopback address"},
        {"plain http elsewhere", "phc_k", "http://example.org", std::nullopt, std::nullopt, false,
         "[analytics] invalid PostHog configuration: host must use https, or http on a loopback address"},
        {"credentials", "phc_k", "https://u:p@h", std::nullopt, std::nullopt, false,
         "[analytics] invalid PostHog configuration: host must not carry a user name or password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logger = client_test_capture_log();
        ClientTestEnv env;
        if (c.key_env) env.values["BRINDLECOURT_POSTHOG_PROJECT_KEY"] = *c.key_env;
        if (c.host_env) env.values["BRINDLECOURT_POSTHOG_HOST"] = *c.host_env;
        auto client = analytics_client(env.settings(c.built_in_key, c.built_in_host));
        EXPECT_EQ(client != nullptr, c.client);
        std::vector<std::string> expected;
        if (c.warning) expected.push_back(std::string("WARN analytics::client ") + c.warning);
        EXPECT_EQ(logger->take(), expected);
        // The shipped build carries neither a key nor a host.
    }
    EXPECT_TRUE(process_settings().built_in_key == std::nullopt);
    EXPECT_TRUE(process_settings().built_in_host == std::nullopt);
}

// ---- installation ------------------------------------------------------------

class AnalyticsInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/bc-analytics-install-XXXXXX";
        root = mkdtemp(folder);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path file() const { return root / "analytics" / "installation.json"; }
    void write(std::string_view text) {
        std::filesystem::create_directories(root / "analytics");
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path root;
};

TEST_F(AnalyticsInstallation, AStoredIdIsKeptAndTheFileLeftAsItIs) {
    const struct {
        const char* name;
        std::string text;
        const char* id;
    } cases[] = {
        {"trimmed", "{\"installation_id\": \"  abc  \"}", "abc"},
        {"other keys skipped whatever they hold", R"({"other": [1, {"installation_id": 5}], "installation_id": "abc"})",
         "abc"},
        {"an array of the one string", R"(["abc"])", "abc"},
        {"white space around", " \n\t{\"installation_id\":\"abc\"}\r\n", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        const auto got = resolve_installation(root);
        EXPECT_EQ(got.id, c.id);
        EXPECT_FALSE(got.first_launch);
        EXPECT_EQ(read(), c.text);
    }
}

TEST_F(AnalyticsInstallation, AnUnusableFileGivesANewIdWrittenInThePrettyForm) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBF{\"installation_id\": \"abc\"}"},
        {"invalid UTF-8", "{\"installation_id\": \"ab\xFF\"}"},
        {"a number", R"({"installation_id": 5})"},
        {"a blank id", R"({"installation_id": "   "})"},
        {"the key twice", R"({"installation_id": "abc", "installation_id": "def"})"},
        {"an array of two strings", R"(["abc", "def"])"},
        {"an empty object", "{}"},
        {"an empty file", ""},
        {"text after the value", R"({"installation_id": "abc"} x)"},
        {"a string alone", R"("abc")"},
        {"larger than 64 KiB", "{\"installation_id\": \"abc\", \"pad\": \"" + std::string(70 * 1024, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        const auto got = resolve_installation(root);
        EXPECT_TRUE(got.first_launch);
        EXPECT_EQ(got.id.size(), 36u);
        EXPECT_EQ(read(), "{\n  \"installation_id\": \"" + got.id + "\"\n}");
        const auto again = resolve_installation(root);
        EXPECT_EQ(again.id, got.id);
        EXPECT_FALSE(again.first_launch);
    }
}

TEST_F(AnalyticsInstallation, WithoutAWritableFolderEachLaunchHasANewIdAndAWarning) {
    auto logger = client_test_capture_log();
    std::ofstream(root / "analytics") << "a file where the folder belongs";
    const auto first = resolve_installation(root);
    const auto second = resolve_installation(root);
    EXPECT_TRUE(first.first_launch);
    EXPECT_TRUE(second.first_launch);
    EXPECT_NE(first.id, second.id);
    const auto lines = logger->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("WARN analytics::client [analytics] failed to persist distinct_id: ")) << lines[0];

    const auto ephemeral = resolve_installation(std::nullopt);
    EXPECT_TRUE(ephemeral.first_launch);
    EXPECT_EQ(ephemeral.id.size(), 36u);
    EXPECT_EQ(logger->take(),
              std::vector<std::string>{
                  "WARN analytics::client [analytics] app_local_data_dir unavailable; using ephemeral distinct_id"});
}

// ---- the client against the capture peer ------------------------------------------

class AnalyticsClientPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::CapturePeer::available())
            GTEST_SKIP() << "the capture peer is not installed (npm ci in tests/peers)";
        auto started = testing::CapturePeer::start();
        ASSERT_TRUE(started) << started.error().to_string();
        peer = std::move(*started);
    }
    std::unique_ptr<Client> make(std::string host = {}) {
        ClientOptions options;
        options.api_key = "phc_test";
        options.host = host.empty() ? peer->origin() : host;
        options.flush_interval = std::chrono::milliseconds(50);
        auto client = Client::make(std::move(options));
        EXPECT_TRUE(client) << client.error().to_string();
        return client ? std::move(*client) : nullptr;
    }
    static ClientEvent event(int n) {
        return {"file_downloaded", "install-1", Json{{"context_id", fmt::format("c-{}", n)}}, rfc3339_now(),
                fmt::format("00000000-0000-4000-8000-{:012}", n)};
    }
    std::vector<std::string> context_ids() {
        std::vector<std::string> ids;
        for (auto& e : peer->events()) ids.push_back(e["properties"]["context_id"].get<std::string>());
        return ids;
    }
    std::unique_ptr<testing::CapturePeer> peer;
};

TEST_F(AnalyticsClientPeer, ABatchCarriesTheKeyAndEachEventsStampsAndNothingOfTheClientsOwn) {
    auto client = make();
    ASSERT_TRUE(client->capture(event(1)));
    ASSERT_TRUE(client->capture(event(2)));
    const Json events = peer->wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    const Json batch = peer->batches()[0];
    EXPECT_EQ(batch["path"], "/batch/");
    EXPECT_EQ(batch["apiKey"], "phc_test");
    EXPECT_EQ(events[0]["event"], "file_downloaded");
    EXPECT_EQ(events[0]["distinct_id"], "install-1");
    EXPECT_EQ(events[0]["uuid"], "00000000-0000-4000-8000-000000000001");
    EXPECT_TRUE(std::regex_match(events[0]["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(json::dump(events[1]["properties"]), R"({"context_id":"c-2"})");
}

TEST_F(AnalyticsClientPeer, FaultsAreRetriedOrDroppedAndNothingIsSentTwice) {
    const struct {
        const char* name;
        Json fault;
        std::size_t delivered;
    } cases[] = {
        {"a 500, then delivered", {{"kind", "status"}, {"status", 500}, {"count", 1}}, 1},
        {"two 503s, then delivered on the last try", {{"kind", "status"}, {"status", 503}, {"count", 2}}, 1},
        {"three 500s: dropped", {{"kind", "status"}, {"status", 500}, {"count", 3}}, 0},
        {"a 400: dropped at once", {{"kind", "status"}, {"status", 400}, {"count", 1}}, 0},
        {"a reset, then delivered", {{"kind", "reset"}, {"count", 1}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer->control({{"clear", true}}));
        ASSERT_TRUE(peer->control({{"fault", c.fault}}));
        auto client = make();
        ASSERT_TRUE(client->capture(event(7)));
        // The retries take 1 s and 2 s; the shutdown grants 2 s more.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        client->shutdown();
        EXPECT_EQ(context_ids(), std::vector<std::string>(c.delivered, "c-7"));
    }
}

TEST_F(AnalyticsClientPeer, AStalledOrVanishedPeerNeverHoldsCaptureAndShutdownKeepsItsDeadline) {
    for (const char* kind : {"stall", "stop"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(peer->control({{"clear", true}}));
        if (std::string_view(kind) == "stall") {
            ASSERT_TRUE(peer->control({{"fault", {{"kind", "stall"}, {"count", 10}}}}));
        } else {
            ASSERT_TRUE(peer->control({{"stop", 6000}}));
        }
        auto client = make();
        for (int i = 0; i < 1500; ++i) (void)client->capture(event(i));
        EXPECT_LE(client->buffered(), 1000u) << "the buffer is bounded";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto started = std::chrono::steady_clock::now();
        client->shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
        if (std::string_view(kind) == "stop") std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        const auto ids = context_ids();
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "sent twice";
    }
}

TEST_F(AnalyticsClientPeer, OverHttpsTheServerIsVerified) {
    auto tls = testing::CapturePeer::start(true);
    ASSERT_TRUE(tls) << tls.error().to_string();
    ClientOptions options;
    options.api_key = "phc_test";
    options.host = (*tls)->origin();
    options.flush_interval = std::chrono::milliseconds(50);
    options.retry_delays = {};
    auto untrusted = Client::make(options);
    ASSERT_TRUE(untrusted);
    ASSERT_TRUE((*untrusted)->capture(event(1)));
    (*untrusted)->shutdown();
    EXPECT_TRUE((*tls)->events().empty()) << "an unknown authority is refused";
    options.extra_ca_pem = (*tls)->ca_pem();
    auto trusted = Client::make(options);
    ASSERT_TRUE(trusted);
    ASSERT_TRUE((*trusted)->capture(event(2)));
    EXPECT_EQ((*tls)->wait_events(1).size(), 1u);
}

TEST_F(AnalyticsClientPeer, TheReferenceClientAndOursRecordTheSameEvents) {
    const Json sample = Json::array({
        Json{{"event", "app_launched"},
             {"distinctId", "install-9"},
             {"properties", {{"app_is_first_launch", true}, {"analytics_schema_version", 1}}}},
        Json{{"event", "search_opened"},
             {"distinctId", "install-9"},
             {"properties", {{"context_id", nullptr}, {"search_place", "home"}, {"$process_person_profile", false}}}},
    });
    const std::string file = peer->folder() + "/events.json";
    std::ofstream(file) << json::dump(sample);
    auto sent =
        net::http::testing::start_node_peer(testing::capture_node_program,
                                            testing::capture_peers_folder + "/capture_peer.mjs",
                                            {"--send", peer->origin(), "phc_test", file}, peer->folder() + "/send.log");
    ASSERT_TRUE(sent) << sent.error().to_string();
    waitpid(sent->pid, nullptr, 0);
    const Json reference = peer->wait_events(2);
    ASSERT_EQ(reference.size(), 2u);

    ASSERT_TRUE(peer->control({{"clear", true}}));
    auto client = make();
    for (const auto& e : sample) {
        ASSERT_TRUE(client->capture({e["event"], e["distinctId"], e["properties"], rfc3339_now(), "u"}));
    }
    const Json ours = peer->wait_events(2);
    ASSERT_EQ(ours.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Json theirs = reference[i]["properties"];
        // The reference client's own markers; ours sends none of them.
        for (const char* own : {"$lib", "$lib_version", "$is_server", "$geoip_disable"}) {
            EXPECT_TRUE(theirs.contains(own)) << own;
            EXPECT_FALSE(ours[i]["properties"].contains(own)) << own;
            theirs.erase(own);
        }
        EXPECT_EQ(ours[i]["event"], reference[i]["event"]);
        EXPECT_EQ(ours[i]["distinct_id"], reference[i]["distinct_id"]);
        EXPECT_EQ(nlohmann::json::parse(json::dump(ours[i]["properties"])), nlohmann::json::parse(json::dump(theirs)));
    }
}

}  // namespace
}  // namespace bc::analytics::client
