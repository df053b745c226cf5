// The Files screen: the context's own folder by default, the tree, move jobs
// with their results on disk, and the destination dialog.
#include <set>

#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;

// The folder the application keeps for a context of the app under `app_home`.
fs::path files_context_folder(const fs::path& app_home, const std::string& context) {
    // Only puts the path together and creates nothing. The tests make the folder themselves before
    // the application starts, so its content is already on disk when the page first asks for it.
    return app_home / "home" / ".local" / "share" / "com.brindlecourt.desktop.core" / context;
}

// Counts the direct entries of a folder, a subfolder counting as one. A folder that cannot be
// opened gives 0, because the failed constructor sets `ec` and the loop body is never entered.
std::size_t files_count(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    // The overloads that take an error code keep a file system error from being thrown out of the
    // helper. An error while stepping ends the loop with the count reached so far.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// Entries whose names the copy and move jobs give their staging and backups.
std::vector<std::string> files_job_leftovers(const fs::path& folder) {
    // Walks the whole tree below the folder and returns full paths, so a failed comparison with
    // the empty list prints where the leftovers lie. Links to directories are not followed, which
    // is the iterator's default.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The prefix is looked for in the last part of the path, so an entry is found at whatever
        // depth it lies.
        if (it->path().filename().string().starts_with(".brindlecourt-")) out.push_back(it->path().string());
    }
    return out;
}

}  // namespace

// Disk content first, then the application, then the seeded database, then the browser: the driver
// reports what the page showed as one JSON object, and the checks below compare it with the
// folders made here.
TEST_F(FrontendScenarios, FilesOpenTheContextsOwnFolderAndTheTreeOpensAndNavigates) {
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie);
    fs::create_directories(folder / "Plans" / "2027");
    fs::create_directories(folder / "Archive");
    // 2048 bytes are exactly 2 × 1024, which the listing has to show as "2.0 KB".
    std::ofstream(folder / "notes.txt") << std::string(2048, 'n');
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["files"] = {{"context", ctx_charlie}, {"contextFolder", folder.string()}};
    Json result = drive("filesContextFolder", app, seed, m_home);
    expect_clean_pages(result);
    const Json& f = result["filesContextFolder"];
    // A read of a missing key through a const Json reference is undefined, so the shape is
    // asserted before the single fields are read. The whole result is printed, as it may tell why
    // the driver stopped early.
    ASSERT_TRUE(f.is_object() && f.contains("emptyAsks")) << result.dump(2);
    const std::string plans = (folder / "Plans").string();
    EXPECT_EQ(f["opened"], folder.string());
    EXPECT_EQ(f["crumbs"], Json::array({"Context folder"}));
    EXPECT_EQ(f["listing"],
              Json::parse(R"([["folder","Archive",""],["folder","Plans",""],["file","notes.txt","2.0 KB"]])"));
    EXPECT_EQ(f["tree"], Json::array({"Archive", "Plans"}));
    EXPECT_EQ(f["asksBeforeOpening"], false);
    EXPECT_EQ(f["plansKids"], Json::array({"2027"}));
    // This value is the string "true"; a JSON boolean would not compare equal to it.
    EXPECT_EQ(f["toggle"], "true");
    // The listing is empty because nothing was put into 2027. The `box` holds the place as a root
    // and a path relative to it, not as an absolute path, and the empty path further down stands
    // for the context's folder itself.
    EXPECT_EQ(f["navigated"], (Json{{"folder", plans + "/2027"},
                                    {"crumbs", Json::array({"Context folder", "Plans", "2027"})},
                                    {"listing", Json::array()},
                                    {"current", "2027"},
                                    {"box", {{"root", "context"}, {"path", "Plans/2027"}}}}));
    EXPECT_EQ(f["up"], plans);
    EXPECT_EQ(f["backHome"],
              (Json{{"folder", folder.string()}, {"path", ""}, {"box", {{"root", "context"}, {"path", ""}}}}));
    EXPECT_EQ(f["typed"], Json::array({"Context folder", "Plans", "2027"}));
    EXPECT_EQ(f["emptyAsks"], Json::array());
    // The context's own folder is where a context without a navigation row stands.
    EXPECT_EQ(sql(app, "SELECT count(*) AS n FROM file_browser_navigation"), R"([{"n":0}])");
}

