/*
 * Runs context_folder against a real database and a temporary folder tree, then compares the whole
 * reply as text and looks at what is on disk. For each test the fixture seeds contexts that differ
 * in owner and state over an admin connection, then creates a DbState that opens its own
 * connection to the same database. Paths come from a map standing in for the process environment,
 * so the real home is not touched. Tests call answer(), which folds value and error into one
 * string.
 */
#include "plugins/db/worker/handle.hpp"
#include "plugins/files/context_folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"

namespace bc::plugins::files {
namespace {

namespace fs = std::filesystem;
using db::connection::EmbeddedDbConnection;

// Registered while the program's globals are initialised, before a test runs, so that SetUp can
// ask this server for a database.
db::connection::testing::TestServer* folder_test_server =
    db::migrations::testing::add_schema_test_server("context-folder");

// Written in lower case with hyphens, as the ids below are. They pass the checks on an id's form,
// so the reply for them depends on what the database holds.
constexpr const char* folder_user = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* folder_live = "c0000000-0000-4000-8000-000000000001";      // no owner, as signed out
constexpr const char* folder_archived = "c0000000-0000-4000-8000-000000000002";  // no owner, archived
constexpr const char* folder_deleted = "c0000000-0000-4000-8000-000000000003";   // no owner, deleted
constexpr const char* folder_foreign = "c0000000-0000-4000-8000-000000000004";   // a signed-in user's
// Well formed but never inserted, so its 404 comes from an empty read and not from the check of
// its spelling.
constexpr const char* folder_unknown = "c0000000-0000-4000-8000-0000000000ff";

// Signed out, with the contexts above, on a real database; the folders live
// under a private local data folder and home.
class ContextFolderTest : public ::testing::Test {
protected:
    // A failed ASSERT ends this function early, and the test body is then skipped while TearDown
    // still runs. The steps depend on each other: the app handle, the connection string and the
    // variables must exist before the DbState is created.
    void SetUp() override {
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        m_root = db::connection::testing::temp_server_folder("context-folder-root");
        ASSERT_FALSE(m_root.empty());
        // A fresh database for each test keeps changes such as the sign-in below from reaching the
        // other tests.
        const std::string conninfo = folder_test_server->fresh_database();
        m_conninfo = conninfo;
        auto admin = EmbeddedDbConnection::connect(conninfo);
        ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
        // The schema brings the anonymous default profile; the user gets one.
        std::string seed = fmt::format(
            "INSERT INTO cef_profile (id, name, user_id, is_default) VALUES (gen_random_uuid(), 'P', '{}', true);",
            folder_user);
        // A null owner becomes an SQL NULL, which is how a context made while signed out is
        // stored.
        const std::pair<const char*, const char*> owners[] = {{folder_live, nullptr},
                                                              {folder_archived, nullptr},
                                                              {folder_deleted, nullptr},
                                                              {folder_foreign, folder_user}};
        for (const auto& [id, owner] : owners) {
            // The value goes into the statement twice, as the owner and in the profile's
            // condition. For folder_live it is NULL::uuid, and IS NOT DISTINCT FROM matches the
            // default profile whose user_id is NULL; a plain = would match no row, and the INSERT
            // would add nothing without failing. For folder_foreign it is the quoted user id,
            // which finds profile 'P'.
            const std::string user = owner ? fmt::format("'{}'::uuid", owner) : std::string("NULL::uuid");
            seed += fmt::format(
                "INSERT INTO context (id, title, color, cef_profile_id, user_id) SELECT '{1}', 'T', '#112233', id, {0} "
                "FROM cef_profile WHERE is_default AND user_id IS NOT DISTINCT FROM {0};",
                user, id);
        }
        // Archived and deleted are separate flags: the tests expect an archived context to keep
        // its folder and a deleted one to be refused.
        seed += fmt::format("UPDATE context SET archived = true WHERE id = '{}';", folder_archived);
        seed += fmt::format("UPDATE context SET deleted = true WHERE id = '{}';", folder_deleted);
        ASSERT_EQ(db::migrations::testing::sql_outcome(*admin, seed), "OK");

        // Must be set before environment() is called, since that copies this pointer into its
        // lookup function. APP_DATA_DIR and XDG_DATA_HOME name different folders, so a path built
        // from the wrong one does not compare equal.
        m_vars = std::make_shared<std::map<std::string, std::string>>(std::map<std::string, std::string>{
            {"APP_DATA_DIR", (m_root / "data").string()},
            {"XDG_DATA_HOME", (m_root / "local").string()},
            {"HOME", (m_root / "home").string()},
        });
        db::state::DbStateOptions options;
        options.environment = environment();
        options.is_root = false;
        // Ignores the handle and path it is given and opens the seeded database. The connection
        // string is captured by value because the worker may open its connection after SetUp has
        // returned.
        options.worker = [conninfo](const platform::shell::AppHandle&, const fs::path&) {
            db::worker::DbWorkerOptions w;
            w.open = [conninfo] { return EmbeddedDbConnection::connect(conninfo); };
            return w;
        };
        m_db.emplace(db::state::DbState::create(m_app->handle(), std::move(options)));
    }
    void TearDown() override {
        // The database is shut down before its files' surroundings are removed. m_db is empty when
        // SetUp stopped early, hence the test.
        if (m_db) m_db->shutdown();
        // With an error code, remove_all reports a failure instead of throwing, so an incomplete
        // cleanup does not fail the test.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    browser::paths::Environment environment() const {
        browser::paths::Environment env;
        // Behaves like getenv, with null for an unset name. The returned pointer refers to a
        // string inside the map, which the captured shared pointer keeps alive as long as the
        // function exists.
        env.getenv = [vars = m_vars](const char* name) -> const char* {
            const auto it = vars->find(name);
            return it == vars->end() ? nullptr : it->second.c_str();
        };
        // Offers no home folder from the user's account, so HOME in the map is the one source for
        // it.
        env.account_home = [] { return std::optional<std::string>(); };
        return env;
    }
    browser::paths::PathsQuery query() const {
        return browser::paths::PathsQuery{environment(), "com.brindlecourt.desktop.core", false, true};
    }
    // Built by hand from the XDG_DATA_HOME value, the application's identifier and the id, so the
    // expected path does not come from the code under test.
    fs::path folder_of(const std::string& id) const { return m_root / "local" / "com.brindlecourt.desktop.core" / id; }

