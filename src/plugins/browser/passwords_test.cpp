// Saved passwords through the dispatcher on the model engine: the manager
// handle set at start-up, the write commands and their result records, the
// listing, the change events to the window "passwords", and every way an
// answer can fail to come back.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include "analytics/consent.hpp"
#include "analytics/state.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/cef/passwords/sealed_store.hpp"
#include "platform/os/file_dialog/file_dialog.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace pm = password_manager;
using platform::shell::testing::RunningApp;

// Names the recorder listens for. Tests compare its whole list, so a name added here can bring new
// lines into those exact expectations. The file dialog's event belongs to the set because an
// import started by command opens the picker, and its open and closed notices must fall before the
// conflict question.
const std::vector<std::string> password_events = {"password-added-event",           "password-changed-event",
                                                  "password-removed-event",         "password-import-conflicts-event",
                                                  "password-import-complete-event", "browser-file-dialog-event"};

// Serves both directions: as the arguments of add and update, and as the expected record in a
// listing or an event, since the same four keys come back. A key added on one side has to be added
// on the other.
Json entry_args(const std::string& url, const std::string& username, const std::string& password,
                const std::string& note) {
    return {{"url", url}, {"username", username}, {"password", password}, {"note", note}};
}

// `raw` is the unsigned 32-bit form of the engine's code. 4294967295 is 2^32 - 1, what -1 becomes
// in that type, and stands in the records where no engine code was received; a code the engine did
// give comes through as it is, such as 4 for pmNotInitialized.
Json result(const char* status, std::uint32_t raw, bool accepted) {
    return {{"status", status}, {"rawStatus", raw}, {"accepted", accepted}};
}

// The tab core starts here without the password observer. Each test calls `start_observer` itself,
// after arranging what the observer should meet: a missing manager, a managed analytics state or a
// sealed store.
class PasswordCommands : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        m_engine =
            testing::start_model_tab_core(m_app, testing::tab_app_options_with_passwords(), m_events, password_events);
    }
    void TearDown() override { testing::finish_model_tab_core(m_app, *m_engine); }

    // Runs on the main thread and sets up both the manager handle and the change registration.
    // Before this call the commands find no manager, and an engine setting that should affect the
    // handle has to be made earlier.
    void start_observer() {
        m_app->on_main([this] { services::installed()->passwords->init_observer(m_app->app()); });
    }
    // Settles the posted work before returning, so the events of a change are already in
    // `m_events` when the next line looks. The outcome's kind is dropped here; a test that must
    // tell a rejection from a plain value calls `m_app->invoke` directly.
    Json invoke(const std::string& command, Json args = Json::object()) {
        auto outcome = m_app->invoke(command, std::move(args));
        testing::settle_tab_work(*m_app);
        return outcome.value;
    }
    // Gives the lines of one log target as "LEVEL message", in order. Reading does not clear the
    // log, so a second call in the same test returns the earlier lines too; take the logs first
    // where one round is to be checked alone.
    std::vector<std::string> lines_of(std::string_view target) {
        std::vector<std::string> lines;
        for (const auto& r : m_app->logs().records()) {
            if (r.target == target) lines.push_back(std::string(log::level_label(r.level)) + " " + r.message);
        }
        return lines;
    }

    std::optional<RunningApp> m_app;
    // `seen()` leaves the recorded events in place and `take()` empties the list. A test that
    // first saves entries as preparation takes their events before it compares or waits.
    testing::TabEventRecorder m_events;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
};

// The two kinds of command report the same state differently. A write resolves with an ordinary
// result record whose accepted is false, while the listing, which has no status field to carry it,
// is rejected with an error of code 501.
TEST_F(PasswordCommands, BeforeTheObserverStartsEveryCommandReportsTheManagerMissing) {
    // The status name is the one the engine's code 4 would give, but the raw value is 4294967295,
    // so a caller can tell that the engine was not asked.
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "me", "s3cret", "")),
              result("pmNotInitialized", 4294967295U, false));
    auto listing = m_app->invoke("get_all_passwords", Json::object());
    EXPECT_EQ(listing.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(listing.value, Json({{"code", 501}, {"message", "Password manager is not available"}}));
    // The start line is logged before the handle is looked at, so even a write that goes nowhere
    // leaves two lines.
    EXPECT_EQ(lines_of(pm::ops::log_target),
              (std::vector<std::string>{"INFO add_password: start", "ERROR add_password: global PM not available"}));
    EXPECT_EQ(lines_of(pm::visitor::log_target),
              std::vector<std::string>{"WARN visit_all_passwords: global PM not available"});
}

TEST_F(PasswordCommands, AnEngineWithoutAManagerLeavesItMissingAfterOneWarning) {
    // Has to come before `start_observer`, because the handle is fetched while the observer is set
    // up. The warning is logged there once, and the later command does not add another under the
    // observer's target.
    m_engine->set_manager_absent(cef::model::Manager::password);
    start_observer();
    EXPECT_EQ(lines_of(pm::observer::log_target),
              std::vector<std::string>{"WARN init_password_observer: password_manager_get_global returned None"});
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://a.example/"}, {"username", "me"}}),
              result("pmNotInitialized", 4294967295U, false));
    EXPECT_EQ(m_events.seen(), std::vector<std::string>{});
}

