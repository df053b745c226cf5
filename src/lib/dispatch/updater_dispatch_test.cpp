// The updater's commands through the real dispatcher on a build without a
// release key: the fresh snapshot, the answers from "main" and the refusal
// of every other web view.

#include <gtest/gtest.h>

#include <future>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "updater/exit_state.hpp"
#include "updater/state.hpp"

namespace bc::dispatch {
namespace {

using platform::shell::InvokeOutcome;

class UpdaterDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        updater::common::testing::reset();
        platform::shell::Builder builder;
        install(builder);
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
    void TearDown() override { updater::common::testing::reset(); }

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
    EXPECT_EQ(updater::common::status(), updater::common::UpdateStatus::Idle);
}

TEST_F(UpdaterDispatch, AnyOtherWebViewIsForbiddenAndTheStateStaysAsItWas) {
    updater::common::testing::set_status(updater::common::UpdateStatus::Downloading);
    for (const char* command : {"get_update_state", "check_update", "download_update", "cancel_update_download",
                                "apply_update_and_restart", "confirm_update_reboot"}) {
        SCOPED_TRACE(command);
        const auto outcome = call(command, "files");
        EXPECT_EQ(outcome.kind, platform::shell::InvokeOutcome::Kind::Rejected);
        EXPECT_EQ(json::dump(outcome.value), R"("forbidden")");
    }
    EXPECT_EQ(updater::common::status(), updater::common::UpdateStatus::Downloading);
}

}  // namespace
}  // namespace bc::dispatch
