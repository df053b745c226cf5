// Saved passwords through the dispatcher on the model engine: the manager
// handle set at start-up, the write commands and their result records, the
// listing, the change events to the window "passwords", and every way an
// answer can fail to come back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include "platform/cef/model/model_engine.hpp"
#include "platform/cef/passwords/sealed_store.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/browser/engine_services.hpp"
#include "plugins/browser/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace pm = password_manager;
using platform::shell::testing::RunningApp;

const std::vector<std::string> password_events = {"password-added-event", "password-changed-event",
                                                  "password-removed-event"};

Json entry_args(const std::string& url, const std::string& username, const std::string& password,
                const std::string& note) {
    return {{"url", url}, {"username", username}, {"password", password}, {"note", note}};
}

Json result(const char* status, std::uint32_t raw, bool accepted) {
    return {{"status", status}, {"rawStatus", raw}, {"accepted", accepted}};
}

class PasswordCommands : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        pm::testing::reset();
        auto options = testing::tab_app_options();
        platform::shell::WindowConfig passwords;
        passwords.label = "passwords";
        passwords.focus = false;
        options.windows.push_back(passwords);
        m_engine = testing::start_model_tab_core(m_app, std::move(options), m_events, password_events);
    }
    void TearDown() override {
        m_app->on_main([] { pm::testing::reset(); });
        testing::finish_model_tab_core(m_app, *m_engine);
    }

    void start_observer() {
        m_app->on_main([] { pm::observer::init_password_observer(); });
    }
    Json invoke(const std::string& command, Json args = Json::object()) {
        auto outcome = m_app->invoke(command, std::move(args));
        testing::settle_tab_work(*m_app);
        return outcome.value;
    }
    std::vector<std::string> lines_of(std::string_view target) {
        std::vector<std::string> lines;
        for (const auto& r : m_app->logs().records()) {
            if (r.target == target) lines.push_back(std::string(log::level_label(r.level)) + " " + r.message);
        }
        return lines;
    }

    std::optional<RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
};

TEST_F(PasswordCommands, BeforeTheObserverStartsEveryCommandReportsTheManagerMissing) {
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "me", "s3cret", "")),
              result("pmNotInitialized", 4294967295U, false));
    auto listing = m_app->invoke("get_all_passwords", Json::object());
    EXPECT_EQ(listing.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(listing.value, Json({{"code", 501}, {"message", "Password manager is not available"}}));
    EXPECT_EQ(lines_of(pm::ops::log_target),
              (std::vector<std::string>{"INFO add_password: start", "ERROR add_password: global PM not available"}));
    EXPECT_EQ(lines_of(pm::visitor::log_target),
              std::vector<std::string>{"WARN visit_all_passwords: global PM not available"});
}

TEST_F(PasswordCommands, AnEngineWithoutAManagerLeavesItMissingAfterOneWarning) {
    m_engine->set_manager_absent(cef::model::Manager::password);
    start_observer();
    EXPECT_EQ(lines_of(pm::observer::log_target),
              std::vector<std::string>{"WARN init_password_observer: password_manager_get_global returned None"});
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://a.example/"}, {"username", "me"}}),
              result("pmNotInitialized", 4294967295U, false));
    EXPECT_EQ(m_events.seen(), std::vector<std::string>{});
}

