/*
 * Checks the pattern matcher by itself and then the whole scope against real files and links. The
 * first two tests need no files of their own; the second takes its folders from a made-up
 * environment. The fixture builds a tree of folders, files and links under a temporary root, and
 * scope_for resolves one set of allow and deny values against it. Of the two tests that share it,
 * one reaches the data root directly and the other through a link.
 */
#include "platform/shell/paths/path_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/shell/paths/testing_paths_folder.hpp"

namespace bc::platform::shell::paths {
namespace {

namespace fs = std::filesystem;

TEST(ShellPathGlob, MatchesWholePaths) {
    struct Case {
        std::string folder;
        std::string glob;
        std::string path;
        bool expected;
    };
    const Case cases[] = {
        {"", "/a/*", "/a/b", true},
        {"", "/a/*", "/a/b/c", false},
        {"", "/a/*", "/a", false},
        {"", "/a/*", "/a/.b", false},
        {"", "/a/.*", "/a/.b", true},
        {"", "/a/*.txt", "/a/B.TXT", true},
        {"", "/a/*.txt", "/a/.txt", false},
        {"", "/a/b*c*d", "/a/bxcxxd", true},
        {"", "/a/b*c*d", "/a/bcd", true},
        {"", "/a/b*c*d", "/a/bxd", false},
        {"", "/A/b", "/a/B", true},
        {"", "/\xC3\xA9", "/\xC3\x89", false},
        {"", "/a/**", "/a", true},
        {"", "/a/**", "/a/b/c", true},
        {"", "/a/**", "/a/b/.c/d", false},
        {"", "/a/**", "/a/..", false},
        {"", "/a/**/c", "/a/c", true},
        {"", "/a/**/c", "/a/b/d/c", true},
        {"", "/a/**/c", "/a/b/d", false},
        {"", "/a/b**", "/a/bcd", true},
        {"", "/a/b**", "/a/b/c", false},
        {"", "**", "/", true},
        {"", "**", "/x/y", true},
        {"", "**", "/x/../y", false},
        {"", "**", "/x/./y", false},
        {"", "/a/*/.screenshots/**", "/a/x/.screenshots", true},
        {"", "/a/*/.screenshots/**", "/a/x/.screenshots/p/q.png", true},
        {"", "/a/*/.screenshots/**", "/a/x/y/.screenshots/q.png", false},
        {"", "/a/*/.screenshots/**", "/a/.x/.screenshots/q.png", false},
        // A folder's "*" is a plain character.
        {"/tmp/a*b", "/x", "/tmp/a*b/x", true},
        {"/tmp/a*b", "/x", "/tmp/aZb/x", false},
        {"/tmp/.hidden", "/*", "/tmp/.hidden/f", true},
        {"/tmp/.hidden", "", "/tmp/.hidden", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " + " + c.glob + " vs " + c.path);
        const auto glob = PathGlob::make(c.folder, c.glob);
        // A pattern that does not compile ends the test, since `glob` then holds nothing to call;
        // a wrong match result lets the other rows run.
        ASSERT_TRUE(glob) << glob.error().to_string();
        EXPECT_EQ(glob->matches(c.path), c.expected);
    }
}

TEST(ShellPathScope, RefusesBadValues) {
    // HOME and the account's home are both left out, so $APPDATA resolves to /data while
    // $APPCONFIG has no folder.
    const FolderQuery folders{"org.example.app", testing::paths_environment({{"APP_DATA_DIR", "/data"}}), RunsAs::User};
    struct Case {
        std::vector<std::string> allow;
        std::vector<std::string> deny;
        std::string expected;
    };
    // The ".." row shows the folder already put in: the inner text names /data/../x, while the
    // outer prefix keeps the value as written.
    const std::vector<Case> cases = {
        {{"$HOME/x"}, {}, "path scope value $HOME/x: unknown path variable $HOME"},
        {{"$APPDATAX"}, {}, "path scope value $APPDATAX: unknown path variable $APPDATAX"},
        {{"docs/*"}, {}, "path scope value docs/*: path pattern is not absolute: docs/*"},
        {{"$APPDATA/../x"},
         {},
         "path scope value $APPDATA/../x: path pattern has a \".\" or \"..\" component: /data/../x"},
        // With no home, the configuration folder is unknown: a deny value must not vanish.
        {{"**"}, {"$APPCONFIG/secret"}, "path scope value $APPCONFIG/secret: the folder of $APPCONFIG is not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const auto scope = PathScope::make(c.allow, c.deny, folders);
        ASSERT_FALSE(scope);
        // The whole text is compared, so rewording a failure in PathGlob::make or PathScope::make
        // needs a change here.
        EXPECT_EQ(scope.error().to_string(), c.expected);
    }
    // An allow value of an unknown folder admits nothing; the rest stand.
    const std::vector<std::string> allow = {"$APPCONFIG/**", "$APPDATA/**"};
    const auto scope = PathScope::make(allow, {}, folders);
    ASSERT_TRUE(scope) << scope.error().to_string();
    EXPECT_TRUE(scope->matches("/data/x"));
    EXPECT_FALSE(scope->matches("/x"));
}

// The file-system plugin's global scope over a temporary data root and home.
class ShellPathScopeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this stop `t` would be empty and the folders below would be made straight under
        // "/".
        ASSERT_FALSE(m_temp.path().empty());
        // The root goes by its canonical name, so the tests can write an expected canonical path
        // by appending to `t`.
        t = m_temp.path().string();
        for (const char* folder : {"/xdg/org.example.app/ctx/.screenshots", "/xdg/org.example.app/a/b/.screenshots",
                                   "/xdg/org.example.app/secret", "/home/docs", "/home/.ssh/keys",
                                   "/home/.hidden/plain", "/home/.config/org.example.app", "/home/.config/other"}) {
            // Parents are made too, so "/home/.ssh/keys" also gives the .ssh folder that the file
            // list needs; a stream opened for writing creates no folders.
            fs::create_directories(t + folder);
        }
        for (const char* file :
             {"/xdg/org.example.app/ctx/.screenshots/shot.png", "/xdg/org.example.app/a/b/.screenshots/shot.png",
              "/xdg/org.example.app/.window-state.json", "/xdg/org.example.app/ctx/notes.md",
              "/xdg/org.example.app/secret/key", "/home/docs/note.txt", "/home/.ssh/id", "/home/.hidden/plain/file.txt",
              "/home/.config/org.example.app/settings.json", "/home/.config/org.example.app/.window-state.json",
              "/home/.config/other/x"}) {
            std::ofstream(t + file) << "x";
        }
        fs::create_directory_symlink(t + "/home/.ssh", t + "/home/docs/ssh");
        // A relative target is read from the folder that holds the link: from /home/docs this is
        // /home/.ssh/keys. The depth matters, since ".." after this link lands in .ssh.
        fs::create_directory_symlink("../.ssh/keys", t + "/home/docs/keys");
        fs::create_directory_symlink(t + "/home/.hidden/plain", t + "/home/docs/plain");
        fs::create_directory_symlink(".screenshots", t + "/xdg/org.example.app/ctx/shots");
        // Puts a link outside the data root to the folder that the deny value covers, so only the
        // canonical form gives it away.
        fs::create_directory_symlink(t + "/xdg/org.example.app/secret", t + "/home/docs/secret");
        fs::create_directory_symlink(t + "/xdg", t + "/xdglink");
    }

