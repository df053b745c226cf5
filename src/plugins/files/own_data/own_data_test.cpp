/*
 * Checks the own-data rule on real files: a scene of folders and links in a temporary place, with
 * the environment pointed at it. A test takes its snapshot once the environment is as it needs it,
 * since later changes to the environment do not reach a snapshot. reach_text() and guarded_walk()
 * turn results and errors alike into strings, so one comparison covers both. The cases go from
 * single paths to open descriptors, folders above the data, whole walks and bind mounts.
 */
#include "plugins/files/own_data/own_data.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/fs/testing_private_mounts.hpp"
#include "plugins/files/own_data/testing_own_data_scene.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::own_data {
namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::os::fs;
using testing::OwnDataScene;

std::string reach_name(Reach reach) {
    switch (reach) {
        case Reach::Free: return "free";
        case Reach::Context: return "context";
        case Reach::LocalDataFolder: return "local data folder";
        case Reach::Own: return "own";
    }
    return "?";
}

// The reach of `path` by name, and by descriptor when it opens; "error: ..."
// when it cannot be told, "differs" when the two disagree.
std::string reach_text(const OwnData& own, const std::string& path) {
    // Both routes run wherever the path opens, and must agree. A missing path has no descriptor,
    // so the name alone answers for it.
    auto by_name = own.reach_of_path(path);
    if (!by_name) return "error: " + by_name.error().message;
    util::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() >= 0) {
        auto by_fd = own.reach_of(fd.get());
        if (!by_fd || *by_fd != *by_name) return "differs";
    }
    return reach_name(*by_name);
}

class OwnDataRule : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scene.ready()); }
    // Called inside the tests and not in SetUp(), because a test may first move the data root with
    // point_at().
    OwnData current() {
        auto own = OwnData::current();
        EXPECT_TRUE(own.has_value());
        // An empty OwnData lets the helper return after a failure; ASSERT_TRUE cannot be used in a
        // function that returns a value.
        return own ? std::move(*own) : OwnData();
    }
    OwnDataScene scene;
};

TEST(OwnDataNames, AContextNameIsAUuid) {
    EXPECT_TRUE(is_context_name("c3000000-0000-4000-8000-00000000000a"));
    EXPECT_TRUE(is_context_name("C3000000-0000-4000-8000-00000000000A"));
    // The UUID-like names each break one rule: 35 characters, 37 characters, an x where the first
    // hyphen belongs, and a g, which is no hex digit.
    for (const char* name : {"favicons", "agent", "db", "User Data", "", "c3000000-0000-4000-8000-00000000000",
                             "c3000000-0000-4000-8000-00000000000ab", "c3000000x0000-4000-8000-00000000000a",
                             "g3000000-0000-4000-8000-00000000000a"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_context_name(name));
    }
}

