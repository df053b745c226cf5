// The updater's commands through the real dispatcher on a build without a
// release key: the fresh snapshot, the answers from "main" and the refusal
// of every other web view.

#include <gtest/gtest.h>

#include <future>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "updater/exit_state.hpp"
#include "updater/state.hpp"
#include "updater/updater.hpp"

namespace bc::dispatch {
namespace {

using platform::shell::InvokeOutcome;

class UpdaterDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        platform::shell::Builder builder;
        install(builder);
        updater::common::install(builder, m_updater);
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        app.emplace(std::move(*built));
        for (const char* label : {"main", "files"}) {
            platform::shell::WindowConfig window;
            window.label = label;
            window.focus = false;
            ASSERT_TRUE(app->handle().create_window(window));
        }
    }

    InvokeOutcome call(std::string command, std::string webview = "main") {
        auto promise = std::make_shared<std::promise<InvokeOutcome>>();
        auto future = promise->get_future();
        app->handle().invoke({std::move(webview), std::move(command), Json::object()},
                             [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
        // A guard against a lost answer, not a timing assumption.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    std::shared_ptr<updater::common::Updater> m_updater = std::make_shared<updater::common::Updater>();
    std::optional<platform::shell::App> app;
};

TEST_F(UpdaterDispatch, FromMainEachCommandAnswersAsAnOffUpdaterDoes) {
    using Kind = platform::shell::InvokeOutcome::Kind;
    struct Case {
        const char* command;
        Kind kind;
        const char* value;
    };
    const Case cases[] = {
        {"get_update_state", Kind::Resolved,
         R"({"enabled":false,"status":"idle","version":null,"notes":null,"downloaded":0,"total":null,)"
         R"("error":null,"reboot_confirmation_required":false})"},
        {"check_update", Kind::Rejected, R"("unavailable")"},
        // The test program runs from the build tree, not an installed bundle.
        {"download_update", Kind::Rejected, R"("not_installed")"},
        {"cancel_update_download", Kind::Rejected, R"("busy")"},
        // Nothing is prepared: the status is idle, not ready.
        {"apply_update_and_restart", Kind::Rejected, R"("busy")"},
        {"confirm_update_reboot", Kind::Resolved, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto outcome = call(c.command);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(json::dump(outcome.value), c.value);
    }
    EXPECT_EQ(updater::common::status(m_updater->state), updater::common::UpdateStatus::Idle);
}

TEST_F(UpdaterDispatch, AnyOtherWebViewIsForbiddenAndTheStateStaysAsItWas) {
    m_updater->state.lock()->status = updater::common::UpdateStatus::Downloading;
    for (const char* command : {"get_update_state", "check_update", "download_update", "cancel_update_download",
                                "apply_update_and_restart", "confirm_update_reboot"}) {
        SCOPED_TRACE(command);
        const auto outcome = call(command, "files");
        EXPECT_EQ(outcome.kind, platform::shell::InvokeOutcome::Kind::Rejected);
        EXPECT_EQ(json::dump(outcome.value), R"("forbidden")");
    }
    EXPECT_EQ(updater::common::status(m_updater->state), updater::common::UpdateStatus::Downloading);
}

TEST_F(UpdaterDispatch, EachApplicationAnswersFromTheUpdaterItWasGiven) {
    // A second application with an updater of its own, and a shell given none.
    auto other_updater = std::make_shared<updater::common::Updater>();
    platform::shell::Builder other_builder;
    install(other_builder);
    updater::common::install(other_builder, other_updater);
    auto other = other_builder.build({});
    ASSERT_TRUE(other) << other.error().to_string();
    auto bare = platform::shell::Builder().build({});
    ASSERT_TRUE(bare) << bare.error().to_string();

    m_updater->state.lock()->status = updater::common::UpdateStatus::Downloading;
    ASSERT_EQ(call("cancel_update_download").kind, platform::shell::InvokeOutcome::Kind::Resolved);
    EXPECT_EQ(&updater::common::updater_of(app->handle()), m_updater.get());
    EXPECT_EQ(&updater::common::updater_of(other->handle()), other_updater.get());
    // The given updaters share nothing, and a shell given none has its own,
    // with self-update off.
    EXPECT_EQ(updater::common::status(other_updater->state), updater::common::UpdateStatus::Idle);
    auto& made = updater::common::updater_of(bare->handle());
    EXPECT_NE(&made, m_updater.get());
    EXPECT_EQ(&made, &updater::common::updater_of(bare->handle()));
    EXPECT_EQ(updater::common::status(made.state), updater::common::UpdateStatus::Idle);
    EXPECT_FALSE(made.services()->config.is_object());
}

}  // namespace
}  // namespace bc::dispatch
