// The Files screen: the context's own folder by default, the tree, and move
// jobs with their results on disk.
#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;

// The folder the application keeps for a context of the app under `app_home`.
fs::path files_context_folder(const fs::path& app_home, const std::string& context) {
    return app_home / "home" / ".local" / "share" / "com.brindlecourt.desktop.core" / context;
}

std::size_t files_count(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// Entries whose names the copy and move jobs give their staging and backups.
std::vector<std::string> files_job_leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(".brindlecourt-")) out.push_back(it->path().string());
    }
    return out;
}

}  // namespace

TEST_F(FrontendScenarios, FilesOpenTheContextsOwnFolderAndTheTreeOpensAndNavigates) {
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie);
    fs::create_directories(folder / "Plans" / "2027");
    fs::create_directories(folder / "Archive");
    std::ofstream(folder / "notes.txt") << std::string(2048, 'n');
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["files"] = {{"context", ctx_charlie}, {"contextFolder", folder.string()}};
    Json result = drive("filesContextFolder", app, seed, m_home);
    expect_clean_pages(result);
    const Json& f = result["filesContextFolder"];
    ASSERT_TRUE(f.is_object() && f.contains("emptyAsks")) << result.dump(2);
    const std::string plans = (folder / "Plans").string();
    EXPECT_EQ(f["opened"], folder.string());
    EXPECT_EQ(f["crumbs"], Json::array({"Context folder"}));
    EXPECT_EQ(f["listing"], Json::parse(R"([["folder","Archive",""],["folder","Plans",""],["file","notes.txt","2.0 KB"]])"));
    EXPECT_EQ(f["tree"], Json::array({"Archive", "Plans"}));
    EXPECT_EQ(f["asksBeforeOpening"], false);
    EXPECT_EQ(f["plansKids"], Json::array({"2027"}));
    EXPECT_EQ(f["toggle"], "true");
    EXPECT_EQ(f["navigated"], (Json{{"folder", plans + "/2027"}, {"crumbs", Json::array({"Context folder", "Plans", "2027"})},
                                    {"listing", Json::array()}, {"current", "2027"}}));
    EXPECT_EQ(f["up"], plans);
    EXPECT_EQ(f["backHome"], (Json{{"folder", folder.string()}, {"path", ""}}));
    EXPECT_EQ(f["emptyAsks"], Json::array());
    // The context's own folder is where a context without a navigation row stands.
    EXPECT_EQ(sql(app, "SELECT count(*) AS n FROM file_browser_navigation"), R"([{"n":0}])");
}

