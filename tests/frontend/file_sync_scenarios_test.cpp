// Cloud file sync in a person's day, in the test build that has it switched
// on: signed in through the local provider, the backend peer names the
// user's library, whose storage is rclone's SFTP server on loopback over a
// folder of the test. A file made in a context's folder reaches the storage,
// files put into the storage appear in the folders and on the Files screen,
// and deleting a context takes its folder out of file sync first.

#include "account_fixture.hpp"

#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/rclone/file_sync/testing_storage.hpp"

namespace frontend_scenarios {
namespace {

using bc::plugins::rclone::file_sync::testing::SftpStorage;

constexpr const char* signed_in_user = "5d0c3a8e-1f2b-4c6d-8e9f-0a1b2c3d4e5f";

class FileSyncScenarios : public AccountScenarios {
protected:
    void SetUp() override {
        AccountScenarios::SetUp();
        if (IsSkipped()) return;
        if (std::string(BC_FILE_SYNC_TEST_APP).empty())
            GTEST_SKIP() << "no test build with file sync (rclone is not installed)";
        m_backend = bc::plugins::db::sync::testing::BackendPeer::shared();
        if (m_backend == nullptr) GTEST_SKIP() << "node is not installed";
        ASSERT_TRUE(m_backend->use_introspection(
            m_peer->introspection_url(), std::string(bc::plugins::auth::testing::ProviderPeer::backend_client_id),
            m_peer->backend_client_secret(), m_peer->ca_pem()));
        m_storage = SftpStorage::start(BC_RCLONE_PROGRAM, m_home / "storage", m_home / "storage-work",
                                       SftpStorage::Clients::Any);
        ASSERT_TRUE(m_storage) << "the storage peer did not start";
        // The library's address is the storage's; the test build reaches it
        // over SFTP.
        const Json library{{"type", "seafile"},
                           {"url", fmt::format("https://127.0.0.1:{}/", m_storage->port())},
                           {"user", "storage"},
                           {"libraryId", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                           {"libraryName", "Team"}};
        ASSERT_TRUE(m_backend->control({{"settings", {{"storage", {{signed_in_user, library}}}}}}));
        m_bundle += "\n" + m_backend->ca_pem();
    }
    void TearDown() override {
        if (m_backend != nullptr) (void)m_backend->control({{"settings", {{"storage", Json::object()}}}});
        AccountScenarios::TearDown();
    }

    fs::path local(const char* context) const {
        return m_home / "app" / "home" / ".local" / "share" / "com.brindlecourt.desktop.core" / context;
    }
    fs::path remote(const char* context) const {
        return m_home / "storage" / "brindlecourt" / "v1" / "contexts" / context;
    }

    bc::plugins::db::sync::testing::BackendPeer* m_backend = nullptr;
    std::optional<SftpStorage> m_storage;
};

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST_F(FileSyncScenarios, FilesFollowTheLibraryBothWaysAndADeletedContextLeavesFileSyncFirst) {
    // Before the day: a file made on this computer, one already in the
    // library for another context.
    put(local(ctx_alpha) / "from-this-computer.txt", "written here");
    put(remote(ctx_charlie) / "from-the-cloud.txt", "written elsewhere");
    ASSERT_NO_FATAL_FAILURE(
        start_for_sign_in(m_backend->origin(), [](AppProcess& app) { app.program = BC_FILE_SYNC_TEST_APP; }));
    if (IsSkipped()) return;
    AppProcess& app = *m_app;
    ASSERT_NO_FATAL_FAILURE(seed(app));

    std::string flow = "not run";
    Json seed = seed_ids();
    seed["fileSync"] = {{"alpha", ctx_alpha},
                        {"charlie", ctx_charlie},
                        {"localAlpha", local(ctx_alpha).string()},
                        {"localCharlie", local(ctx_charlie).string()},
                        {"remoteAlpha", remote(ctx_alpha).string()},
                        {"remoteCharlie", remote(ctx_charlie).string()}};
    Json result = drive("fileSyncDay", app, seed, m_home, [&](const std::string& line) {
        if (line == R"({"opened":true})") flow = finish_provider_flow();
    });
    expect_clean_pages(result);
    EXPECT_EQ(flow, "");
    const Json& shown = result["fileSyncDay"];
    ASSERT_TRUE(shown.is_object() && shown.contains("deleted")) << result.dump(2) << app.log();
    std::cout << "file sync steps (ms): " << shown.value("took", Json()).dump() << std::endl;

    // Both ways, and on the Files screen.
    EXPECT_EQ(read_file(remote(ctx_alpha) / "from-this-computer.txt"), "written here");
    EXPECT_EQ(read_file(local(ctx_charlie) / "from-the-cloud.txt"), "written elsewhere");
    EXPECT_EQ(read_file(local(ctx_alpha) / "later-from-the-cloud.txt"), "written elsewhere later");
    EXPECT_EQ(shown["listedFirst"], Json::array({"from-the-cloud.txt"})) << shown.dump();
    EXPECT_EQ(shown["listedLater"], Json::array({"from-this-computer.txt", "later-from-the-cloud.txt"}))
        << shown.dump();
    // The delete dialog waited for the context's file sync, then removed it.
    EXPECT_EQ(shown["deleted"]["states"], Json::array({"none", "fileSync", "removing", "removed"})) << shown.dump();
    EXPECT_EQ(shown["deleted"]["waitWords"], "Waiting for this context’s file sync to finish…");
    EXPECT_EQ(shown["deleted"]["asked"],
              Json::array({"retire_context_file_sync", "db_remove_context_with_cef_cleanup"}));
    EXPECT_EQ(shown["deleted"]["left"], false);
    // Deleting a context here leaves its copy in the library alone.
    EXPECT_EQ(read_file(remote(ctx_charlie) / "from-the-cloud.txt"), "written elsewhere");

    EXPECT_EQ(app.invoke("request_app_exit", R"({"confirm":false})"), R"({"ok":null})");
    EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
}

}  // namespace
}  // namespace frontend_scenarios
