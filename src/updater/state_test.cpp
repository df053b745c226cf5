// The update state's snapshot, its error codes and the carried-over
// installation error.

#include "updater/state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "updater/common.hpp"
#include "updater/exit_state.hpp"
#include "updater/updater.hpp"
#include "util/json.hpp"

namespace bc::updater::common {
namespace {

class UpdateStateTest : public ::testing::Test {
protected:
    // A refused snapshot is reported here and gives an empty text, so the caller's comparison
    // fails too instead of dereferencing an error.
    std::string snapshot_text() const {
        auto snap = get_update_state(updater->state, "main");
        EXPECT_TRUE(snap);
        return snap ? json::dump(json::write(*snap)) : "";
    }
    // The temporary Guard lives until the end of the statement, so the write is locked and the
    // mutex is free again on return. Calling this while the test holds a Guard of its own would
    // deadlock.
    void set_status(UpdateStatus status) const { updater->state.lock()->status = status; }

    std::shared_ptr<Updater> updater = std::make_shared<Updater>();
};

TEST_F(UpdateStateTest, AFreshStateAnswersTheInitialSnapshot) {
    // Unset optionals appear as null instead of being left out, so the front end finds every key
    // from the start.
    EXPECT_EQ(snapshot_text(),
              R"({"enabled":false,"status":"idle","version":null,"notes":null,"downloaded":0,"total":null,)"
              R"("error":null,"reboot_confirmation_required":false})");
}

TEST_F(UpdateStateTest, SnapshotTakesTheOperationErrorBeforeTheCarriedOne) {
    struct Case {
        const char* name;
        std::optional<UpdateError> error;
        std::optional<UpdateError> last_install_error;
        const char* error_json;
        bool reboot;
    };
    // The second case separates the two fields: the error text comes from the running operation
    // while the reboot flag still follows the carried error. The third shows that RebootRequired,
    // unlike RebootUnconfirmed, does not ask for a confirmation.
    const Case cases[] = {
        {"carried installation", std::nullopt, UpdateError::Installation, R"("installation")", false},
        {"network over reboot_unconfirmed", UpdateError::Network, UpdateError::RebootUnconfirmed, R"("network")", true},
        {"reboot_required alone", std::nullopt, UpdateError::RebootRequired, R"("reboot_required")", false},
        {"operation error only", UpdateError::Busy, std::nullopt, R"("busy")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends this Guard before get_update_state locks the same mutex;
            // without it the test would hang.
            auto state = updater->state.lock();
            state->error = c.error;
            state->last_install_error = c.last_install_error;
        }
        const Json snap = json::write(*get_update_state(updater->state, "main"));
        EXPECT_EQ(json::dump(snap["error"]), c.error_json);
        EXPECT_EQ(snap["reboot_confirmation_required"], c.reboot);
    }
}

TEST_F(UpdateStateTest, ASnapshotWritesEveryFieldInItsKeyOrder) {
    {
        // Notes stay unset among the filled fields, so the expected text also covers a null
        // between values. Comparing the dumped text, not parsed values, is what catches a changed
        // key order.
        auto state = updater->state.lock();
        state->enabled = true;
        state->status = UpdateStatus::Downloading;
        state->version = "1.5.0";
        state->downloaded = 1048576;
        state->total = 52428800;
    }
    EXPECT_EQ(snapshot_text(),
              R"({"enabled":true,"status":"downloading","version":"1.5.0","notes":null,"downloaded":1048576,)"
              R"("total":52428800,"error":null,"reboot_confirmation_required":false})");
}

TEST_F(UpdateStateTest, OnlyTheExactMainLabelReadsTheState) {
    // The label is compared as a whole and byte for byte: another case, an added space or a longer
    // word that begins with "main" must all be refused.
    for (const char* label : {"Main", "MAIN", "main ", " main", "mainx", "files", ""}) {
        SCOPED_TRACE(label);
        auto snap = get_update_state(updater->state, label);
        // This must stop the test on a value, because error() may be read only when the result
        // holds an error.
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error(), UpdateError::Forbidden);
    }
}

TEST_F(UpdateStateTest, ErrorCodesReadBackExactlyAndNothingElse) {
    // The strings are written out by hand instead of taken from json_enum, so renaming a code in
    // the table fails here. Each makes the full round: "busy" is read as Busy, and both error_code
    // and json::write must give "busy" back. A new UpdateError needs its string here and in the
    // message below.
    const char* codes[] = {"unavailable",
                           "forbidden",
                           "busy",
                           "not_installed",
                           "network",
                           "invalid_artifact",
                           "preparation",
                           "shutdown",
                           "installation",
                           "installation_cancelled",
                           "installer_busy",
                           "installation_blocked",
                           "reboot_required",
                           "reboot_unconfirmed"};
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        auto read = json::read<UpdateError>(Json(code));
        ASSERT_TRUE(read);
        EXPECT_EQ(error_code(*read), code);
        EXPECT_EQ(json::write(*read), Json(code));
    }
    // The message lists the codes in the order of the json_enum table, so reordering that table
    // changes this text as well.
    const std::string expected =
        "expected one of `unavailable`, `forbidden`, `busy`, `not_installed`, `network`, `invalid_artifact`, "
        "`preparation`, `shutdown`, `installation`, `installation_cancelled`, `installer_busy`, "
        "`installation_blocked`, `reboot_required`, `reboot_unconfirmed`";
    // These are near misses: wrong case, a hyphen in place of the underscore, and "installing",
    // which is an UpdateStatus name but no error code.
    for (const char* bad : {"Busy", "NETWORK", "reboot-required", "installing", ""}) {
        SCOPED_TRACE(bad);
        auto read = json::read<UpdateError>(Json(bad));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), fmt::format("unknown variant `{}`, {}", bad, expected));
    }
    // Two layers are checked: the read itself succeeds, and the optional inside it is empty, since
    // null means no error.
    auto absent = json::read<std::optional<UpdateError>>(Json(nullptr));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST_F(UpdateStateTest, ClearingTheCarriedErrorKeepsOnlyTheRebootCodes) {
    struct Case {
        UpdateError carried;
        bool kept;
    };
    const Case cases[] = {{UpdateError::RebootRequired, true},
                          {UpdateError::RebootUnconfirmed, true},
                          {UpdateError::Installation, false},
                          {UpdateError::Shutdown, false},
                          {UpdateError::Network, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(error_code(c.carried));
        // clear_last_install_error works on a plain UpdateState, so a local one without cell or
        // lock is enough, and each case starts fresh.
        UpdateState state;
        state.last_install_error = c.carried;
        clear_last_install_error(state);
        EXPECT_EQ(state.last_install_error.has_value(), c.kept);
    }
}

TEST_F(UpdateStateTest, TheExitSeesAndAbandonsAnInstallationThroughTheSameState) {
    // The first cancel turns Installing into Ready and records Shutdown as the error. The second
    // one then meets Ready and has to leave it so.
    set_status(UpdateStatus::Installing);
    EXPECT_TRUE(is_installing(updater->state));
    cancel_installing_for_exit(updater->state);
    EXPECT_EQ(status(updater->state), UpdateStatus::Ready);
    EXPECT_EQ(error(updater->state), "shutdown");
    // error() gives the bare code, while the dumped JSON carries its own quotes, hence the two
    // spellings of the same value.
    EXPECT_EQ(json::dump(json::write(*get_update_state(updater->state, "main"))["error"]), R"("shutdown")");
    // Any other status is left alone.
    cancel_installing_for_exit(updater->state);
    EXPECT_EQ(status(updater->state), UpdateStatus::Ready);
}

TEST_F(UpdateStateTest, CommandsOutsideMainAreForbiddenAndChangeNothing) {
    {
        auto state = updater->state.lock();
        // With Downloading set, a cancel from "main" would be accepted, so a refusal here can come
        // only from the label. The Network error serves as a mark that a command touching the
        // state would overwrite.
        state->status = UpdateStatus::Downloading;
        state->error = UpdateError::Network;
    }
    using Command = std::function<std::expected<void, UpdateError>(std::string_view)>;
    // Cancelling needs the updater besides the label, so a lambda binds it; confirm_update_reboot
    // already takes the label alone and fits the signature as it is.
    const Command commands[] = {[this](std::string_view label) { return cancel_update_download(*updater, label); },
                                confirm_update_reboot};
    for (const Command& command : commands) {
        auto result = command("files");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), UpdateError::Forbidden);
    }
    EXPECT_EQ(status(updater->state), UpdateStatus::Downloading);
    EXPECT_EQ(error(updater->state), "network");
}

TEST_F(UpdateStateTest, CancelIsBusyUnlessADownloadOrPreparationRuns) {
    struct Case {
        UpdateStatus status;
        bool ok;
    };
    const Case cases[] = {{UpdateStatus::Idle, false},      {UpdateStatus::Checking, false},
                          {UpdateStatus::Available, false}, {UpdateStatus::Downloading, true},
                          {UpdateStatus::Preparing, true},  {UpdateStatus::Ready, false},
                          {UpdateStatus::Installing, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(status_name(c.status));
        // Only the status is set and no download task runs, so the answer depends on the status
        // alone.
        set_status(c.status);
        auto result = cancel_update_download(*updater, "main");
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error(), UpdateError::Busy);
        }
        // An accepted cancel leaves the status alone too: after Downloading it still reads
        // Downloading when the call returns.
        EXPECT_EQ(status(updater->state), c.status);
    }
}

}  // namespace
}  // namespace bc::updater::common