// The folder holds 3000 files and two folders, 3002 entries in all. The checks cover three things
// apart from each other: how many rows are drawn, which entry the keys reach, and how many names
// were asked about in how many steps.
TEST_F(FrontendScenarios, AFolderOfThousandsDrawsTheRowsInViewAndTheKeysReachTheRest) {
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie);
    constexpr int files = 3000;
    // The two names differ in the case of their first letter, so a plain byte comparison would put
    // "Beta" before "alpha", against the order expected below.
    fs::create_directories(folder / "Many" / "Beta");
    fs::create_directories(folder / "Many" / "alpha");
    // The numbers have no leading zeros, so a plain text order would put f-10.txt before f-2.txt.
    // The stream is a temporary, closed at the end of its statement, so each file is complete on
    // disk before the application starts.
    for (int i = 1; i <= files; ++i) std::ofstream(folder / "Many" / ("f-" + std::to_string(i) + ".txt")) << 'x';
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["files"] = {{"context", ctx_charlie}, {"contextFolder", folder.string()}, {"count", files + 2}};
    Json result = drive("filesLargeFolder", app, seed, m_home);
    expect_clean_pages(result);
    const Json& f = result["filesLargeFolder"];
    ASSERT_TRUE(f.is_object() && f.contains("middleDrawn")) << result.dump(2);
    // An upper bound and not an exact number: what matters is that far fewer than the 3002 rows
    // exist, at the top and also in the middle of the list.
    EXPECT_LT(f["drawn"].get<int>(), 100);
    EXPECT_LT(f["middleDrawn"].get<int>(), 100);
    EXPECT_EQ(f["setSize"], std::to_string(files + 2));
    // Folders first, then numbers as numbers.
    EXPECT_EQ(f["top"], Json::array({"alpha", "Beta", "f-1.txt", "f-2.txt"}));
    // Positions count from 0 with the folders included: alpha is 0, Beta is 1, f-1.txt is 2, and
    // so f-3000.txt stands at 3001, which is `files + 1`.
    EXPECT_EQ(f["end"], Json::array({files + 1, "f-3000.txt"}));
    EXPECT_EQ(f["up"], Json::array({files, "f-2999.txt"}));
    EXPECT_EQ(f["home"], Json::array({0, "alpha"}));
    EXPECT_EQ(f["pageDown"], true);
    // The metadata came a page of names at a time (the first for the view),
    // never as the whole folder's at once; every name was asked once.
    ASSERT_TRUE(f["pages"].is_array()) << f.dump();
    // At least three requests: the first asks for 200 names, and the rest may not come in a single
    // second one.
    ASSERT_GE(f["pages"].size(), 3u) << f.dump();
    EXPECT_EQ(f["pages"][0], 200);
    int asked = 0;
    for (const auto& n : f["pages"]) asked += n.get<int>();
    // The sum is 3002, the two folders counted with the files.
    EXPECT_EQ(asked, files + 2);
    EXPECT_EQ(f["wholeListings"], 0);
    // Plain names only: they came in the drawn order themselves, with no
    // places to follow; the first hundred first, with the folder's count,
    // then all of them.
    EXPECT_EQ(f["listings"],
              Json::array({Json::array({100, false, files + 2}), Json::array({files + 2, false, nullptr})}));
}

// Sixty folders, "Folder 10" to "Folder 69". Two digits throughout make the order the same whether
// the names are compared as text or by number, so the last one is known here and handed to the
// driver.
TEST_F(FrontendScenarios, ATreeTallerThanItsPaneShowsItsRootAtItsStartAndItsLastFolderAtItsEnd) {
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie);
    for (int i = 10; i < 70; ++i) fs::create_directories(folder / ("Folder " + std::to_string(i)));
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["files"] = {{"context", ctx_charlie}, {"contextFolder", folder.string()}, {"last", "Folder 69"}};
    Json result = drive("filesTallTree", app, seed, m_home);
    expect_clean_pages(result);
    const Json& f = result["filesTallTree"];
    ASSERT_TRUE(f.is_object() && f.contains("end")) << result.dump(2);
    // One expected value serves both ends of the tree, so a tree that is right at its start and
    // cut off at its end fails in the second comparison.
    const Json seen = {{"inside", true}, {"reachable", true}, {"scrolls", true}};
    EXPECT_EQ(f["start"], seen);
    EXPECT_EQ(f["end"], seen);
}

