// Adding an extension through the desktop's chooser (scripted here) into a
// profile's folder, and the folder's removal after the engine uninstalled it,
// through the dispatcher on the model engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/cef/model/model_engine.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "platform/os/file_dialog/file_dialog.hpp"
#include "plugins/browser/extension_files/extension_files.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace fs = std::filesystem;
namespace fd = platform::os::file_dialog;
namespace pe = platform::cef::profile_extensions;

// Makes the missing parent folders first, since an output stream creates a file but no folder. The
// stream is a temporary, so it is closed when the statement ends and the bytes can be read back at
// once. An existing file is truncated, which lets a test replace a manifest.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The error_code form makes a missing folder read as an empty list instead of throwing. Directory
// iteration has no set order, so the names are sorted to compare the same on every run.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the commands through the dispatcher over a temporary data root, with a scripted chooser and
// the model engine in place of the real ones.
class ExtensionFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_scripted = std::make_shared<fd::ScriptedBackend>();
        // Installed before the application starts, so the chooser is scripted from the first
        // command on; TearDown takes it away again so the next test doesn't inherit it.
        fd::install_backend(m_scripted);
        testing::reset_tab_core();
        m_engine =
            testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, {"browser-file-dialog-event"});
    }
    void TearDown() override {
        testing::finish_model_tab_core(m_app, *m_engine);
        fd::install_backend(nullptr);
    }
    // The answer is kept while the tab work the command left behind settles, so callers can look
    // at files and events straight after.
    platform::shell::InvokeOutcome add(Json args) {
        auto outcome = m_app->invoke("pick_and_add_extension", std::move(args));
        testing::settle_tab_work(*m_app);
        return outcome;
    }
    fs::path profile(const std::string& id) const { return m_data.path() / "User Data" / id; }
    fs::path source(const std::string& name) const { return m_data.path() / "sources" / name; }
    // `title` is pasted into the JSON unescaped, so it must hold no quote or backslash.
    void extension_folder(const std::string& name, const std::string& title) {
        write(source(name) / "manifest.json", R"({"manifest_version": 3, "name": ")" + title + R"(", "version": "1"})");
    }

    // Must stay above m_root, whose initializer reads its path. Members are destroyed in reverse
    // order, so the variable goes before the folder it points to.
    paths::testing::TempFolder m_data;
    paths::testing::ScopedVariable m_root{"APP_DATA_DIR", m_data.path().string()};
    std::shared_ptr<fd::ScriptedBackend> m_scripted;
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<platform::cef::model::ModelEngine> m_engine;
};

// Three commands run against one profile: an accepted folder, a refused manifest and a cancelled
// chooser. The last two must leave the profile as the first made it.
TEST_F(ExtensionFiles, APickedFolderOrPackageIsAddedToTheProfileAndARefusalIsSaidInPlainWords) {
    extension_folder("good", "Good one");
    extension_folder("old", "Old one");
    // Replaces the manifest that extension_folder just wrote with one of version 2, the reason for
    // the refusal below.
    write(source("old") / "manifest.json", R"({"manifest_version": 2, "name": "Old", "version": "1"})");
    // The answers are used up in the order they are pushed, one for each chooser opened; nullopt
    // stands for a person who cancels.
    m_scripted->push(std::vector<fs::path>{source("good")});
    m_scripted->push(std::vector<fs::path>{source("old")});
    m_scripted->push(std::nullopt);

    const auto added = add({{"profileId", "p1"}, {"source", "folder"}});
    ASSERT_EQ(added.kind, platform::shell::InvokeOutcome::Kind::Resolved) << added.value.dump();
    ASSERT_TRUE(added.value.is_string());
    const auto installed = pe::installed(profile("p1"));
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_TRUE(installed[0].filename().string().starts_with("good-one-"));

    const auto refused = add({{"profileId", "p1"}, {"source", "package"}});
    EXPECT_EQ(refused.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(refused.value, Json("This extension uses Manifest V2, which Chromium 156 no longer runs; only Manifest "
                                  "V3 extensions can be added"));
    const auto cancelled = add({{"profileId", "p1"}, {"source", "folder"}});
    EXPECT_EQ(cancelled.value, Json(nullptr));
    // Still just the first extension's folder: neither the refusal nor the cancel left anything
    // beside it.
    EXPECT_EQ(names_in(pe::folder(profile("p1"))), std::vector<std::string>{installed[0].filename()});

    const auto asked = m_scripted->asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].pick, fd::Pick::folder);
    EXPECT_EQ(asked[1].pick, fd::Pick::one_file);
    EXPECT_EQ(asked[1].dialog.filters(), (std::vector<fd::Filter>{{"Extensions (.crx, .zip)", {"crx", "zip"}}}));
    const std::string open = R"(browser-file-dialog-event {"tabId":"add-extension","open":true})";
    const std::string closed = R"(browser-file-dialog-event {"tabId":"add-extension","open":false})";
    // An open and a closed notice for each of the three choosers, so refusing or cancelling also
    // ends the open state.
    EXPECT_EQ(m_events.take(), (std::vector<std::string>{open, closed, open, closed, open, closed}));
}

// One case has a profile id that would climb out of the profiles' folder, the other an unknown
// source. No answer is scripted, since no chooser may be asked.
TEST_F(ExtensionFiles, ABadProfileOrSourceIsRefusedBeforeAnyChooserOpens) {
    for (const auto& args :
         {Json{{"profileId", "../p1"}, {"source", "folder"}}, Json{{"profileId", "p1"}, {"source", "anything"}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(add(args).kind, platform::shell::InvokeOutcome::Kind::Rejected);
    }
    EXPECT_TRUE(m_scripted->asked().empty());
    EXPECT_FALSE(fs::exists(m_data.path() / "User Data" / "p1"));
}

// Uninstalls two extensions that the engine knows by path. The one found by id under a profile
// loses its folder; the other keeps its files although its path has the same shape.
TEST_F(ExtensionFiles, AnUninstalledExtensionsFolderGoesOnlyWhenItIsAProfilesOwn) {
    extension_folder("mine", "Mine");
    m_scripted->push(std::vector<fs::path>{source("mine")});
    const auto id = add({{"profileId", "p1"}, {"source", "folder"}}).value;
    ASSERT_TRUE(id.is_string());
    const auto folder = pe::installed(profile("p1")).at(0);
    // A decoy shaped like a profile's folder, outside the profiles.
    const auto decoy = m_data.path() / "elsewhere" / "bc-extensions" / "decoy-00000000";
    write(decoy / "manifest.json", "{}");

    platform::cef::model::ModelExtension ours, stranger;
    // The id that adding returned ties the engine's record to the folder on disk; with another id
    // the folder would not be found.
    ours.id = id.get<std::string>();
    ours.name = "Mine";
    ours.path = folder.string();
    stranger.id = "stranger";  // an id no profile's folder has
    stranger.path = decoy.string();
    m_engine->set_extension(ours);
    m_engine->set_extension(stranger);
    EXPECT_EQ(m_app->invoke("uninstall_extension", Json{{"id", "stranger"}}).value, Json("success"));
    EXPECT_EQ(m_app->invoke("uninstall_extension", Json{{"id", ours.id}}).value, Json("success"));
    // Lets work left by both uninstalls finish before the disk is looked at.
    testing::settle_tab_work(*m_app);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(decoy / "manifest.json"));
    EXPECT_TRUE(names_in(pe::folder(profile("p1"))).empty());
}

}  // namespace
}  // namespace bc::plugins::browser