    // The local data folder is <xdg_home>/org.example.app; the data root is
    // moved onto it, so that both kinds of variable name one tree.
    Result<PathScope> scope_for(const std::string& xdg_home) const {
        const FolderQuery folders{"org.example.app",
                                  testing::paths_environment({{"HOME", t + "/home"},
                                                              {"XDG_DATA_HOME", xdg_home},
                                                              {"APP_DATA_DIR", xdg_home + "/org.example.app"}}),
                                  RunsAs::User};
        // The bare "**" admits ordinary absolute paths such as those in docs, yet stops at a dot
        // name. The configuration folder under .config is reached because a variable's folder
        // matches literally, and the previews because the last two values write out
        // ".screenshots".
        const std::vector<std::string> allow = {"$APPCONFIG",
                                                "$APPDATA",
                                                "$APPLOCALDATA",
                                                "$APPCACHE",
                                                "$APPLOG",
                                                "$APPCONFIG/*",
                                                "$APPDATA/*",
                                                "$APPLOCALDATA/*",
                                                "$APPCACHE/*",
                                                "$APPLOG/*",
                                                "$APPCONFIG/**",
                                                "$APPDATA/**",
                                                "$APPLOCALDATA/**",
                                                "$APPCACHE/**",
                                                "$APPLOG/**",
                                                "**",
                                                "$APPLOCALDATA/*/.screenshots",
                                                "$APPLOCALDATA/*/.screenshots/**"};
        // The allow list would admit this folder as well, so its refusal shows that deny goes
        // first.
        const std::vector<std::string> deny = {"$APPLOCALDATA/secret/**"};
        return PathScope::make(allow, deny, folders);
    }