// The expected orders come back in the driver's result beside the ones seen; they are not written
// down here. The fixed facts on this side are the set of leading folders, the sizes and the number
// of names placed by the core.
TEST_F(FrontendScenarios, AFolderOfThousandsIsDrawnInTheCollatorsOrderAndTheTreeTakesItsFoldersFromTheListing) {
    // Here `folder` is the subfolder "Order", not the context's folder; the seed therefore passes
    // its parent as the context folder.
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie) / "Order";
    constexpr int files = 2500;
    for (const char* name : {"alpha", "Beta", "\xC3\x84rger", "beta 10", "beta 9", ".dot"}) {
        fs::create_directories(folder / name);
    }
    // A link to a directory is neither one of the six folders nor a plain file; it counts as one
    // more entry in the sum below.
    fs::create_directory_symlink(folder / "alpha", folder / "a link");
    // The names differ in case, accents, leading zeros, spaces and punctuation, where a plain byte
    // order and a language's order part. The non-ASCII letters are written as UTF-8 byte escapes,
    // so the bytes on disk do not depend on the encoding of the source.
    for (const char* name :
         {"a-1.txt", "A-01.txt", "\xC3\xA9.txt", "e.txt", "E 2.txt", "e 10.txt", "r\xC3\xA9sum\xC3\xA9.txt",
          "resume.txt", "Resume.txt", "Z\xC3\xBCrich", "zurich 2", "zurich 10", "zz_1", "zz-1", "zz.1", "zz 1"}) {
        std::ofstream(folder / name) << 'x';
    }
    for (int i = 1; i <= files; ++i) std::ofstream(folder / ("n-" + std::to_string(i) + ".txt")) << 'x';
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["files"] = {{"context", ctx_charlie}, {"contextFolder", folder.parent_path().string()}};
    Json result = drive("filesOrderedFolder", app, seed, m_home);
    expect_clean_pages(result);
    const Json& f = result["filesOrderedFolder"];
    ASSERT_TRUE(f.is_object() && f.contains("orderedAsks")) << result.dump(2);
    EXPECT_EQ(f["top"], f["expectedTop"]);
    EXPECT_EQ(f["end"], f["expectedEnd"]);
    // The six folders lead, whatever the collator makes of their names.
    ASSERT_EQ(f["top"].size(), 12u);
    // Compared as a set, so the order among the six is left to the comparison above. The size
    // asserted just before keeps `begin() + 6` inside the array.
    EXPECT_EQ(std::set<std::string>(f["top"].begin(), f["top"].begin() + 6),
              (std::set<std::string>{"alpha", "Beta", "\xC3\x84rger", "beta 10", "beta 9", ".dot"}));
    EXPECT_EQ(f["tree"], f["expectedTree"]);
    // Five entries, although six folders lead the listing: the tree does not show them all.
    EXPECT_EQ(f["tree"].size(), 5u);
    // The listing was asked in order once, every name but the four with
    // accents placed by the core, and the tree read nothing itself.
    EXPECT_EQ(f["orderedAsks"], Json::parse("[[95, " + std::to_string(files + 23 - 4) + "]]"));
    EXPECT_EQ(f["treeReads"], 0);
}