TEST_F(PasswordCommands, ChangesReplyWithTheEngineCodeAndReachThePasswordsWindowAsBareRecords) {
    start_observer();
    EXPECT_TRUE(pm::state::has_observer_registration());
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/login", "me", "s3cret", "work")),
              result("success", 0, true));
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://b.example/", "", "other", "")),
              result("success", 0, true));
    EXPECT_EQ(invoke("update_password_entry", entry_args("https://a.example/login", "me", "n3w", "work")),
              result("success", 0, true));
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://b.example/"}, {"username", ""}}),
              result("success", 0, true));
    EXPECT_EQ(invoke("get_all_passwords"),
              Json::array({entry_args("https://a.example/login", "me", "n3w", "work")}));
    // The removal's entry carries only url and username: the engine got empty texts.
    EXPECT_EQ(m_events.seen(),
              (std::vector<std::string>{
                  R"(password-added-event {"url":"https://a.example/login","username":"me","password":"s3cret","note":"work"})",
                  R"(password-added-event {"url":"https://b.example/","username":"","password":"other","note":""})",
                  R"(password-changed-event {"url":"https://a.example/login","username":"me","password":"n3w","note":"work"})",
                  R"(password-removed-event {"url":"https://b.example/","username":"","password":"","note":""})"}));
    // No password in any log line.
    for (const auto& r : m_app->logs().records()) {
        for (const char* secret : {"s3cret", "other", "n3w"}) {
            EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        }
    }
}

TEST_F(PasswordCommands, EveryEngineCodeIsNamedAndPassedThrough) {
    start_observer();
    struct Case {
        int code;
        const char* status;
        const char* logged;
    };
    const Case cases[] = {{1, "invalidEntry", "InvalidEntry"}, {2, "invalidUrl", "InvalidUrl"},
                          {3, "noStores", "NoStores"},         {4, "pmNotInitialized", "PmNotInitialized"},
                          {5, "unknown", "Unknown"},           {7, "unknown", "Unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        m_engine->set_password_result(c.code);
        (void)m_app->logs().take();
        EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "me", "x", "")),
                  result(c.status, static_cast<std::uint32_t>(c.code), false));
        EXPECT_EQ(lines_of(pm::ops::log_target),
                  (std::vector<std::string>{"INFO add_password: start",
                                            fmt::format("INFO add_password: status={}, raw_status={}, accepted=false",
                                                        c.logged, c.code)}));
    }
    EXPECT_EQ(m_events.seen(), std::vector<std::string>{});
}

TEST_F(PasswordCommands, NoEngineEntryIsAnInvalidEntry) {
    start_observer();
    m_engine->fail(cef::model::Fault::password_entry_create);
    EXPECT_EQ(invoke("update_password_entry", entry_args("https://a.example/", "me", "x", "")),
              result("invalidEntry", 1, false));
    EXPECT_EQ(lines_of(pm::ops::log_target),
              (std::vector<std::string>{"INFO update_password: start",
                                        "ERROR update_password: password_entry_create returned None"}));
}

TEST_F(PasswordCommands, AVisitThatNeverStartsStillAnswersWithAnEmptyList) {
    start_observer();
    EXPECT_EQ(invoke("get_all_passwords"), Json::array());
    m_engine->fail(cef::model::Fault::password_visit);
    EXPECT_EQ(invoke("get_all_passwords"), Json::array());
    EXPECT_EQ(lines_of(pm::visitor::log_target),
              (std::vector<std::string>{"INFO PasswordCollector::flush: 0 entries",
                                        "WARN visit_all_passwords: CEF returned 0 (fail to start visit)",
                                        "INFO PasswordCollector::flush: 0 entries"}));
}

TEST_F(PasswordCommands, AVisitSkipsAnAbsentEntryAndDeliversAfterTheLast) {
    auto [sender, receiver] = runtime::oneshot<std::vector<pm::PasswordEntryData>>();
    auto collector = std::make_shared<pm::visitor::PasswordCollector>(std::move(sender));
    auto visitor = cef::make_ref<pm::visitor::CollectingPasswordVisitor>(collector);
    collector.reset();
    auto entry = cef::make_ref<cef::PasswordEntry>("https://a.example/", "me", "x", "");
    EXPECT_TRUE(visitor->visit(entry, 0, 3));
    EXPECT_TRUE(visitor->visit(nullptr, 1, 3));
    EXPECT_TRUE(visitor->visit(entry, 2, 3));
    // Delivered at the last index, before the visitor goes.
    auto list = receiver.wait_for(std::chrono::seconds(0));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(lines_of(pm::visitor::log_target),
              (std::vector<std::string>{"WARN CollectingPasswordVisitor::visit: entry is None at index 1",
                                        "INFO PasswordCollector::flush: 2 entries"}));
}

TEST_F(PasswordCommands, RefusedPostsAnswerAtOnce) {
    start_observer();
    m_engine->shutdown();
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "me", "x", "")),
              result("unknown", 4294967295U, false));
    auto listing = m_app->invoke("get_all_passwords", Json::object());
    EXPECT_EQ(listing.value, Json({{"code", 502}, {"message", "Failed to receive result from CEF UI thread"}}));
}