TEST_F(FrontendScenarios, MoveJobsShowProgressCancelAndAreRefusedWithTheCoresWords) {
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie);
    const fs::path home = m_home / "app" / "home";
    fs::create_directories(folder / "big");
    fs::create_directories(folder / "many");
    fs::create_directories(folder / "Plans");
    fs::create_directories(home / ".secret");
    for (int i = 0; i < 40; ++i) std::ofstream(folder / "big" / fmt::format("part{}.bin", i)) << std::string(1024 * 1024, 'p');
    for (int i = 0; i < 6000; ++i) std::ofstream(folder / "many" / fmt::format("small{}.txt", i)) << std::string(4096, 's');
    std::ofstream(folder / "notes.txt") << std::string(2048, 'n');
    std::ofstream(folder / "Plans" / "notes.txt") << "old";
    std::ofstream(folder / "todo.txt") << "todo";
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    const auto at = [&](const char* rel) { return (folder / rel).string(); };
    Json seed = seed_ids();
    seed["files"] = {
        {"context", ctx_charlie},
        {"contextFolder", folder.string()},
        {"big", {{"from", at("big")}, {"to", at("Plans/big")}}},
        {"many", {{"from", at("many")}, {"to", at("Plans/many")}}},
        {"inside", {{"from", at("Plans")}, {"to", at("Plans/inner")}}},
        {"outside", {{"from", at("notes.txt")}, {"to", (home / ".secret" / "notes.txt").string()}}},
        {"clash", {{"to", at("Plans/notes.txt")}}},
        {"dropInto", at("Plans")},
    };
    Json result = drive("filesMoveJobs", app, seed, m_home);
    expect_clean_pages(result);
    const Json& m = result["filesMoveJobs"];
    ASSERT_TRUE(m.is_object() && m.contains("replaced")) << result.dump(2);
    {
        SCOPED_TRACE("a move with its progress, and its result on disk");
        const double total = 40.0 * 1024 * 1024;
        EXPECT_EQ(m["big"], (Json{{"kind", "move"}, {"status", "completed"}, {"value", total}, {"max", total},
                                  {"text", "Moved · 40 MB of 40 MB"}, {"error", nullptr}, {"replace", false}}));
        EXPECT_EQ(m["bigStatuses"].back(), "completed") << m["bigStatuses"].dump();
        EXPECT_FALSE(fs::exists(folder / "big"));
        EXPECT_EQ(files_count(folder / "Plans" / "big"), 40u);
        EXPECT_EQ(fs::file_size(folder / "Plans" / "big" / "part39.bin"), 1024u * 1024u);
    }
    {
        SCOPED_TRACE("a cancelled move leaves the original whole");
        EXPECT_EQ(m["cancelled"]["status"], "cancelled") << m["cancelled"].dump();
        EXPECT_EQ(m["cancelled"]["error"], nullptr);
        EXPECT_EQ(files_count(folder / "many"), 6000u);
        EXPECT_FALSE(fs::exists(folder / "Plans" / "many"));
    }
    {
        SCOPED_TRACE("refused in plain words, without the data folder's paths, nothing moved");
        const struct {
            const char* name;
            std::string error;
        } refused[] = {
            {"inside", "Destination \u201cinner\u201d cannot be inside source \u201cPlans\u201d."},
            {"outside", "\u201cnotes.txt\u201d is outside the folders this window may use."},
            {"relative", "\u201cnotes-moved.txt\u201d is outside the folders this window may use."},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(m[r.name]["status"], "failed") << m[r.name].dump();
            EXPECT_EQ(m[r.name]["error"], r.error);
            EXPECT_EQ(m[r.name]["replace"], false);
        }
        EXPECT_FALSE(fs::exists(home / ".secret" / "notes.txt"));
        EXPECT_FALSE(fs::exists(folder / "Plans" / "inner"));
    }
    {
        SCOPED_TRACE("a name that is taken, then replaced on request");
        EXPECT_EQ(m["picked"], Json::array({at("notes.txt"), at("notes.txt")}));
        EXPECT_EQ(m["clash"]["error"], "Copy destination already exists: \u201cnotes.txt\u201d.");
        EXPECT_EQ(m["clash"]["replace"], true);
        EXPECT_EQ(m["question"], "Replace “notes.txt”? What is there now is removed.");
        EXPECT_EQ(m["replaced"]["status"], "completed") << m["replaced"].dump();
        EXPECT_EQ(m["replaced"]["text"], "Moved, replacing what was there · 2.0 KB of 2.0 KB");
        EXPECT_FALSE(fs::exists(folder / "notes.txt"));
        EXPECT_EQ(fs::file_size(folder / "Plans" / "notes.txt"), 2048u);
    }
    {
        SCOPED_TRACE("an item dropped on a folder of the tree moves into it");
        EXPECT_EQ(m["dropped"]["status"], "completed") << m["dropped"].dump();
        EXPECT_EQ(m["droppedName"], "Move todo.txt → " + at("Plans/todo.txt"));
        EXPECT_FALSE(fs::exists(folder / "todo.txt"));
        EXPECT_EQ(read_file(folder / "Plans" / "todo.txt"), "todo");
    }
    EXPECT_EQ(files_job_leftovers(folder), std::vector<std::string>{});
}