    // The reply as compact JSON, or the error as {"code","message"}.
    std::string answer(const db::state::DbState& db, const std::string& id) const {
        auto folder = context_folder(db, id, query());
        return folder ? folder->dump() : types::error::write_json(folder.error()).dump();
    }

    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    fs::path m_root;
    std::shared_ptr<std::map<std::string, std::string>> m_vars;
    // Declared after m_app, whose handle it was created with, so it is destroyed first.
    std::optional<db::state::DbState> m_db;
};

TEST_F(ContextFolderTest, ALiveContextGetsItsOwnPrivateFolderAndTheHomeFolder) {
    for (const char* id : {folder_live, folder_archived}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answer(*m_db, id),
                  Json({{"path", folder_of(id).string()}, {"home", (m_root / "home").string()}}).dump());
        // lstat does not follow a symbolic link, so a link to a directory would fail the check
        // below.
        struct stat st {};
        ASSERT_EQ(::lstat(folder_of(id).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask keeps the set-id and sticky bits along with the permissions, so the mode must
        // be exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST_F(ContextFolderTest, AnExistingFolderKeepsWhatItHolds) {
    // The folder is made beforehand and given mode 0750, which differs from the 0700 of a new one.
    // Both a replaced folder and a reset mode would therefore show.
    fs::create_directories(folder_of(folder_live) / "inner");
    ::chmod(folder_of(folder_live).c_str(), 0750);
    std::ofstream(folder_of(folder_live) / "inner" / "kept.txt") << "kept";
    EXPECT_EQ(answer(*m_db, folder_live),
              Json({{"path", folder_of(folder_live).string()}, {"home", (m_root / "home").string()}}).dump());
    std::ifstream in(folder_of(folder_live) / "inner" / "kept.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "kept");
    struct stat st {};
    ASSERT_EQ(::lstat(folder_of(folder_live).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(ContextFolderTest, AnIdThatNamesNoShownContextIsRefusedAndNothingIsCreated) {
    // The cases stand on both sides of each check. With 65 letters an id is over the limit of 64
    // and gets 400; with 64 it passes length and alphabet but is no UUID, so it gets 404. The
    // upper-case and unhyphenated spellings of folder_live show that an id must match its
    // canonical form byte for byte.
    const struct {
        std::string id;
        std::string error;
    } cases[] = {
        {"", R"({"code":400,"message":"invalid context id"})"},
        {"..", R"({"code":400,"message":"invalid context id"})"},
        {"../../etc", R"({"code":400,"message":"invalid context id"})"},
        {"a/b", R"({"code":400,"message":"invalid context id"})"},
        {std::string(65, 'a'), R"({"code":400,"message":"invalid context id"})"},
        {"<b>x</b>", R"({"code":400,"message":"invalid context id"})"},
        {folder_unknown, fmt::format(R"({{"code":404,"message":"context '{}' not found"}})", folder_unknown)},
        {folder_deleted, fmt::format(R"({{"code":404,"message":"context '{}' not found"}})", folder_deleted)},
        {folder_foreign, fmt::format(R"({{"code":404,"message":"context '{}' not found"}})", folder_foreign)},
        {std::string(64, 'a'),
         fmt::format(R"({{"code":404,"message":"context '{}' not found"}})", std::string(64, 'a'))},
        // A live context's id spelt otherwise than the database writes it.
        {"C0000000-0000-4000-8000-000000000001",
         R"({"code":404,"message":"context 'C0000000-0000-4000-8000-000000000001' not found"})"},
        {"c0000000000040008000000000000001",
         R"({"code":404,"message":"context 'c0000000000040008000000000000001' not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(answer(*m_db, c.id), c.error);
    }
    // SetUp names this folder but does not create it, so its absence shows that none of the cases
    // above made even a parent folder.
    EXPECT_FALSE(fs::exists(m_root / "local"));
}

TEST_F(ContextFolderTest, SignedInTheUsersOwnContextsHaveFoldersAndNoOthers) {
    auto admin = EmbeddedDbConnection::connect(m_conninfo);
    ASSERT_TRUE(admin.has_value()) << admin.error().to_string();
    // The sign-in is written after the DbState was created, so the replies below depend on the
    // owner being taken from the database when the context is read.
    ASSERT_EQ(db::migrations::testing::sql_outcome(
                  *admin,
                  fmt::format("UPDATE app_state SET last_authenticated_user_id = '{}' WHERE id = 1;", folder_user)),
              "OK");
    EXPECT_EQ(answer(*m_db, folder_foreign),
              Json({{"path", folder_of(folder_foreign).string()}, {"home", (m_root / "home").string()}}).dump());
    // These have no owner and were served while signed out; with a user signed in they get the
    // same 404 as an unknown id.
    for (const char* id : {folder_live, folder_archived}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answer(*m_db, id), fmt::format(R"({{"code":404,"message":"context '{}' not found"}})", id));
        EXPECT_FALSE(fs::exists(folder_of(id)));
    }
}

TEST_F(ContextFolderTest, ADatabaseOrDiskFailureIsAnsweredWithItsCause) {
    // The context is read before the disk is touched, so this failure is answered without a folder
    // being made.
    const auto failed = db::state::DbState::failed(m_app->handle(), "the database is gone");
    EXPECT_EQ(answer(failed, folder_live), R"({"code":500,"message":"failed to read contexts: the database is gone"})");
    // A file where the local data folder should be.
    fs::create_directories(m_root / "local");
    // The context's folder would have to be created beneath this regular file, which the system
    // refuses with "Not a directory". The message names the context's folder, not the file in the
    // way.
    std::ofstream(m_root / "local" / "com.brindlecourt.desktop.core") << "in the way";
    EXPECT_EQ(answer(*m_db, folder_live),
              fmt::format(R"({{"code":500,"message":"failed to create the context folder \"{}\": Not a directory"}})",
                          folder_of(folder_live).string()));
}

}  // namespace
}  // namespace bc::plugins::files