TEST_F(PasswordCommands, NoticesWithoutAnEntryOrAnAppHandleAreLoggedAndDropped) {
    m_app->on_main([] { pm::observer::on_password_change(pm::observer::ChangeKind::Changed, nullptr); });
    platform::shell::testing::clear_global_app_handle();
    auto entry = cef::make_ref<cef::PasswordEntry>("https://a.example/", "me", "x", "");
    m_app->on_main([&] { pm::observer::on_password_change(pm::observer::ChangeKind::Removed, entry.get()); });
    ASSERT_TRUE(platform::shell::set_global_app_handle(m_app->app()));
    EXPECT_EQ(lines_of(pm::observer::log_target),
              (std::vector<std::string>{"ERROR PasswordObserver::on_password_changed: entry is None",
                                        "WARN PasswordObserver::on_password_removed: APP_HANDLE not set"}));
    EXPECT_EQ(m_events.seen(), std::vector<std::string>{});
}

// The same commands on the sealed store, its key on a private keyring.
class SealedPasswordCommands : public PasswordCommands {
protected:
    void SetUp() override {
        if (!platform::os::keychain::testing::TestKeyring::available()) {
            GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
        }
        auto keyring = platform::os::keychain::testing::TestKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error().to_string();
        m_keyring = std::move(*keyring);
        m_file = std::filesystem::path(m_keyring->folder()) / "User Data" / "passwords.sealed";
        PasswordCommands::SetUp();
        auto store = open_store();
        ASSERT_TRUE(store);
        m_engine->install_password_manager(store);
        start_observer();
    }
    void TearDown() override {
        if (!m_keyring) return;
        m_engine->install_password_manager(nullptr);
        PasswordCommands::TearDown();
    }
    cef::RefPtr<cef::PasswordManager> open_store() {
        auto store = cef::passwords::SealedPasswordStore::open(
            {m_file, platform::os::keychain::make_secret_service_store({m_keyring->bus_address(),
                                                                        std::chrono::seconds(10)})});
        EXPECT_TRUE(store) << (store ? "" : store.error().to_string());
        return store ? cef::RefPtr<cef::PasswordManager>(*store) : nullptr;
    }

    std::unique_ptr<platform::os::keychain::testing::TestKeyring> m_keyring;
    std::filesystem::path m_file;
};

TEST_F(SealedPasswordCommands, EveryCommandWorksOnTheSealedStoreAndNothingLeaksInTheClear) {
    EXPECT_EQ(invoke("get_all_passwords"), Json::array());
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://mail.example/login", "ann", "Sealed-Pw-1", "n")),
              result("success", 0, true));
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://mail.example/other", "ann", "Sealed-Pw-2", "")),
              result("invalidEntry", 1, false));
    EXPECT_EQ(invoke("add_password_entry", entry_args("ftp://x", "ann", "Sealed-Pw-3", "")),
              result("invalidUrl", 2, false));
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://bank.example/", "ann", "Sealed-Pw-4", "")),
              result("success", 0, true));
    EXPECT_EQ(invoke("update_password_entry", entry_args("https://mail.example/", "ann", "Sealed-Pw-5", "m")),
              result("success", 0, true));
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://bank.example/x"}, {"username", "ann"}}),
              result("success", 0, true));
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://bank.example/x"}, {"username", "ann"}}),
              result("invalidEntry", 1, false));
    const Json stored = Json::array({entry_args("https://mail.example/", "ann", "Sealed-Pw-5", "m")});
    EXPECT_EQ(invoke("get_all_passwords"), stored);
    EXPECT_EQ(m_events.seen(),
              (std::vector<std::string>{
                  R"(password-added-event {"url":"https://mail.example/login","username":"ann","password":"Sealed-Pw-1","note":"n"})",
                  R"(password-added-event {"url":"https://bank.example/","username":"ann","password":"Sealed-Pw-4","note":""})",
                  R"(password-changed-event {"url":"https://mail.example/","username":"ann","password":"Sealed-Pw-5","note":"m"})",
                  R"(password-removed-event {"url":"https://bank.example/","username":"ann","password":"Sealed-Pw-4","note":""})"}));

    // A restart: the same file and key give the same list.
    m_engine->install_password_manager(open_store());
    EXPECT_EQ(invoke("get_all_passwords"), stored);

    std::vector<std::string> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(m_keyring->folder())) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files.push_back(bytes.str());
    }
    EXPECT_FALSE(files.empty());
    for (const char* secret : {"Sealed-Pw-1", "Sealed-Pw-4", "Sealed-Pw-5"}) {
        for (const auto& bytes : files) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
        for (const auto& r : m_app->logs().records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
}

}  // namespace
}  // namespace bc::plugins::browser
