// Saved passwords under load on the model engine: a thousand imports with
// conflicts through the dispatcher, each answered another way (or left
// undecided and replaced by the next), leave no engine object, observer
// registration, task or pending question behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/cef/model/model_engine.hpp"
#include "platform/os/file_dialog/file_dialog.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace pm = password_manager;
using platform::shell::testing::RunningApp;

class PasswordImportLoad : public ::testing::Test {
protected:
    void SetUp() override {
        m_scripted = std::make_shared<platform::os::file_dialog::ScriptedBackend>();
        platform::os::file_dialog::install_backend(m_scripted);
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options_with_passwords(), m_events,
                                                 {"password-import-conflicts-event", "password-import-complete-event"});
        m_engine->set_recording(false);
        m_app->on_main([this] { services::installed()->passwords->init_observer(m_app->app()); });
        m_folder = std::filesystem::temp_directory_path() / ("bc-password-load-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        m_csv = m_folder / "import.csv";
        std::ofstream(m_csv) << "url,username,password\nhttps://a.example/,ann,New-A\nhttps://b.example/,bob,New-B\n";
    }
    void TearDown() override {
        testing::finish_model_tab_core(m_app, *m_engine);
        platform::os::file_dialog::install_backend(nullptr);
        std::filesystem::remove_all(m_folder);
    }

    // Waits (event-based, generous guard) until `count` conflict questions came in all.
    bool await_conflicts(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t seen = 0;
            for (const auto& e : m_events.seen()) seen += e.starts_with("password-import-conflicts-event") ? 1 : 0;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::future<platform::shell::InvokeOutcome> start_import() {
        m_scripted->push(std::vector<std::filesystem::path>{m_csv});
        return m_app->start("pick_and_import_passwords_csv", Json::object());
    }

    std::optional<RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    std::shared_ptr<platform::os::file_dialog::ScriptedBackend> m_scripted;
    std::filesystem::path m_folder;
    std::filesystem::path m_csv;
};

TEST_F(PasswordImportLoad, AThousandImportsWithConflictsLeaveNothingBehind) {
    cef::model::CsvImportPlan plan;
    plan.imported = 1;
    // Two conflicts and an absent entry between them, which the question skips.
    plan.conflicts = {cef::make_ref<cef::PasswordEntry>("https://a.example/", "ann", "New-A", ""), nullptr,
                      cef::make_ref<cef::PasswordEntry>("https://b.example/", "bob", "New-B", "")};
    m_engine->set_csv_import(plan);
    // Warm the handle, the registration and the dialog's path once first.
    {
        auto first = start_import();
        ASSERT_TRUE(await_conflicts(1));
        ASSERT_EQ(m_app->invoke("resolve_password_import_conflicts", Json{{"action", "skipAll"}}).value, Json(true));
        ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        (void)m_app->invoke("get_all_passwords");
        testing::settle_tab_work(*m_app);
    }
    const auto before = m_engine->counts();
    std::size_t asked = 1;
    std::size_t answered = 0;
    const std::vector<Json> decisions = {
        {{"action", "replace"}, {"indices", {1, 1, 7, -1}}},
        {{"action", "replaceAll"}},
        {{"action", "skipAll"}},
        {{"action", "cancel"}},
    };
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        auto answer = start_import();
        ASSERT_TRUE(await_conflicts(++asked));
        // A pending question holds the engine's resolver: the count sees it.
        if (round == 0) {
            EXPECT_GT(m_engine->counts().objects, before.objects);
        }
        if (round % 5 == 4) {
            // Left undecided: the next import's question replaces it, and it still ends.
            auto next = start_import();
            ASSERT_TRUE(await_conflicts(++asked));
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            answer = std::move(next);
        }
        const auto& decision = decisions[static_cast<std::size_t>(round) % decisions.size()];
        ASSERT_EQ(m_app->invoke("resolve_password_import_conflicts", decision).value, Json(true));
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        answered += answer.get().kind == platform::shell::InvokeOutcome::Kind::Resolved ? 1 : 0;
        ASSERT_TRUE(m_app->invoke("get_all_passwords").value.is_array());
    }
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(answered, 1000u);
    // No question is left pending, and the engine holds what it held before.
    EXPECT_EQ(m_app->invoke("resolve_password_import_conflicts", Json{{"action", "cancel"}}).value, Json(false));
    const auto after = m_engine->counts();
    EXPECT_EQ(after.objects, before.objects);
    EXPECT_EQ(after.registrations, before.registrations);
    EXPECT_EQ(after.leaked_tasks, 0u);
    EXPECT_EQ(m_scripted->asked().size(), 1001u + 200u);
}

}  // namespace
}  // namespace bc::plugins::browser