// Follows two entries through add, update, remove and listing. The payload of an event is the
// entry itself, with no wrapper around it, so it has the same four keys as a listed entry.
TEST_F(PasswordCommands, ChangesReplyWithTheEngineCodeAndReachThePasswordsWindowAsBareRecords) {
    start_observer();
    EXPECT_TRUE(services::installed()->passwords->has_observer_registration());
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/login", "me", "s3cret", "work")),
              result("success", 0, true));
    // An empty user name is a valid one: the entry is accepted here and later found again for
    // removal by its URL and the empty text.
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://b.example/", "", "other", "")),
              result("success", 0, true));
    EXPECT_EQ(invoke("update_password_entry", entry_args("https://a.example/login", "me", "n3w", "work")),
              result("success", 0, true));
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://b.example/"}, {"username", ""}}),
              result("success", 0, true));
    // Two entries went in and one was removed, so the list holds the a.example entry with its
    // updated password n3w.
    EXPECT_EQ(invoke("get_all_passwords"), Json::array({entry_args("https://a.example/login", "me", "n3w", "work")}));
    // The removal's entry carries only url and username: the engine got empty texts.
    EXPECT_EQ(
        m_events.seen(),
        (std::vector<std::string>{
            R"(password-added-event {"url":"https://a.example/login","username":"me","password":"s3cret","note":"work"})",
            R"(password-added-event {"url":"https://b.example/","username":"","password":"other","note":""})",
            R"(password-changed-event {"url":"https://a.example/login","username":"me","password":"n3w","note":"work"})",
            R"(password-removed-event {"url":"https://b.example/","username":"","password":"","note":""})"}));
    // No password in any log line.
    for (const auto& r : m_app->logs().records()) {
        // The test is a plain substring search over the messages of all targets. One of the
        // passwords is the ordinary word "other", so a log message that merely uses that word
        // fails here as well.
        for (const char* secret : {"s3cret", "other", "n3w"}) {
            EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        }
    }
}

// Forces the model's answer to a write and checks the three forms it takes: the status name in the
// record, the raw number beside it, and the capitalised name in the log.
TEST_F(PasswordCommands, EveryEngineCodeIsNamedAndPassedThrough) {
    start_observer();
    struct Case {
        int code;
        const char* status;
        const char* logged;
    };
    // Codes 1 to 4 have names of their own. 5 and 7 both become "unknown" but keep their number,
    // so an engine code without a name here can still be read from rawStatus.
    const Case cases[] = {{1, "invalidEntry", "InvalidEntry"}, {2, "invalidUrl", "InvalidUrl"},
                          {3, "noStores", "NoStores"},         {4, "pmNotInitialized", "PmNotInitialized"},
                          {5, "unknown", "Unknown"},           {7, "unknown", "Unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The answer stays set until the next round replaces it. The log is emptied right after,
        // so that the comparison below sees this round's two lines and not those of the rounds
        // before.
        m_engine->set_password_result(c.code);
        (void)m_app->logs().take();
        EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "me", "x", "")),
                  result(c.status, static_cast<std::uint32_t>(c.code), false));
        EXPECT_EQ(lines_of(pm::ops::log_target),
                  (std::vector<std::string>{"INFO add_password: start",
                                            fmt::format("INFO add_password: status={}, raw_status={}, accepted=false",
                                                        c.logged, c.code)}));
    }
    // The observer was registered the whole time, so the empty list shows that a write the engine
    // refused sends no change event.
    EXPECT_EQ(m_events.seen(), std::vector<std::string>{});
}