// The jobs run one after another on the same folders, and later ones depend on earlier ones:
// "Plans" receives the moved folder, then the replaced note, then the dropped file. The blocks
// below compare what the page said with what lies on disk.
TEST_F(FrontendScenarios, MoveJobsShowProgressCancelAndAreRefusedInWordsForTheCoresRefusals) {
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie);
    const fs::path home = m_home / "app" / "home";
    fs::create_directories(folder / "big");
    fs::create_directories(folder / "many");
    fs::create_directories(folder / "Plans");
    fs::create_directories(home / ".secret");
    // 40 files of 1 MiB are 41,943,040 bytes, the total that the progress must reach and that the
    // page words as "40 MB".
    for (int i = 0; i < 40; ++i)
        std::ofstream(folder / "big" / fmt::format("part{}.bin", i)) << std::string(1024 * 1024, 'p');
    // Thousands of small files give the job many steps, so that a cancel can reach it before it is
    // through.
    for (int i = 0; i < 6000; ++i)
        std::ofstream(folder / "many" / fmt::format("small{}.txt", i)) << std::string(4096, 's');
    std::ofstream(folder / "notes.txt") << std::string(2048, 'n');
    // Three bytes against the 2048 of the other notes.txt: the size alone tells later which of the
    // two stands in "Plans".
    std::ofstream(folder / "Plans" / "notes.txt") << "old";
    std::ofstream(folder / "todo.txt") << "todo";
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    const auto at = [&](const char* rel) { return (folder / rel).string(); };
    Json seed = seed_ids();
    // The pairs are picked for their refusals: `inside` aims below its own source, `outside` at a
    // hidden folder of the home directory, and `clash` at a name that already exists.
    seed["files"] = {
        {"context", ctx_charlie},
        {"contextFolder", folder.string()},
        {"plans", at("Plans")},
        {"inside", {{"from", at("Plans")}, {"to", at("Plans/inner")}}},
        {"outside", {{"to", (home / ".secret" / "notes.txt").string()}}},
        {"clash", {{"from", at("notes.txt")}, {"to", at("Plans/notes.txt")}}},
        {"dropInto", at("Plans")},
    };
    Json result = drive("filesMoveJobs", app, seed, m_home);
    expect_clean_pages(result);
    const Json& m = result["filesMoveJobs"];
    ASSERT_TRUE(m.is_object() && m.contains("replaced")) << result.dump(2);
    {
        SCOPED_TRACE("a move with its progress, and its result on disk");
        const double total = 40.0 * 1024 * 1024;
        EXPECT_EQ(m["big"], (Json{{"kind", "move"},
                                  {"status", "completed"},
                                  {"value", total},
                                  {"max", total},
                                  {"text", "Moved · 40 MB of 40 MB"},
                                  {"error", nullptr},
                                  {"replace", false}}));
        // The last status is fixed and the ones before it are not, since how many are seen depends
        // on how fast the copying goes.
        EXPECT_EQ(m["bigStatuses"].back(), "completed") << m["bigStatuses"].dump();
        EXPECT_FALSE(fs::exists(folder / "big"));
        // Entries are counted at the destination and the last file is measured, so a folder that
        // arrived with files missing or cut short does not pass.
        EXPECT_EQ(files_count(folder / "Plans" / "big"), 40u);
        EXPECT_EQ(fs::file_size(folder / "Plans" / "big" / "part39.bin"), 1024u * 1024u);
    }
    {
        SCOPED_TRACE("a cancelled move leaves the original whole");
        EXPECT_EQ(m["cancelled"]["status"], "cancelled") << m["cancelled"].dump();
        EXPECT_EQ(m["cancelled"]["error"], nullptr);
        // All 6000 files are still at the source and there is no "many" at the destination, so a
        // cancel may not leave a part of the move behind on either side.
        EXPECT_EQ(files_count(folder / "many"), 6000u);
        EXPECT_FALSE(fs::exists(folder / "Plans" / "many"));
    }
    {
        SCOPED_TRACE("refused in words, the core's own text behind them, nothing moved");
        EXPECT_EQ(m["inside"]["status"], "failed") << m["inside"].dump();
        EXPECT_EQ(m["inside"]["error"], "“Plans” cannot go into itself or into a folder inside it.");
        EXPECT_EQ(m["inside"]["replace"], false);
        // The page's sentence and the core's text are checked apart: the first names the item
        // alone, the second quotes both full paths.
        EXPECT_EQ(m["insideCore"], (Json{{"status", "failed"},
                                         {"error", fmt::format("destination \"{}\" cannot be inside source \"{}\"",
                                                               at("Plans/inner"), at("Plans"))}}));
        // These two refusals are plain strings, while the one above is a job with a status. A
        // relative path is refused in the same words as a forbidden one.
        EXPECT_EQ(m["outsideCore"], "forbidden path: " + (home / ".secret" / "notes.txt").string());
        EXPECT_EQ(m["relativeCore"], "forbidden path: notes-moved.txt");
        // Three fits the completed, the cancelled and the failed move above; the forbidden paths
        // add nothing to it.
        EXPECT_EQ(m["jobsAfterRefusals"], 3) << "a refusal asked past the page starts no job";
        EXPECT_FALSE(fs::exists(home / ".secret" / "notes.txt"));
        EXPECT_FALSE(fs::exists(folder / "Plans" / "inner"));
        EXPECT_FALSE(fs::exists(folder / "Plans" / "Plans"));
    }
    {
        SCOPED_TRACE("a name that is taken, then replaced on request");
        EXPECT_EQ(m["picked"], (Json{{"title", "Copy or move “notes.txt”"},
                                     {"folder", folder.string()},
                                     {"where", "To: Context folder"},
                                     {"place", "context"},
                                     {"marked", "Context folder"}}));
        EXPECT_EQ(m["clashShown"], nullptr) << "the dialog closes once the job is started";
        EXPECT_EQ(m["clash"]["error"], "There is already an item named “notes.txt” in Context folder › Plans.");
        // The core speaks of a "copy destination" for this move too; the page's own sentence does
        // not take that over.
        EXPECT_EQ(m["clashCore"],
                  (Json{{"status", "failed"},
                        {"error", fmt::format("copy destination already exists: \"{}\"", at("Plans/notes.txt"))}}));
        EXPECT_EQ(m["clash"]["replace"], true);
        EXPECT_EQ(m["question"], "Replace “notes.txt”? What is there now is removed.");
        EXPECT_EQ(m["replaced"]["status"], "completed") << m["replaced"].dump();
        EXPECT_EQ(m["replaced"]["text"], "Moved, replacing what was there · 2.0 KB of 2.0 KB");
        EXPECT_FALSE(fs::exists(folder / "notes.txt"));
        // 2048 bytes are the moved note's; the replaced one had three.
        EXPECT_EQ(fs::file_size(folder / "Plans" / "notes.txt"), 2048u);
    }
    {
        SCOPED_TRACE("an item dropped on a folder of the tree moves into it");
        EXPECT_EQ(m["dropped"]["status"], "completed") << m["dropped"].dump();
        EXPECT_EQ(m["droppedName"], "Move todo.txt → Context folder › Plans › todo.txt");
        EXPECT_FALSE(fs::exists(folder / "todo.txt"));
        EXPECT_EQ(read_file(folder / "Plans" / "todo.txt"), "todo");
    }
    // Looked at last, so it covers the whole folder after completed, cancelled, refused and
    // replacing jobs alike.
    EXPECT_EQ(files_job_leftovers(folder), std::vector<std::string>{});
}