    testing::PathsFolder m_temp;
    std::string t;
};

TEST_F(ShellPathScopeFiles, AdmitsByBothForms) {
    struct Case {
        std::string name;
        std::string path;
        // The canonical form when admitted, "" when refused.
        std::string admitted;
    };
    const std::string d = t + "/xdg/org.example.app";
    const std::string h = t + "/home";
    // "/docs/keys/../id" is docs/id by name, which "**" admits, but on disk it is .ssh/id, so it
    // is refused. The preview two levels deep fails because the single "*" covers "a" and the next
    // name is "b", not ".screenshots". The NUL row passes a length of 3, as the literal would
    // otherwise end at its first byte.
    const std::vector<Case> cases = {
        {"a plain file in the documents", h + "/docs/note.txt", h + "/docs/note.txt"},
        {"a file yet to be made", h + "/docs/new/file.txt", h + "/docs/new/file.txt"},
        {"the data root", d, d},
        {"a .screenshots folder in a context folder", d + "/ctx/.screenshots", d + "/ctx/.screenshots"},
        {"a preview in it", d + "/ctx/.screenshots/shot.png", d + "/ctx/.screenshots/shot.png"},
        {"a preview yet to be made, deeper", d + "/ctx/.screenshots/n/m.png", d + "/ctx/.screenshots/n/m.png"},
        {"capitals in the hidden name", d + "/ctx/.SCREENSHOTS/shot.png", d + "/ctx/.SCREENSHOTS/shot.png"},
        {".screenshots two levels deep", d + "/a/b/.screenshots/shot.png", ""},
        {".screenshots directly in the data root", d + "/.screenshots", ""},
        {"a hidden file in the data root", d + "/.window-state.json", ""},
        {"a hidden file in the config folder", h + "/.config/org.example.app/.window-state.json", ""},
        {"a file in the config folder", h + "/.config/org.example.app/settings.json",
         h + "/.config/org.example.app/settings.json"},
        {"another program's config", h + "/.config/other/x", ""},
        {"a hidden folder of the home", h + "/.ssh/id", ""},
        {"\"..\" into a hidden folder", h + "/docs/../.ssh/id", ""},
        {"\"..\" out of a hidden folder", d + "/ctx/.screenshots/../notes.md", d + "/ctx/notes.md"},
        {"\"..\" as the last name", h + "/docs/..", h},
        {"a link into a hidden folder", h + "/docs/ssh/id", ""},
        {"\"..\" after a link that lands in a hidden folder", h + "/docs/keys/../id", ""},
        {"through a hidden folder to a plain target", h + "/.hidden/plain/file.txt", ""},
        {"a link through a hidden folder to a plain target", h + "/docs/plain/file.txt", ""},
        {"a link to an admitted hidden folder", d + "/ctx/shots/shot.png", d + "/ctx/.screenshots/shot.png"},
        {"a denied folder", d + "/secret/key", ""},
        {"a link to a denied folder", h + "/docs/secret/key", ""},
        {"a NUL byte", h + "/docs/note.txt" + std::string("\0/x", 3), ""},
        {"a relative path", "home/docs/note.txt", ""},
        {"an empty path", "", ""},
    };
    const auto scope = scope_for(t + "/xdg");
    ASSERT_TRUE(scope) << scope.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto admitted = scope->admit(c.path);
        if (c.admitted.empty()) {
            ASSERT_FALSE(admitted) << admitted->canonical;
            EXPECT_EQ(admitted.error().to_string(), "forbidden path: " + c.path);
        } else {
            ASSERT_TRUE(admitted) << admitted.error().to_string();
            EXPECT_EQ(admitted->canonical.string(), c.admitted);
        }
    }
    // The deeper preview was admitted though its folder is missing; admitting a path must not
    // create it.
    EXPECT_FALSE(fs::exists(d + "/ctx/.screenshots/n"));
}

TEST_F(ShellPathScopeFiles, DataRootThroughALink) {
    // The folder values match the data root's link and its target alike.
    const auto scope = scope_for(t + "/xdglink");
    ASSERT_TRUE(scope) << scope.error().to_string();
    // The lexical form is matched by the pattern under xdglink and the canonical form by the one
    // under xdg; with either missing, the dot in .screenshots would get the path refused.
    const auto preview = scope->admit(t + "/xdglink/org.example.app/ctx/.screenshots/shot.png");
    ASSERT_TRUE(preview) << preview.error().to_string();
    EXPECT_EQ(preview->lexical.string(), t + "/xdglink/org.example.app/ctx/.screenshots/shot.png");
    EXPECT_EQ(preview->canonical.string(), t + "/xdg/org.example.app/ctx/.screenshots/shot.png");
    EXPECT_TRUE(scope->admit(t + "/xdg/org.example.app/ctx/.screenshots/shot.png"));
    const auto deep = scope->admit(t + "/xdglink/org.example.app/a/b/.screenshots/shot.png");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "forbidden path: " + t + "/xdglink/org.example.app/a/b/.screenshots/shot.png");
    // The deny value is doubled in the same way, and its pattern under xdglink already refuses the
    // lexical form.
    EXPECT_FALSE(scope->admit(t + "/xdglink/org.example.app/secret/key"));
}

}  // namespace
}  // namespace bc::platform::shell::paths
