// Settings over the real application and Chromium: the saved passwords in
// their sealed store (its key in a test keyring), a CSV import through the
// desktop's chooser (our test portal on the keyring's bus) with a conflict
// answered on its screen, and a web app's site permission granted and reset.

#include "platform/os/file_dialog/testing/test_portal.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;
using bc::Json;
namespace portal_testing = bc::platform::os::file_dialog::testing;
namespace keyring_testing = bc::platform::os::keychain::testing;

// A login in the shape in which the scenarios report the stored ones, so that a whole entry is
// compared at once, its note included.
Json entry(const char* url, const char* username, const char* password, const char* note = "") {
    return {{"url", url}, {"username", username}, {"password", password}, {"note", note}};
}

// The sealed store's file, wherever the profile folders put it.
std::optional<fs::path> sealed_file(const fs::path& home) {
    std::error_code ec;
    // The error-code forms are used because the application is still running and may remove a
    // folder during the walk. An error ends the walk instead of throwing, and the caller then sees
    // no file.
    for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "passwords.sealed") return it->path();
    }
    return std::nullopt;
}

// Gives each test a keyring of its own on a bus of its own, and a run that also searches the log
// and the sealed file for the passwords used.
class PrivacyScenarios : public FrontendScenarios {
protected:
    void SetUp() override {
        FrontendScenarios::SetUp();
        // Skipping in SetUp keeps the test's body from running, so m_keyring is never null where a
        // test uses it.
        if (!keyring_testing::TestKeyring::available())
            GTEST_SKIP() << "gnome-keyring is not installed (scripts/setup)";
        auto keyring = keyring_testing::TestKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error().to_string();
        m_keyring = std::move(*keyring);
    }
    // The application on the keyring's bus; its log names no password.
    void run(AppProcess& app, const std::string& scenarios, Json& result, const std::vector<std::string>& secrets) {
        // Replaces the application's whole extra environment and must precede the start inside
        // seeded_run.
        app.env = {{"DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address()}};
        ASSERT_NO_FATAL_FAILURE(seeded_run(app, scenarios, result, live_seed()));
        const std::string log = app.log();
        const auto sealed = sealed_file(m_home / "app");
        // Without the file the search below would find no password and prove nothing, so its
        // absence ends the check as a failure.
        ASSERT_TRUE(sealed) << log;
        const std::string bytes = read_file(*sealed);
        for (const auto& secret : secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
        }
    }
    // Destroyed before the base class removes the test's folder.
    std::unique_ptr<keyring_testing::TestKeyring> m_keyring;
};

TEST_F(PrivacyScenarios, PasswordsAreAddedChangedAndRemovedAndAnEmptySiteIsRefusedWithWhatWasTypedKept) {
    AppProcess app(m_home / "app");
    Json result;
    // The password first saved, the one that replaces it and that of the second login; none of
    // them may be readable in the log or in the store.
    ASSERT_NO_FATAL_FAILURE(run(app, "passwords", result, {"s3cret", "n3w-pass", "d0cs-pass"}));
    const Json& p = result["passwords"];
    ASSERT_TRUE(p.is_object()) << result.dump(2);
    EXPECT_EQ(p["empty"], "No passwords are saved.");
    EXPECT_EQ(p["refused"], Json::array({"Enter the address of the site."}));
    // The form's fields in order: address, username, password and note. The empty address is what
    // was refused, and the other three are still there.
    EXPECT_EQ(p["kept"], (Json{"", "me", "s3cret", "work"}));
    EXPECT_EQ(p["addsSent"], 0);
    // The dots do not tell a password's length: "s3cret" has six characters and "d0cs-pass" nine,
    // yet both show eight.
    EXPECT_EQ(p["listed"], (Json{{{"site", "https://mail.example/login"}, {"username", "me"}, {"secret", "••••••••"}},
                                 {{"site", "https://docs.example/"}, {"username", "ann"}, {"secret", "••••••••"}}}));
    EXPECT_EQ(p["formCleared"], (Json{"", "", "", ""}));
    EXPECT_EQ(p["revealed"], "s3cret");
    // Address and username are locked while a login is edited; only the password and the note can
    // change.
    EXPECT_EQ(p["editReadOnly"], (Json{true, true, false, false}));
    EXPECT_EQ(p["update"], (Json{{"ok", {{"status", "success"}, {"rawStatus", 0}, {"accepted", true}}}}));
    EXPECT_EQ(p["after"], (Json{{{"site", "https://mail.example/login"}, {"username", "me"}, {"secret", "••••••••"}}}));
    // The note "work" outlived the change of password, and the docs login is gone. Json::array is
    // spelled out because braces around a single value may be taken for the value itself.
    EXPECT_EQ(p["stored"], Json::array({entry("https://mail.example/login", "me", "n3w-pass", "work")}));
    EXPECT_EQ(p["afterReload"], p["after"]);
}

TEST_F(PrivacyScenarios, ACsvImportAsksAboutTheSavedLoginsAndReplacesOnlyTheTickedOne) {
    const fs::path csv = m_home / "picked" / "passwords.csv";
    fs::create_directories(csv.parent_path());
    // Four rows for four outcomes: one replaces a saved login, one is new, one clashes but is left
    // as saved, and one has an address that is not a web address.
    std::ofstream(csv) << "name,url,username,password,note\r\n"
                          "Mail,https://mail.example/,me,from-file-mail,\r\n"
                          "Docs,https://docs.example/,ann,from-file-docs,shared\r\n"
                          "Chat,https://chat.example/,bob,from-file-chat,\r\n"
                          "Old,ftp://files.example/,joe,from-file-ftp,\r\n";
    // The portal has to be on the bus that run() gives the application, or its file chooser would
    // not be found there.
    auto portal = portal_testing::TestPortal::start_on(m_keyring->bus_address(), {csv.string()});
    ASSERT_TRUE(portal) << portal.error().to_string();
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(
        run(app, "passwordsImport", result, {"saved-mail", "saved-chat", "from-file-mail", "from-file-docs"}));
    const Json& p = result["passwordsImport"];
    ASSERT_TRUE(p.is_object()) << result.dump(2) << app.log();
    // Only mail and chat are asked about: docs is not saved yet, and the ftp row is no login for a
    // web site.
    EXPECT_EQ(p["conflicts"],
              (Json{{"https://mail.example/", "me", "••••••••"}, {"https://chat.example/", "bob", "••••••••"}}));
    EXPECT_EQ(p["status"], "Some logins are saved already: choose what to keep.");
    // Mail and docs went in; chat, left unticked, and the ftp row did not.
    EXPECT_EQ(p["summary"], "2 passwords imported, 2 rows not imported.");
    EXPECT_EQ(p["failures"], (Json{"https://chat.example/ · bob kept the password already saved",
                                   "ftp://files.example/ · joe is not a web address"}))
        << p.dump(2);
    EXPECT_EQ(p["dialogOpen"], false);
    // The replaced mail login stays first and the new docs login comes last; chat still has its
    // saved password, not the file's.
    EXPECT_EQ(p["stored"], (Json{entry("https://mail.example/", "me", "from-file-mail"),
                                 entry("https://chat.example/", "bob", "saved-chat"),
                                 entry("https://docs.example/", "ann", "from-file-docs", "shared")}));
    EXPECT_EQ(p["listed"].size(), 3u);
    const auto calls = (*portal)->calls();
    // A fatal check, since the next line reads the first call; it also shows that the chooser was
    // opened just once.
    ASSERT_EQ(calls.size(), 1u) << app.log();
    EXPECT_EQ(calls[0]["method"], "OpenFile");
}

// Needs no keyring, so it uses the plain fixture and is not skipped where none is installed.
TEST_F(FrontendScenarios, AWebAppsSitePermissionIsGrantedAndResetAndThePageSeesBoth) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "sitePermissions", result, live_seed()));
    const Json& p = result["sitePermissions"];
    ASSERT_TRUE(p.is_object()) << result.dump(2) << app.log();
    EXPECT_EQ(p["before"], Json::array({"prompt"}));
    EXPECT_EQ(p["chosen"], "A web app of another context");
    // Every type the browser applies to a web site.
    EXPECT_EQ(p["count"], 24);
    EXPECT_EQ(p["listed"], (Json{{"value", "ask"}, {"note", "Default"}, {"isDefault", "true"}}));
    EXPECT_EQ(p["resetDisabled"], true);
    EXPECT_EQ(p["choices"], (Json{"Allow", "Block", "Ask"}));
    EXPECT_EQ(p["granted"], (Json{{"value", "allow"}, {"note", "Set for this site"}, {"isDefault", "false"}}));
    EXPECT_EQ(p["pageGranted"], true);
    EXPECT_EQ(p["reset"], (Json{{"value", "ask"}, {"note", "Default"}, {"isDefault", "true"}}));
    // The page's own record of the states it saw, in order: its first entry is the one checked as
    // "before", and the reset brings "prompt" back.
    EXPECT_EQ(p["pageAfterReset"], (Json{"prompt", "granted", "prompt"}));
    EXPECT_EQ(p["error"], nullptr);
    // The value is refused while the command's arguments are read. The accepted names are lower
    // case, unlike the labels on the page.
    EXPECT_EQ(p["hostile"],
              "invalid args `value` for command `set_site_permission`: unknown variant `always`, expected "
              "one of `allow`, `block`, `ask`");
}

TEST_F(PrivacyScenarios, ASavedPasswordsSiteTypedWithoutASchemeIsReadAsTheAddressBarReadsIt) {
    AppProcess app(m_home / "app");
    Json result;
    ASSERT_NO_FATAL_FAILURE(run(app, "passwordSiteTyped", result, {"s1te-pass-19", "s1te-pass-16"}));
    const Json& p = result["passwordSiteTyped"];
    ASSERT_TRUE(p.is_object() && p["listed"].is_array()) << result.dump(2);
    // Typed without a scheme, the numeric address gets http and the named site https.
    EXPECT_EQ(p["listed"], Json::array({"http://192.168.1.5:8080/", "https://notes.example/login"}));
    EXPECT_EQ(p["refused"],
              Json::array({"A “javascript:” address is not a web address: type one such as example.com or "
                           "https://example.com/app."}));
    // The stored addresses are the completed ones, so the scheme is added before saving and not
    // just for display.
    EXPECT_EQ(p["stored"], p["listed"]);
}

}  // namespace