// One page goes through all the steps, so the names and job counts add up: the cancelled dialog
// starts no job, two copies and one move make three, and the final listing holds what all of them
// left.
TEST_F(FrontendScenarios, TheDestinationDialogCancelsCopiesUnderAFreeNameMakesFoldersAndReachesOtherPlaces) {
    const fs::path folder = files_context_folder(m_home / "app", ctx_charlie);
    const fs::path home = m_home / "app" / "home";
    fs::create_directories(folder / "Plans");
    fs::create_directories(home / "Documents");
    std::ofstream(folder / "notes.txt") << std::string(2048, 'n');
    std::ofstream(folder / "draft.txt") << "draft";
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    Json seed = seed_ids();
    seed["files"] = {{"context", ctx_charlie}, {"contextFolder", folder.string()}, {"home", home.string()}};
    Json result = drive("filesDestinationDialog", app, seed, m_home);
    expect_clean_pages(result);
    const Json& d = result["filesDestinationDialog"];
    ASSERT_TRUE(d.is_object() && d.contains("listing")) << result.dump(2);
    {
        SCOPED_TRACE("cancel leaves nothing");
        EXPECT_EQ(d["cancelWhere"],
                  (Json{{"folder", (folder / "Plans").string()}, {"text", "To: Context folder › Plans"}}));
        // No job and the same three entries as before: cancelling has to leave both the job list
        // and the folder alone.
        EXPECT_EQ(d["afterCancel"], (Json{{"jobs", 0}, {"listing", Json::array({"Plans", "draft.txt", "notes.txt"})}}));
        EXPECT_FALSE(fs::exists(folder / "Plans" / "notes.txt"));
    }
    {
        SCOPED_TRACE("a copy beside its original takes a free name");
        EXPECT_EQ(d["copy1Shown"], nullptr);
        EXPECT_EQ(d["copy1"], Json::array({"completed", "Copy notes.txt → Context folder › notes copy.txt"}));
        // The first copy has taken "notes copy.txt", so the second moves on to the number 2; there
        // is no "notes copy 1".
        EXPECT_EQ(d["copy2"], Json::array({"completed", "Copy notes.txt → Context folder › notes copy 2.txt"}));
        EXPECT_EQ(fs::file_size(folder / "notes copy.txt"), 2048u);
        EXPECT_EQ(fs::file_size(folder / "notes copy 2.txt"), 2048u);
        EXPECT_EQ(fs::file_size(folder / "notes.txt"), 2048u);
    }
    {
        SCOPED_TRACE("a new folder in the dialog, then a move into it");
        // The answers stand in the order in which the names were tried. The limit counts bytes and
        // not letters, and 256 is the first length that is too long.
        EXPECT_EQ(d["refusedNames"],
                  Json::array({"A name cannot contain “/”.", "“..” cannot be a name.",
                               "The name is too long: a name takes at most 255 bytes, and this one takes 256.",
                               "There is already an item named “Plans” in Context folder."}));
        EXPECT_EQ(d["madeWhere"],
                  (Json{{"folder", (folder / "Reports").string()}, {"text", "To: Context folder › Reports"}}));
        EXPECT_EQ(d["madeMarked"], Json::array({(folder / "Reports").string(), "Reports"}));
        EXPECT_EQ(d["madeField"], "");
        EXPECT_EQ(d["moveShown"], nullptr);
        EXPECT_EQ(d["moved"], Json::array({"completed", "Move draft.txt → Context folder › Reports › draft.txt"}));
        EXPECT_EQ(read_file(folder / "Reports" / "draft.txt"), "draft");
        EXPECT_FALSE(fs::exists(folder / "draft.txt"));
        // The refused names must leave no folder behind either, not even one called "a".
        EXPECT_FALSE(fs::exists(folder / "a"));
    }
    EXPECT_EQ(d["moveInPlace"], "“notes.txt” is already in this folder. Choose another folder to move it to.");
    // Still the two copies and the move of draft.txt: a move to where the file already is ends in
    // the dialog and never becomes a job.
    EXPECT_EQ(d["jobsAfterMoveInPlace"], 3);
    {
        SCOPED_TRACE("another place's tree");
        // From here on the tree's root is the application's home and no longer the context's
        // folder, and the texts start with "Home" accordingly.
        EXPECT_EQ(d["homeWhere"], (Json{{"folder", home.string()}, {"text", "To: Home"}}));
        EXPECT_EQ(d["homeRoot"], Json::array({home.string(), "Home"}));
        EXPECT_EQ(d["documentsWhere"],
                  (Json{{"folder", (home / "Documents").string()}, {"text", "To: Home › Documents"}}));
        EXPECT_EQ(d["homeShown"], nullptr);
        EXPECT_EQ(d["homeCopy"], Json::array({"completed", "Copy notes.txt → Home › Documents › notes.txt"}));
        EXPECT_EQ(fs::file_size(home / "Documents" / "notes.txt"), 2048u);
    }
    {
        SCOPED_TRACE("the files bar's new folder");
        EXPECT_EQ(d["barLabel"], "New folder in Context folder");
        EXPECT_EQ(d["barRefused"], "A name cannot contain “/”.");
        EXPECT_TRUE(fs::is_directory(folder / "Letters"));
        // The order is part of the check: folders first, then "notes copy 2.txt" ahead of "notes
        // copy.txt". draft.txt is missing because it was moved into "Reports".
        EXPECT_EQ(d["listing"],
                  Json::array({"Letters", "Plans", "Reports", "notes copy 2.txt", "notes copy.txt", "notes.txt"}));
    }
    EXPECT_EQ(d["pathsShown"], Json::array()) << "the dialog names places and folders, never absolute paths";
    EXPECT_EQ(files_job_leftovers(folder), std::vector<std::string>{});
}