// The plan, not the CSV text, decides what this import meets: the text has one row without a user
// name, yet the question lists two entries for "me". The null between them must neither appear in
// the question nor break it.
TEST_F(PasswordCommands, TheModelsConflictsAreAnsweredThroughTheResolverWithAbsentEntriesSkipped) {
    start_observer();
    cef::model::CsvImportPlan plan;
    plan.imported = 2;
    plan.conflicts = {cef::make_ref<cef::PasswordEntry>("https://a.example/", "me", "x", ""), nullptr,
                      cef::make_ref<cef::PasswordEntry>("https://b.example/", "me", "y", "")};
    m_engine->set_csv_import(plan);
    // Two layers to tell apart: the outer optional says whether the callback has run, and the
    // answer inside it is either a summary or an error. That is why both `imported` and
    // `*imported` are asserted before the count is read.
    std::optional<pm::import::ImportAnswer> imported;
    m_app->on_main([&] {
        services::installed()->passwords->import_csv(m_app->app(), "url,password\nhttps://a.example/,p\n",
                                                     [&](pm::import::ImportAnswer answer) {
                                                         imported = std::move(answer);
                                                     });
    });
    testing::settle_tab_work(*m_app);
    // The work has settled and the callback still has not run: an import with conflicts waits for
    // the decision, however long that takes.
    EXPECT_FALSE(imported);
    EXPECT_TRUE(m_events.contains(
        R"(password-import-conflicts-event [{"url":"https://a.example/","username":"me","password":"x","note":""},)"
        R"({"url":"https://b.example/","username":"me","password":"y","note":""}])"));
    // Indices count positions in the question's list, where 0 is a.example and 1 is b.example. 2
    // lies outside it, although the plan has three slots, and the second 1 is a repeat. One
    // replacement is left, so the two entries already imported become 3.
    EXPECT_EQ(invoke("resolve_password_import_conflicts", {{"action", "replace"}, {"indices", {1, 2, 1}}}), Json(true));
    ASSERT_TRUE(imported);
    ASSERT_TRUE(*imported);
    EXPECT_EQ((*imported)->imported, 3);  // one index kept
    // The first decision used up the pending question, so a further one changes nothing and is
    // answered with false.
    EXPECT_EQ(invoke("resolve_password_import_conflicts", {{"action", "cancel"}}), Json(false));
}

// An application without a passwords window shows the passwords in its main
// window: the changes and an import's conflicts go there, so the import can
// be answered.
TEST(PasswordEventsTarget, ThePasswordsWindowWhenThereIsOneElseTheMainWindow) {
    struct Case {
        const char* what;
        bool passwords_window;
        std::string target;
    };
    // Both rounds run the same add and import and differ in the windows the application has. A
    // whole tab core is built and finished for each, since the choice of windows is made with the
    // start options.
    for (const Case& c : {Case{"the main window only", false, "main"}, Case{"a passwords window", true, "passwords"}}) {
        SCOPED_TRACE(c.what);
        testing::reset_tab_core();
        std::optional<RunningApp> app;
        testing::TabEventRecorder recorder;
        auto engine = testing::start_model_tab_core(app,
                                                    c.passwords_window ? testing::tab_app_options_with_passwords()
                                                                       : testing::tab_app_options(),
                                                    recorder, password_events);
        // The listeners write `targets` from wherever events are delivered, while the test reads
        // it on its own thread, so both sides take this lock.
        std::mutex mutex;
        std::vector<std::string> targets;
        // The recorder's lines hold name and payload but not the window, so separate listeners
        // note the target. They are registered before the observer starts, so no event of the run
        // can slip past them. An event sent without a target would show as "(all)" and fail the
        // comparison.
        for (const auto& name : password_events) {
            app->app().listen(name, [&](const platform::shell::EventDelivery& d) {
                std::lock_guard lock(mutex);
                targets.push_back(std::string(d.name) + " " + d.target.value_or("(all)"));
            });
        }
        app->on_main([&app] { services::installed()->passwords->init_observer(app->app()); });
        EXPECT_EQ(app->invoke("add_password_entry", entry_args("https://a.example/", "me", "s3cret", "")).value,
                  result("success", 0, true));
        cef::model::CsvImportPlan plan;
        // The conflict has the address and user name of the entry just added, with another
        // password. A single conflict is enough to make the import ask, and so to send the
        // question whose target is checked.
        plan.conflicts = {cef::make_ref<cef::PasswordEntry>("https://a.example/", "me", "other", "")};
        engine->set_csv_import(plan);
        std::optional<pm::import::ImportAnswer> imported;
        app->on_main([&] {
            services::installed()->passwords->import_csv(
                app->app(), "url,username,password\nhttps://a.example/,me,other\n",
                [&](pm::import::ImportAnswer answer) { imported = std::move(answer); });
        });
        testing::settle_tab_work(*app);
        EXPECT_FALSE(imported);
        EXPECT_EQ(app->invoke("resolve_password_import_conflicts", Json{{"action", "skipAll"}}).value, Json(true));
        testing::settle_tab_work(*app);
        EXPECT_TRUE(imported);
        {
            std::lock_guard lock(mutex);
            // The list is exact: one add, one question, one completion. No dialog event is among
            // them although its name is listened for, because `import_csv` is given the text
            // directly and opens no picker.
            EXPECT_EQ(targets, (std::vector<std::string>{"password-added-event " + c.target,
                                                         "password-import-conflicts-event " + c.target,
                                                         "password-import-complete-event " + c.target}));
        }
        // The listeners hold `mutex` and `targets` by reference, and `app` is declared before
        // both, so by scope alone it would outlive them. Finishing the core here, at the end of
        // each round, comes while they still exist and before the next round resets the core.
        testing::finish_model_tab_core(app, *engine);
    }
}

TEST_F(PasswordCommands, EveryChangeIsCapturedForAnalyticsWithItsKindBeforeItsEvent) {
    // Undecided consent queues the events; the client is never reached.
    analytics::consent::set(analytics::consent::Consent::Undecided);
    // The options point at the local machine, and with consent undecided the events stay in the
    // state's queue, where the test can read them without any network.
    analytics::client::ClientOptions client_options;
    client_options.api_key = "phc_test";
    client_options.host = "http://127.0.0.1:9";
    auto client = analytics::client::Client::make(client_options);
    ASSERT_TRUE(client) << client.error().to_string();
    // The state is handed to the application before the first change is made, so that the
    // observer's captures have a queue to go into.
    ASSERT_TRUE(m_app->app().manage(analytics::AnalyticsState(std::move(*client), "test-user", {})));
    start_observer();
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "me", "x", "")),
              result("success", 0, true));
    EXPECT_EQ(invoke("update_password_entry", entry_args("https://a.example/", "me", "y", "")),
              result("success", 0, true));
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://a.example/"}, {"username", "me"}}),
              result("success", 0, true));
    const auto& state = m_app->app().state<analytics::AnalyticsState>();
    std::vector<std::string> kinds;
    // Taking the pending events empties the queue. Events of other names may have been queued as
    // well, so they are passed over before the kinds are collected.
    for (const auto& event : state.take_pending()) {
        if (event.event != "password_entry_changed") continue;
        kinds.push_back(event.properties.value("password_change_kind", ""));
        // Neither address nor user leaves with it.
        EXPECT_EQ(event.properties.dump().find("a.example"), std::string::npos);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"added", "changed", "removed"}));
    EXPECT_EQ(m_events.seen().size(), 3u);
    // Shuts the client down while the application that owns the state is still running; the
    // fixture's teardown follows after the test body.
    state.shutdown_client();
}

TEST_F(PasswordCommands, NoEngineEntryIsAnInvalidEntry) {
    start_observer();
    // With the entry object missing there is nothing to hand to the manager. The command reports
    // invalidEntry with raw value 1, just as for the engine's own code 1; the log tells the two
    // apart, as it has an error line in place of the status line.
    m_engine->fail(cef::model::Fault::password_entry_create);
    EXPECT_EQ(invoke("update_password_entry", entry_args("https://a.example/", "me", "x", "")),
              result("invalidEntry", 1, false));
    EXPECT_EQ(lines_of(pm::ops::log_target),
              (std::vector<std::string>{"INFO update_password: start",
                                        "ERROR update_password: password_entry_create returned None"}));
}