TEST_F(OwnDataRule, EveryPathHasTheReachOfWhereItReallyLies) {
    const OwnData own = current();
    const auto& s = scene;
    // Missing entries are judged by where they would lie, so a missing folder with a UUID name
    // already counts as a context folder. Links count as their targets. A ".." is resolved before
    // judging, so "favicons" reached through the context folder is still the application's.
    const struct {
        stdfs::path path;
        std::string reach;
    } cases[] = {
        {s.data, "own"},
        {s.data / "db/data/PG_VERSION", "own"},
        {s.data / "User Data/Default/Cookies", "own"},
        {s.data / "missing/deeper", "own"},
        {s.logs, "own"},
        {s.logs / "run.log", "own"},
        {s.local, "local data folder"},
        {s.local / "favicons", "own"},
        {s.local / "agent/session.json", "own"},
        {s.local / "not-a-context/x", "own"},
        {s.context, "context"},
        {s.context / "notes.txt", "context"},
        {s.local / "d4000000-0000-4000-8000-00000000000b/missing", "context"},
        {s.local / "D4000000-0000-4000-8000-00000000000B", "context"},
        {s.base, "free"},
        {s.base / "share", "free"},
        {s.base / "state", "free"},
        {s.base / "state" / std::string(context::app_identifier), "free"},
        {s.outside, "free"},
        {s.outside / "readme.txt", "free"},
        {s.outside / "missing/deeper", "free"},
        {s.outside / "to-data", "own"},
        {s.outside / "to-data/db", "own"},
        {s.outside / "to-pg-version", "own"},
        {s.outside / "to-context", "context"},
        {s.outside / "../data", "own"},
        {s.data / "../outside", "free"},
        {s.context / "../favicons", "own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(reach_text(own, c.path.string()), c.reach);
    }
}

TEST_F(OwnDataRule, WhenTheDataRootIsTheLocalDataFolderItsContextFoldersStayTheUsers) {
    OwnDataScene::write(scene.local / "db/data/PG_VERSION", testing::secret);
    // Must come before current(), which reads APP_DATA_DIR when it resolves the folders.
    scene.point_at(scene.local);
    const OwnData own = current();
    // Data root and local data folder match at the same depth here, so the rank decides:
    // LocalDataFolder over Own.
    EXPECT_EQ(reach_text(own, scene.local.string()), "local data folder");
    EXPECT_EQ(reach_text(own, (scene.local / "db/data/PG_VERSION").string()), "own");
    EXPECT_EQ(reach_text(own, (scene.context / "notes.txt").string()), "context");
    // The former data root is the user's folder now.
    EXPECT_EQ(reach_text(own, (scene.data / "db").string()), "free");
}

TEST_F(OwnDataRule, ADataRootInsideAContextFolderIsOurs) {
    OwnDataScene::write(scene.context / "root/db/file", testing::secret);
    scene.point_at(scene.context / "root");
    const OwnData own = current();
    // With the local data folder at depth n, the context folder counts n + 1 and the data root
    // inside it n + 2, so Own wins below "root". notes.txt lies outside the data root, which
    // leaves the context match to decide.
    EXPECT_EQ(reach_text(own, (scene.context / "root/db/file").string()), "own");
    EXPECT_EQ(reach_text(own, (scene.context / "notes.txt").string()), "context");
}

TEST_F(OwnDataRule, AnOpenEntryIsJudgedWhereItIsNow) {
    const OwnData own = current();
    OwnDataScene::write(scene.outside / "moving/file.txt", "mine");
    util::UniqueFd fd(::open((scene.outside / "moving").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    // The descriptor stays on the same folder through both renames and the snapshot is not
    // retaken; what changes is the folder's location, which reach_of() looks up at each call.
    EXPECT_EQ(own.reach_of(fd.get()), Reach::Free);
    stdfs::rename(scene.outside / "moving", scene.data / "moved");
    EXPECT_EQ(own.reach_of(fd.get()), Reach::Own);
    stdfs::rename(scene.data / "moved", scene.context / "moved");
    EXPECT_EQ(own.reach_of(fd.get()), Reach::Context);
}

TEST_F(OwnDataRule, TheFoldersAboveOursHoldOurData) {
    const OwnData own = current();
    // True for our folders and for those on the way up from one: "state" holds the logs folder two
    // levels down. The context folder and "db" lie below ours, not above.
    const struct {
        stdfs::path path;
        bool holds;
    } cases[] = {
        {"/", true},
        {scene.base, true},
        {scene.base / "share", true},
        {scene.base / "state", true},
        {scene.data, true},
        {scene.local, true},
        {scene.logs, true},
        {scene.outside, false},
        {scene.context, false},
        {scene.data / "db", false},
        {scene.outside / "to-data", false},  // a link is not a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The link itself is looked at; if it were followed, "to-data" would have the data root's
        // identity and count as holding it.
        auto st = fs::status(c.path.string(), false);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(own.holds_own_folder(*st), c.holds);
    }
}

// The relative paths a guarded walk of `root` reaches.
std::vector<std::string> guarded_walk(const OwnData& own, const stdfs::path& root) {
    auto reach = own.reach_of_path(root.string());
    if (!reach) return {"error: " + reach.error().message};
    // The walk gets the guard by pointer and the guard refers to `own`, so both must live until
    // the walk is done.
    const fs::WalkGuard guard = own.walk_guard(*reach);
    std::vector<std::string> seen;
    auto walked = fs::walk(root.string(), {.max_depth = std::nullopt, .visit_root = false, .guard = &guard},
                           [&](const fs::WalkEntry& e) {
                               seen.emplace_back(e.relative);
                               return fs::WalkStep::Continue;
                           });
    if (!walked) return {"error: " + walked.error().message};
    // Directory entries come in no fixed order, so they are sorted to compare with a literal list.
    std::sort(seen.begin(), seen.end());
    return seen;
}

TEST_F(OwnDataRule, AWalkLeavesOurDataOutAndFindsTheContextFolders) {
    const OwnData own = current();
    const std::string id(context::app_identifier);
    const std::string ctx(testing::context_id);
    // "data" and "logs" appear but "favicons" and "agent" do not, because keeps() hides names only
    // inside the local data folder; elsewhere a folder of ours is listed and then not entered.
    // Links are listed, not followed.
    EXPECT_EQ(guarded_walk(own, scene.base),
              (std::vector<std::string>{// The data root and the logs folder are seen by name, never entered.
                                        "data", "outside", "outside/readme.txt", "outside/to-context",
                                        "outside/to-data", "outside/to-pg-version", "share", "share/" + id,
                                        "share/" + id + "/" + ctx, "share/" + id + "/" + ctx + "/notes.txt", "state",
                                        "state/" + id, "state/" + id + "/logs"}));
    EXPECT_EQ(guarded_walk(own, scene.context), std::vector<std::string>{"notes.txt"});
}

TEST_F(OwnDataRule, BindMountsOfOurDataAreOurData) {
    // A mount point has to exist before a folder can be bound on it.
    stdfs::create_directories(scene.outside / "view-root");
    stdfs::create_directories(scene.outside / "view-db");
    stdfs::create_directories(scene.outside / "view-context");
    stdfs::create_directories(scene.outside / "tree/mounted");
    OwnDataScene::write(scene.outside / "tree/plain.txt", "plain");
    const int status = fs::testing::run_with_private_mounts([&] {
        const auto bind = [](const stdfs::path& from, const stdfs::path& to) {
            return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        if (!bind(scene.data, scene.outside / "view-root") ||
            !bind(scene.data / "db/data", scene.outside / "view-db") ||
            !bind(scene.context, scene.outside / "view-context") ||
            !bind(scene.data / "db", scene.outside / "tree/mounted")) {
            return fs::testing::mounts_refused;
        }
        // Taken after the binds, so that the mount table in the snapshot contains them.
        auto own = OwnData::current();
        if (!own) return 10;
        // Each failed check adds its own power of two: 5 means the first and the third failed.
        int failures = 0;
        if (reach_text(*own, (scene.outside / "view-root").string()) != "own") failures += 1;
        if (reach_text(*own, (scene.outside / "view-root/User Data").string()) != "own") failures += 2;
        if (reach_text(*own, (scene.outside / "view-db/PG_VERSION").string()) != "own") failures += 4;
        if (reach_text(*own, (scene.outside / "view-context/notes.txt").string()) != "context") failures += 8;
        // A walk does not enter the mount of our data inside a user's tree.
        if (guarded_walk(*own, scene.outside / "tree") != std::vector<std::string>{"mounted", "plain.txt"}) {
            // Names from "db", such as "mounted/src", would show up if the walk had gone into the
            // mount.
            failures += 16;
        }
        return failures;
    });
    // Binding needs rights that a test machine may not grant. That says nothing about the rule, so
    // the test is skipped and not failed.
    if (status == fs::testing::mounts_refused) GTEST_SKIP() << "bind mounts are refused here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace bc::plugins::files::own_data
