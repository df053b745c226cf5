// Locating the installed bundle from the running executable.

#include "updater/bundle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace bc::updater::installer {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder of its own under the temp directory and removes it afterwards, so
// layouts can be built freely and tests do not see each other's files.
class BundlePath : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a
        // modifiable string, not a literal.
        std::string pattern = (fs::temp_directory_path() / "bc-bundle-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    // Creates the parent folders too, so one call lays out a whole path. The content does not
    // matter, as bundle_path_of() looks at the file's kind and not inside it.
    static void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    fs::path root;
};

TEST_F(BundlePath, AnExecutableInBinBesideABundleManifestIsInstalled) {
    touch(root / "app/bin/brindlecourt");
    touch(root / "app/bundle.json");
    auto found = bundle_path_of(root / "app/bin/brindlecourt");
    ASSERT_TRUE(found) << found.error().to_string();
    // The expected path is made canonical as well, because the temp directory may itself be
    // reached through a link.
    EXPECT_EQ(*found, fs::canonical(root / "app"));

    // Reached through a link, the bundle is the link's target.
    fs::create_directory_symlink(root / "app", root / "link");
    found = bundle_path_of(root / "link/bin/brindlecourt");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, fs::canonical(root / "app"));
}

TEST_F(BundlePath, AnythingElseIsNotAnInstalledBundle) {
    struct Case {
        const char* name;
        // The lambdas below capture nothing, which lets them convert to this plain function
        // pointer.
        void (*lay)(const fs::path&);
        const char* executable;
        const char* text;
    };
    const Case cases[] = {
        {"a system install without a manifest", [](const fs::path& r) { touch(r / "usr/bin/brindlecourt"); },
         "usr/bin/brindlecourt", "Updates require an installed .app bundle"},
        {"a build tree",
         [](const fs::path& r) {
             // The manifest is in the right place, one level above the executable's folder. The
             // refusal comes from that folder being named "main" and not "bin".
             touch(r / "build/src/main/brindlecourt");
             touch(r / "build/src/bundle.json");
         },
         "build/src/main/brindlecourt", "Updates require an installed .app bundle"},
        {"a manifest that is a link",
         [](const fs::path& r) {
             touch(r / "app/bin/brindlecourt");
             touch(r / "elsewhere.json");
             fs::create_symlink(r / "elsewhere.json", r / "app/bundle.json");
         },
         "app/bin/brindlecourt", "Updates require an installed .app bundle"},
        {"a manifest that is a folder",
         [](const fs::path& r) {
             touch(r / "app/bin/brindlecourt");
             fs::create_directories(r / "app/bundle.json");
         },
         "app/bin/brindlecourt", "Updates require an installed .app bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows use the same app/bundle.json, so each starts from an empty root.
        fs::remove_all(root);
        fs::create_directories(root);
        c.lay(root);
        auto found = bundle_path_of(root / c.executable);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().to_string(), c.text);
    }
    auto missing = bundle_path_of(root / "nothing/bin/brindlecourt");
    ASSERT_FALSE(missing);
    // The text starts with the path, which differs on each run, so only the system's reason is
    // searched for.
    EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos);
}

// Depends on where the test program is built: placed in a "bin" folder beside a bundle.json, it
// would be taken for installed and this test would fail.
TEST_F(BundlePath, TheTestProgramItselfRunsFromTheBuildTree) {
    auto found = bundle_path();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().to_string(), "Updates require an installed .app bundle");
}

}  // namespace
}  // namespace bc::updater::installer