// Two listings, both empty for different reasons: the first visits a store without entries, the
// second visit is refused at its start. The caller must get a list in both cases, because a reply
// left waiting would hang the command.
TEST_F(PasswordCommands, AVisitThatNeverStartsStillAnswersWithAnEmptyList) {
    start_observer();
    EXPECT_EQ(invoke("get_all_passwords"), Json::array());
    m_engine->fail(cef::model::Fault::password_visit);
    EXPECT_EQ(invoke("get_all_passwords"), Json::array());
    // The first flush line belongs to the visit of the empty store. The warning and the second
    // flush belong to the refused one, which shows that the collector delivers even when no entry
    // ever reached it.
    EXPECT_EQ(lines_of(pm::visitor::log_target),
              (std::vector<std::string>{"INFO PasswordCollector::flush: 0 entries",
                                        "WARN visit_all_passwords: CEF returned 0 (fail to start visit)",
                                        "INFO PasswordCollector::flush: 0 entries"}));
}

// Drives the visitor by hand, without the engine's visit, so that the moment of delivery can be
// seen between two calls.
TEST_F(PasswordCommands, AVisitSkipsAnAbsentEntryAndDeliversAfterTheLast) {
    auto [sender, receiver] = runtime::oneshot<std::vector<pm::PasswordEntryData>>();
    auto collector = std::make_shared<pm::visitor::PasswordCollector>(std::move(sender));
    auto visitor = cef::make_ref<pm::visitor::CollectingPasswordVisitor>(collector);
    // Drops the test's own share, which leaves the visitor holding the collector as it would in a
    // real visit.
    collector.reset();
    auto entry = cef::make_ref<cef::PasswordEntry>("https://a.example/", "me", "x", "");
    EXPECT_TRUE(visitor->visit(entry, 0, 3));
    // The null entry returns true like the others: the result tells the engine whether to go on,
    // and a false here would end the visit before index 2.
    EXPECT_TRUE(visitor->visit(nullptr, 1, 3));
    EXPECT_TRUE(visitor->visit(entry, 2, 3));
    // Delivered at the last index, before the visitor goes.
    auto list = receiver.wait_for(std::chrono::seconds(0));
    // The wait above has a zero limit, so the list must already have been sent inside the call for
    // index 2 of 3. The visitor is still alive at this point, so its destruction cannot be what
    // sent it.
    ASSERT_TRUE(list);
    // Three calls less the absent entry make 2. The same entry was passed twice and is kept twice:
    // the collector does not look for duplicates.
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(lines_of(pm::visitor::log_target),
              (std::vector<std::string>{"WARN CollectingPasswordVisitor::visit: entry is None at index 1",
                                        "INFO PasswordCollector::flush: 2 entries"}));
}

TEST_F(PasswordCommands, RefusedPostsAnswerAtOnce) {
    start_observer();
    // After the shutdown the engine accepts no more posted work, though the manager handle was set
    // earlier. The write therefore reports "unknown" and not pmNotInitialized, again with
    // 4294967295 because no code came back.
    m_engine->shutdown();
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "me", "x", "")),
              result("unknown", 4294967295U, false));
    auto listing = m_app->invoke("get_all_passwords", Json::object());
    EXPECT_EQ(listing.value, Json({{"code", 502}, {"message", "Failed to receive result from CEF UI thread"}}));
    std::optional<pm::import::ImportAnswer> imported;
    // Called without settling the work afterwards: the callback has to run before this call
    // returns. If it were left to a task that was refused, the import would stay unanswered.
    services::installed()->passwords->import_csv(m_app->app(), "url,password\nhttps://a.example/,p\n",
                                                 [&](pm::import::ImportAnswer answer) {
                                                     imported = std::move(answer);
                                                 });
    ASSERT_TRUE(imported);  // at once
    EXPECT_EQ(*imported, pm::import::ImportAnswer(
                             std::unexpected(types::error::Error{502, "Failed to receive result from CEF UI thread"})));
}

TEST_F(PasswordCommands, NoticesWithoutAnEntryOrAnAppHandleAreLoggedAndDropped) {
    // The observer is not started in this test; the change function is called directly with one
    // argument missing at a time. First the entry is null while the application is there, then the
    // entry is there and the application is not.
    m_app->on_main(
        [this] { pm::observer::on_password_change(pm::observer::ChangeKind::Changed, nullptr, m_app->app()); });
    auto entry = cef::make_ref<cef::PasswordEntry>("https://a.example/", "me", "x", "");
    m_app->on_main(
        [&] { pm::observer::on_password_change(pm::observer::ChangeKind::Removed, entry.get(), std::nullopt); });
    // The logged method name follows the kind of change, `on_password_changed` for the first call
    // and `on_password_removed` for the second. The missing entry is an error, the missing
    // application a warning.
    EXPECT_EQ(lines_of(pm::observer::log_target),
              (std::vector<std::string>{"ERROR PasswordObserver::on_password_changed: entry is None",
                                        "WARN PasswordObserver::on_password_removed: APP_HANDLE not set"}));
    EXPECT_EQ(m_events.seen(), std::vector<std::string>{});
}

// The same commands on the sealed store, its key on a private keyring.
class SealedPasswordCommands : public PasswordCommands {
protected:
    // A skip or a failed assertion returns from here at once, before `m_keyring` is set and before
    // the base fixture starts. The keyring must come first because the file's path and the store's
    // key both depend on it.
    void SetUp() override {
        if (!platform::os::keychain::testing::TestKeyring::available()) {
            GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
        }
        auto keyring = platform::os::keychain::testing::TestKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error().to_string();
        m_keyring = std::move(*keyring);
        // The sealed file lies inside the keyring's own folder, so the search through that folder
        // for readable passwords includes it.
        m_file = std::filesystem::path(m_keyring->folder()) / "User Data" / "passwords.sealed";
        PasswordCommands::SetUp();
        auto store = open_store();
        ASSERT_TRUE(store);
        // The store is installed before the observer starts, since the observer's set-up is what
        // fetches the manager; in the other order the handle and the registration would belong to
        // the model's own manager.
        m_engine->install_password_manager(store);
        start_observer();
    }
    void TearDown() override {
        // No keyring means that `SetUp` stopped early and `m_engine` is still null, so the base
        // teardown, which dereferences it, must not run.
        if (!m_keyring) return;
        // Takes the store out of the engine while the application and the keyring are both still
        // there.
        m_engine->install_password_manager(nullptr);
        PasswordCommands::TearDown();
    }
    // Each call opens the same file again with a new connection to the same keyring, which is how
    // a test plays a restart. A failure is reported here and comes back as null, so a caller that
    // needs the store asserts on it.
    cef::RefPtr<cef::PasswordManager> open_store() {
        auto store = cef::passwords::SealedPasswordStore::open(
            {m_file,
             platform::os::keychain::make_secret_service_store({m_keyring->bus_address(), std::chrono::seconds(10)})});
        EXPECT_TRUE(store) << (store ? "" : store.error().to_string());
        return store ? cef::RefPtr<cef::PasswordManager>(*store) : nullptr;
    }

    std::unique_ptr<platform::os::keychain::testing::TestKeyring> m_keyring;
    std::filesystem::path m_file;
};

// Seven writes, of which three are refused, so exactly four events are expected. The refused ones
// are the second login for the same site and user, the ftp address and the repeated removal.
TEST_F(SealedPasswordCommands, EveryCommandWorksOnTheSealedStoreAndNothingLeaksInTheClear) {
    EXPECT_EQ(invoke("get_all_passwords"), Json::array());
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://mail.example/login", "ann", "Sealed-Pw-1", "n")),
              result("success", 0, true));
    // Refused as a duplicate although the path differs: /login and /other are the same site, and
    // site and user name together identify an entry.
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://mail.example/other", "ann", "Sealed-Pw-2", "")),
              result("invalidEntry", 1, false));
    EXPECT_EQ(invoke("add_password_entry", entry_args("ftp://x", "ann", "Sealed-Pw-3", "")),
              result("invalidUrl", 2, false));
    EXPECT_EQ(invoke("add_password_entry", entry_args("https://bank.example/", "ann", "Sealed-Pw-4", "")),
              result("success", 0, true));
    // Finds the entry saved under /login by its site, and takes over the given values as a whole:
    // URL, password and note are all the new ones in the listing below.
    EXPECT_EQ(invoke("update_password_entry", entry_args("https://mail.example/", "ann", "Sealed-Pw-5", "m")),
              result("success", 0, true));
    // The path /x was never saved; the site and user name are enough to find the entry. Its event
    // carries the stored URL and password, unlike the model's manager, which reports a removal
    // with empty texts.
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://bank.example/x"}, {"username", "ann"}}),
              result("success", 0, true));
    EXPECT_EQ(invoke("remove_password_entry", {{"url", "https://bank.example/x"}, {"username", "ann"}}),
              result("invalidEntry", 1, false));
    const Json stored = Json::array({entry_args("https://mail.example/", "ann", "Sealed-Pw-5", "m")});
    EXPECT_EQ(invoke("get_all_passwords"), stored);
    EXPECT_EQ(
        m_events.seen(),
        (std::vector<std::string>{
            R"(password-added-event {"url":"https://mail.example/login","username":"ann","password":"Sealed-Pw-1","note":"n"})",
            R"(password-added-event {"url":"https://bank.example/","username":"ann","password":"Sealed-Pw-4","note":""})",
            R"(password-changed-event {"url":"https://mail.example/","username":"ann","password":"Sealed-Pw-5","note":"m"})",
            R"(password-removed-event {"url":"https://bank.example/","username":"ann","password":"Sealed-Pw-4","note":""})"}));

    // A restart: the same file and key give the same list.
    m_engine->install_password_manager(open_store());
    // The store just installed was opened afresh from the file, so this list comes from what was
    // written and unsealed again, not from memory.
    EXPECT_EQ(invoke("get_all_passwords"), stored);

    std::vector<std::string> files;
    // Reads every regular file below the folder as raw bytes, whatever its name, so a temporary or
    // backup copy left beside the sealed file is searched as well.
    for (const auto& item : std::filesystem::recursive_directory_iterator(m_keyring->folder())) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files.push_back(bytes.str());
    }
    // Without this check an empty folder would let the search below pass without having looked at
    // anything.
    EXPECT_FALSE(files.empty());
    // These three passwords were accepted by the store at some time, even if they were later
    // replaced or removed. Sealed-Pw-2 and Sealed-Pw-3 were refused and are not searched for.
    for (const char* secret : {"Sealed-Pw-1", "Sealed-Pw-4", "Sealed-Pw-5"}) {
        for (const auto& bytes : files) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
        for (const auto& r : m_app->logs().records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
}

namespace imp = pm::import;

// Binary mode keeps line ends and malformed bytes exactly as given, and truncation matters because
// the tests write one path again and again: a shorter text must not keep the tail of a longer one.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The header does not count as a row, so `rows_csv(3000)` has 3,001 lines. Each row has its own
// host, so no two rows are the same login.
std::string rows_csv(std::size_t rows) {
    std::string text = "url,username,password\n";
    for (std::size_t i = 0; i < rows; ++i) text += fmt::format("https://s{}.example/,u,p\n", i);
    return text;
}

// Checks the loader alone, before any password manager is involved: size, UTF-8, number of rows,
// and what kind of file the path leads to. Each has its own error code.
TEST(PasswordCsvFile, TheFileIsCheckedInOrderWithItsErrors) {
    // The process id in the name keeps two runs of the test at the same time out of each other's
    // files.
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("bc-csv-load-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const std::string head = "url,password\nhttps://a.example/,";
    struct Case {
        std::string name;
        std::string bytes;
        int code;  // 0: read
    };
    // The head is 32 bytes, so 1,023,968 fill bytes reach the limit of 1,024,000 exactly. C0 AF is
    // an overlong slash, ED A0 80 a surrogate, and E2 82 lacks its third byte: none is valid
    // UTF-8. In the last case the fill ends at offset 65,535, so E2 is the last byte of the first
    // 64 KiB and 82 AC follow in the next; a check that forgot its state between pieces would
    // refuse it.
    const std::vector<Case> cases = {
        {"exactly the limit", head + std::string(1024000 - head.size(), 'x'), 0},
        {"one byte more", head + std::string(1024001 - head.size(), 'x'), 504},
        {"latin-1", "url,password\nhttps://a.example/,caf\xE9\n", 505},
        {"overlong", "url,password\nhttps://a.example/,\xC0\xAF\n", 505},
        {"surrogate", "url,password\nhttps://a.example/,\xED\xA0\x80\n", 505},
        {"cut sequence", "url,password\nhttps://a.example/,\xE2\x82", 505},
        {"4-byte and BOM", "\xEF\xBB\xBFurl,password\nhttps://a.example/,\xF0\x9F\x94\x91\n", 0},
        {"3,000 rows", rows_csv(3000), 0},
        {"3,001 rows", rows_csv(3001), 506},
        {"header only", "url,username,password\r\n\r\n", 507},
        {"blank lines are no rows", "url,password\n\n\r\n\n", 507},
        {"an unbalanced quote counts", "url,password\n\"https://a.example/,p\n", 0},
        {"latin-1 after a long ASCII run", head + std::string(70000, 'x') + "\xE9\n", 505},
        {"a sequence across pieces read", head + std::string(65535 - head.size(), 'x') + "\xE2\x82\xAC\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / "in.csv";
        write_file(file, c.bytes);
        auto text = imp::load_csv_file(file);
        if (c.code == 0) {
            ASSERT_TRUE(text) << text.error().message;
            // The text comes back byte for byte: the byte order mark and the line ends are still
            // in it, and dealing with them is left to the later steps.
            EXPECT_EQ(*text, c.bytes);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().code, c.code);
        }
    }
    // After the header, the first row is "x, line feed, y",2 and ends at the lone carriage return;
    // the second is 3,4. The line feed inside quotes ends no row, and the closing CR LF counts as
    // one end, not two.
    EXPECT_EQ(imp::count_rows("a,b\n\"x\ny\",2\r3,4\r\n"), 2u);
    // Long fields, so that quotes and line ends fall on every side of a block.
    const std::string long_field(37, 'f');
    // The first text has 3 rows, the last one without a line end. In the second the quoted field
    // spans two line ends, so it is 1 row plus the plain one after it. The third has five quotes:
    // the last stays open, so everything to the end of the text is still the same row. In the
    // fourth the blank lines after the byte order mark are skipped before the header is found.
    const std::vector<std::pair<std::string, std::size_t>> counts = {
        {"h\n" + long_field + "\r\n" + long_field + "," + long_field + "\n" + long_field, 3},
        {"h\n\"" + long_field + "\n" + long_field + "\r\n\"\"" + long_field + "\",x\n" + long_field + "\n", 2},
        {"h\n" + long_field + "\"" + long_field + "\"\"\n\"" + long_field + "\"\n\n\r\n" + long_field + "\n", 1},
        {"\xEF\xBB\xBF\r\n\r\nh\n" + long_field + "\"\n", 1},
        {"h\n" + long_field + "\"" + long_field + "\n\r" + long_field, 1},
    };
    for (const auto& [text, rows] : counts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(imp::count_rows(text), rows);
    }

    // Not a regular file: refused at once, a FIFO never blocks.
    const auto fifo = folder / "fifo";
    // Nobody writes to this FIFO, so an ordinary open for reading would wait for ever. The test
    // would hang here and not fail, which is why the loader must look at the kind of file without
    // blocking.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = folder / "link.csv";
    write_file(folder / "target.csv", "url,password\nhttps://a.example/,p\n");
    std::filesystem::create_symlink(folder / "target.csv", link);
    // Four different causes, one error: a FIFO, a device that has no end, a folder and a missing
    // path. The caller learns that the file could not be read, not why.
    for (const auto& path : {fifo, std::filesystem::path("/dev/zero"), folder, folder / "missing.csv"}) {
        SCOPED_TRACE(path.string());
        auto text = imp::load_csv_file(path);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), (types::error::Error{503, "Failed to read the CSV file"}));
    }
    // A symbolic link is followed, and what it leads to decides: this one ends at a regular file
    // and is read.
    EXPECT_TRUE(imp::load_csv_file(link));
    std::filesystem::remove_all(folder);
}

class SealedPasswordImport : public SealedPasswordCommands {
protected:
    // The scripted dialog is installed before the base fixture, which may skip. `TearDown` runs in
    // the opposite order and removes the backend even after a skip, so that no later test meets
    // it.
    void SetUp() override {
        m_scripted = std::make_shared<platform::os::file_dialog::ScriptedBackend>();
        platform::os::file_dialog::install_backend(m_scripted);
        SealedPasswordCommands::SetUp();
    }
    void TearDown() override {
        SealedPasswordCommands::TearDown();
        platform::os::file_dialog::install_backend(nullptr);
    }
    // Events whose name starts with `prefix`, waiting (event-based, with a
    // generous guard) until at least `count` came.
    std::vector<std::string> await_events(const std::string& prefix, std::size_t count) {
        // At most 400 rounds with 50 ms of sleep, about 20 seconds besides the settling. It
        // returns all matching events, which may be more than `count`. Events are not removed, so
        // one left from an earlier step satisfies the wait at once; take them first. After a
        // timeout the list is empty, so check its size before indexing.
        for (int i = 0; i < 400; ++i) {
            testing::settle_tab_work(*m_app, 1);
            std::vector<std::string> found;
            for (const auto& e : m_events.seen()) {
                if (e.starts_with(prefix)) found.push_back(e);
            }
            if (found.size() >= count) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no " << prefix;
        return {};
    }
    // One fixed name, so each call overwrites the file of the call before. An import that has yet
    // to read its file would get the newer text.
    std::filesystem::path csv_file(std::string_view text) {
        const auto path = std::filesystem::path(m_keyring->folder()) / "import.csv";
        write_file(path, text);
        return path;
    }

    // A queue of dialog results, pushed before the command that uses them: a list of paths for a
    // choice, or `std::nullopt` for a dialog closed without one.
    std::shared_ptr<platform::os::file_dialog::ScriptedBackend> m_scripted;
};

// One file with nine rows that between them meet the outcomes an import can have here. Four end as
// imported (b, c, e, f) and five as failed (a, c2, ftp, nopw, nourl).
TEST_F(SealedPasswordImport, ConflictsAreAskedOnceAndOnlyTheChosenOnesReplaced) {
    for (const auto& [url, user, pw] :
         std::vector<std::array<const char*, 3>>{{"https://a.example/", "ann", "Old-A"},
                                                 {"https://b.example/", "bob", "Same-B"},
                                                 {"https://f.example/", "fay", "Old-F"}}) {
        ASSERT_EQ(invoke("add_password_entry", entry_args(url, user, pw, "")), result("success", 0, true));
    }
    (void)m_events.take();
    // The headings are matched despite the spaces around URL and the mixed case, and Name is
    // ignored. Rows a and f differ from saved passwords and are asked about; b equals its saved
    // one and is not. c2 repeats the login of row c within the file, so it fails as a conflict
    // without being part of the question.
    m_scripted->push(
        std::vector<std::filesystem::path>{csv_file("\xEF\xBB\xBF"
                                                    "Name, URL ,Username,PASSWORD,notes\r\n"
                                                    "a,https://a.example/x,ann,New-A,\r\n"
                                                    "b,https://b.example/,bob,Same-B,\r\n"
                                                    "c,https://c.example/,cat,New-C,\"two\nlines\"\r\n"
                                                    "c2,https://c.example/y,cat,Again-C,\r\n"
                                                    "ftp,ftp://x,u,p,\r\n"
                                                    "nopw,https://d.example/,u,,\r\n"
                                                    "nourl,,u,p,\r\n"
                                                    "e,https://e.example/,eve,\"=HYPERLINK(\"\"x\"\")\",\r\n"
                                                    "f,https://f.example/,fay,New-F,\r\n")});
    // Started, not invoked: the command does not finish until the conflicts are decided, and
    // waiting for it here would keep the decision below from being sent.
    auto answer = m_app->start("pick_and_import_passwords_csv", Json::object());
    const auto conflicts = await_events("password-import-conflicts-event", 1);
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(
        conflicts[0],
        R"(password-import-conflicts-event [{"url":"https://a.example/x","username":"ann","password":"New-A","note":""},)"
        R"({"url":"https://f.example/","username":"fay","password":"New-F","note":""}])");
    // Index 1 is the f.example entry, so Old-F is replaced and a.example keeps Old-A. The repeated
    // 1, the 5 and the -1 are dropped, which makes the 3 ignored indices expected in the log.
    EXPECT_EQ(invoke("resolve_password_import_conflicts", {{"action", "replace"}, {"indices", {1, 1, 5, -1}}}),
              Json(true));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = answer.get();
    auto failure = [](const char* url, const char* user, const char* reason, int raw) {
        return Json{{"url", url}, {"username", user}, {"reason", reason}, {"rawReason", raw}};
    };
    // The failures stand in the order of the file's rows, and the row that the person left
    // unreplaced is listed as a conflict like the repeated one. Row b counts as imported although
    // nothing was written for it.
    const Json summary = {
        {"imported", 4},
        {"failed", 5},
        {"failures",
         Json::array({failure("https://a.example/x", "ann", "conflict", 9),
                      failure("https://c.example/y", "cat", "conflict", 9), failure("ftp://x", "u", "invalidUrl", 3),
                      failure("https://d.example/", "u", "missingPassword", 1), failure("", "u", "missingUrl", 2)})}};
    EXPECT_EQ(outcome.value, summary);
    testing::settle_tab_work(*m_app);
    // The order is part of the check: the dialog closes before the question, and no entry is added
    // until the question is answered. Row b sends no event, as its password was already the saved
    // one. The completion comes last and carries the same summary as the command's answer.
    EXPECT_EQ(
        m_events.seen(),
        (std::vector<std::string>{
            R"(browser-file-dialog-event {"tabId":"passwords-csv","open":true})",
            R"(browser-file-dialog-event {"tabId":"passwords-csv","open":false})", conflicts[0],
            R"(password-added-event {"url":"https://c.example/","username":"cat","password":"New-C","note":"two)"
            "\\n"
            R"(lines"})",
            R"x(password-added-event {"url":"https://e.example/","username":"eve","password":"=HYPERLINK(\"x\")","note":""})x",
            R"(password-changed-event {"url":"https://f.example/","username":"fay","password":"New-F","note":""})",
            "password-import-complete-event " + summary.dump()}));
    // Three entries from the start, a, b and f, and the two new ones, c and e. The replaced f adds
    // none.
    EXPECT_EQ(invoke("get_all_passwords").size(), 5u);
    // The decision was taken: a second one finds nothing.
    EXPECT_EQ(invoke("resolve_password_import_conflicts", {{"action", "skipAll"}}), Json(false));
    EXPECT_EQ(lines_of(imp::log_target).size() > 0, true);
    // The import logs several lines, so the warning is searched for among them, while every line
    // is also checked for the file's passwords.
    bool ignored = false;
    for (const auto& line : lines_of(imp::log_target)) {
        ignored = ignored || line == "WARN resolve_import_conflicts: ignoring 3 index(es) outside the conflict list";
        for (const char* secret : {"New-A", "New-C", "New-F", "Same-B"})
            EXPECT_EQ(line.find(secret), std::string::npos);
    }
    EXPECT_TRUE(ignored);
}

TEST_F(SealedPasswordImport, CancelSkipAndASecondImportWhileTheFirstWaits) {
    ASSERT_EQ(invoke("add_password_entry", entry_args("https://a.example/", "ann", "Old-A", "")),
              result("success", 0, true));
    const std::string csv = "url,username,password\nhttps://a.example/,ann,New-A\nhttps://n.example/,nat,New-N\n";
    struct Case {
        const char* action;
        Json summary;
    };
    auto failure = [](const char* url, const char* user, const char* reason, int raw) {
        return Json{{"url", url}, {"username", user}, {"reason", reason}, {"rawReason", raw}};
    };
    // Cancelling gives up the whole import, so even nat's row, which has no conflict, fails with
    // it. Skipping gives up the conflicting row alone. Cancel stands first because it leaves the
    // store unchanged, so that nat's login is still new in the second round.
    const std::vector<Case> cases = {
        {"cancel",
         {{"imported", 0},
          {"failed", 2},
          {"failures", Json::array({failure("https://a.example/", "ann", "cancelled", 10),
                                    failure("https://n.example/", "nat", "cancelled", 10)})}}},
        {"skipAll",
         {{"imported", 1},
          {"failed", 1},
          {"failures", Json::array({failure("https://a.example/", "ann", "conflict", 9)})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        (void)m_events.take();
        m_scripted->push(std::vector<std::filesystem::path>{csv_file(csv)});
        auto answer = m_app->start("pick_and_import_passwords_csv", Json::object());
        (void)await_events("password-import-conflicts-event", 1);
        EXPECT_EQ(invoke("resolve_password_import_conflicts", {{"action", c.action}}), Json(true));
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(answer.get().value, c.summary);
    }
    // Ann's entry still has Old-A after both rounds; nat's entry was added by the second.
    EXPECT_EQ(invoke("get_all_passwords"), Json::array({entry_args("https://a.example/", "ann", "Old-A", ""),
                                                        entry_args("https://n.example/", "nat", "New-N", "")}));

    // A second import's question replaces the first's: the first ends cancelled.
    (void)m_events.take();
    const std::string again = "url,username,password\nhttps://a.example/,ann,Newer-A\n";
    m_scripted->push(std::vector<std::filesystem::path>{csv_file(again)});
    // Waits for the first import's question before the second is started. Without that the two
    // could ask in either order, and it would be open which of them ends cancelled.
    auto first = m_app->start("pick_and_import_passwords_csv", Json::object());
    (void)await_events("password-import-conflicts-event", 1);
    m_scripted->push(std::vector<std::filesystem::path>{csv_file(again)});
    auto second = m_app->start("pick_and_import_passwords_csv", Json::object());
    // No decision has been sent yet: the second question alone makes the first import finish, so
    // its caller is not left waiting.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get().value,
              Json({{"imported", 0},
                    {"failed", 1},
                    {"failures", Json::array({failure("https://a.example/", "ann", "cancelled", 10)})}}));
    (void)await_events("password-import-conflicts-event", 2);
    // The wait above is for two events because the first question is still in the list. By then
    // the pending question is the second import's, and the decision goes to it.
    EXPECT_EQ(invoke("resolve_password_import_conflicts", {{"action", "replaceAll"}}), Json(true));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(second.get().value, Json({{"imported", 1}, {"failed", 0}, {"failures", Json::array()}}));
}

TEST_F(SealedPasswordImport, ACancelledDialogAFileWithoutColumnsAndBadDecisions) {
    m_scripted->push(std::nullopt);
    // A dialog closed without a choice is no error: the command resolves with null, so the caller
    // can tell it from an import that brought nothing.
    EXPECT_EQ(invoke("pick_and_import_passwords_csv"), Json(nullptr));
    // This file passes the loader's checks, being valid text with one row. It is the manager that
    // turns it down for lacking the url and password columns, hence 508 and not one of the
    // loader's codes.
    m_scripted->push(std::vector<std::filesystem::path>{csv_file("site,secret\nhttps://a.example/,p\n")});
    auto rejected = m_app->invoke("pick_and_import_passwords_csv", Json::object());
    EXPECT_EQ(rejected.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(rejected.value, Json({{"code", 508}, {"message", "Password manager rejected the CSV file"}}));
    // The columns are right but no row follows, so the loader's count stops it with 507 before the
    // manager sees the text.
    m_scripted->push(std::vector<std::filesystem::path>{csv_file("url,password\n")});
    EXPECT_EQ(m_app->invoke("pick_and_import_passwords_csv", Json::object()).value,
              Json({{"code", 507}, {"message", "CSV file contains no passwords"}}));
    // A well-formed decision with nothing pending is answered with false, and leaving out the
    // indices is accepted.
    EXPECT_EQ(invoke("resolve_password_import_conflicts", {{"action", "replace"}}), Json(false));
    // The action is matched with its case, and a number is no action. There is no pending question
    // here either, yet the command is rejected and does not answer false: the arguments are
    // checked first.
    for (const Json& action : {Json("Replace"), Json(7)}) {
        SCOPED_TRACE(action.dump());
        auto wrong = m_app->invoke("resolve_password_import_conflicts", Json{{"action", action}});
        EXPECT_EQ(wrong.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    }
    // 1.5 is no whole number, and 2147483648 is 2^31, one more than a signed 32-bit index can
    // hold. Values that fit but lie outside the list, such as 5 or -1, are a different matter:
    // they are accepted and ignored.
    for (const Json& indices : {Json::array({1.5}), Json::array({2147483648LL})}) {
        SCOPED_TRACE(indices.dump());
        auto wrong =
            m_app->invoke("resolve_password_import_conflicts", Json{{"action", "replace"}, {"indices", indices}});
        EXPECT_EQ(wrong.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    }
}

}  // namespace
}  // namespace bc::plugins::browser
