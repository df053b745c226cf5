// The contract of profiles: request contexts kept apart and kept across a
// restart, preferences, site permissions, and profile deletion.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractProfiles : public ContractTest<H> {
protected:
    // Asks the profile manager to delete `folder`; its answers, waiting for
    // the first and a grace time for any more.
    std::vector<ProfileDeletion> delete_profile(const std::filesystem::path& folder) {
        auto manager = cef_profile_manager_get_global();
        // A failed EXPECT does not leave the function, and ASSERT cannot be used where a value is
        // returned, hence the separate check that returns an empty list.
        EXPECT_TRUE(manager) << "no profile manager";
        if (!manager) return {};
        auto answer = make_ref<DeleteWaiter>();
        manager->delete_profile(folder.string(), answer);
        EXPECT_TRUE(this->wait([&] { return !answer->answers().empty(); })) << "never answered";
        // Runs for the full grace time even though an answer is in. A second answer would then be
        // in the list, and the callers' check for exactly one would fail.
        this->wait([] { return false; }, kGrace);
        return answer->answers();
    }
};
TYPED_TEST_SUITE(ContractProfiles, ContractEngines, EngineNames);

// Also the number in the "type=4" lines that the permission test expects.
constexpr int kGeolocation = 4;
constexpr int kJavascript = 2;

TYPED_TEST(ContractProfiles, ContextsKeepTheirCookiesAndStorageApart) {
    BC_CONTRACT_REQUIRE(Capability::web_storage);
    auto first = this->profile("first");
    auto second = this->profile("second");
    // The page reports what it did through a hit with the given name, and visit returns that text.
    // Storage is set and read in separate visits, so the value has to outlive the page that wrote
    // it.
    EXPECT_EQ(this->visit(first, this->page("/storage/set", {{"value", "1"}}), "storage-set"), "stored");
    this->visit(first, this->page("/cookies/set", {{"value", "1"}}), "cookies-set");

    // The read comes back as JSON: a stored 1 is the quoted string "1", while a key that was never
    // set is a bare null.
    EXPECT_EQ(this->visit(first, this->page("/storage/read"), "storage"), "\"1\"");
    EXPECT_EQ(this->visit(second, this->page("/storage/read"), "storage"), "null");
    // One visit to the setting page leaves two cookies, a persistent and a session one, and both
    // must be there while the engine keeps running.
    const std::string own = this->visit(first, this->page("/cookies/read"), "cookies");
    EXPECT_NE(own.find("persistent=1"), std::string::npos) << own;
    EXPECT_NE(own.find("session=1"), std::string::npos) << own;
    EXPECT_EQ(this->visit(second, this->page("/cookies/read"), "cookies"), R"({"cookie":null})");
}

TYPED_TEST(ContractProfiles, AProfileKeepsItsCookiesAndStorageAcrossARestart) {
    BC_CONTRACT_REQUIRE(Capability::web_storage);
    BC_CONTRACT_REQUIRE(Capability::persistence);
    struct Row {
        const char* name;
        bool persist_session_cookies;
        // Speaks of the session cookie alone; the persistent cookie and the storage must survive
        // in both rows.
        bool session_cookie_kept;
    };
    const Row rows[] = {
        {"session cookies persisted", true, true},
        {"session cookies not persisted", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has a profile of its own, so the second cannot find what the first left behind.
        // The id doubles as the stored value, giving for example "persistent=kept".
        const std::string id = row.persist_session_cookies ? "kept" : "dropped";
        RequestContextSettings settings;
        settings.persist_session_cookies = row.persist_session_cookies;
        {
            // The inner scope drops this context before the engine restarts, so the test holds no
            // reference into the engine being stopped.
            auto context = this->profile(id, settings);
            this->visit(context, this->page("/cookies/set", {{"value", id}}), "cookies-set");
            EXPECT_EQ(this->visit(context, this->page("/storage/set", {{"value", id}}), "storage-set"), "stored");
        }
        auto restarted = this->restart_engine();
        ASSERT_TRUE(restarted) << restarted.error().to_string();

        // The same id and settings open the same profile again; what is read now can only have
        // come through the restart.
        auto context = this->profile(id, settings);
        const std::string cookies = this->visit(context, this->page("/cookies/read"), "cookies");
        EXPECT_NE(cookies.find("persistent=" + id), std::string::npos) << cookies;
        // Compares two booleans, so a session cookie that wrongly survives fails the "dropped" row
        // just as a lost one fails the "kept" row.
        EXPECT_EQ(cookies.find("session=" + id) != std::string::npos, row.session_cookie_kept) << cookies;
        EXPECT_EQ(this->visit(context, this->page("/storage/read"), "storage"), "\"" + id + "\"");
    }
}

TYPED_TEST(ContractProfiles, PreferencesTakeKnownNamesOfTheirType) {
    auto context = this->profile("p");
    auto global = cef_preference_manager_get_global();
    ASSERT_TRUE(global);
    auto boolean = cef_value_create();
    ASSERT_TRUE(boolean && boolean->set_bool(false));
    auto integer = cef_value_create();
    ASSERT_TRUE(integer && integer->set_int(1));
    // Never given a value, so it keeps the null type that a new one starts with. The row for it
    // shows that null is refused as a wrong type and does not clear the preference.
    auto unset = cef_value_create();
    ASSERT_TRUE(unset);
    struct Row {
        const char* name;
        // A plain pointer, because the rows mix the global manager with a context. Both are owned
        // by the variables above, which outlive the rows.
        PreferenceManager* manager;
        const char* preference;
        RefPtr<Value> value;
        const char* error;  // "" when accepted
        bool known = true;  // what has_preference answers
    };
    const Row rows[] = {
        {"a known name, globally", global.get(), "download.prompt_for_download", boolean, ""},
        {"a known name, on a context", context.get(), "download.prompt_for_download", boolean, ""},
        {"an integer preference", context.get(), "session.restore_on_startup", integer, ""},
        {"an unknown name", global.get(), "bc.no_such_preference", boolean,
         "Trying to set an unknown preference: bc.no_such_preference", false},
        {"an unknown name, on a context", context.get(), "bc.no_such_preference", boolean,
         "Trying to set an unknown preference: bc.no_such_preference", false},
        {"an integer for a boolean", global.get(), "download.prompt_for_download", integer,
         "preference download.prompt_for_download expects a boolean"},
        {"a boolean for an integer", context.get(), "session.restore_on_startup", boolean,
         "preference session.restore_on_startup expects a integer"},
        {"a null value", context.get(), "browser.confirm_to_quit", unset,
         "preference browser.confirm_to_quit expects a boolean"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        // An empty expected error means the call must succeed: the comparison is true exactly when
        // the text's first character is the terminator.
        EXPECT_EQ(row.manager->set_preference(row.preference, row.value, error), *row.error == '\0');
        // The whole text is compared, so the wording is part of the contract. The string is new
        // for each row, and an accepted value must leave it empty.
        EXPECT_EQ(error, row.error);
        // Asked after the attempt: a refused value leaves a known name known, and setting an
        // unknown name does not create it.
        EXPECT_EQ(row.manager->has_preference(row.preference), row.known);
    }
}

TYPED_TEST(ContractProfiles, SitePermissionsAreListedSeenByThePageAndResetPerProfile) {
    auto mine = this->profile("mine");
    auto other = this->profile("other");
    // Serves both as the address the setting is made for and as the page that asks for the
    // permission's state.
    const std::string url = this->page("/permissions", {{"names", "geolocation"}});
    // The exceptions: an engine may list its defaults beside them (Chromium's
    // are pinned in its own tests).
    auto listed = [&](const RefPtr<RequestContext>& context) {
        std::vector<std::string> out;
        auto list = context->site_permissions(url);
        EXPECT_TRUE(list);
        // The null check is in the loop condition because a failed EXPECT carries on; a missing
        // list then yields no lines.
        for (std::size_t i = 0; list && i < list->list_size(); ++i) {
            const auto entry = list->list_at(i);
            if (entry->dict_bool("is_default")) continue;
            out.push_back(fmt::format("type={} value={} default={} managed={} embargoed={}", entry->dict_int("type"),
                                      entry->dict_int("value"), entry->dict_bool("is_default"),
                                      entry->dict_bool("is_managed"), entry->dict_bool("is_embargoed")));
        }
        return out;
    };
    auto seen = [&](const RefPtr<RequestContext>& context) {
        // The page's report is wrapped in a Hit so that hit_json can parse it. A report without
        // the name gives an empty string, which matches none of the expected states.
        return hit_json(Hit{"", this->visit(context, url, "permissions")}).value("geolocation", "");
    };

    struct Row {
        const char* name;
        int value;
        const char* state;
    };
    // The order matters: "allowed" is set over "blocked" for the same address, and the list must
    // still hold one entry, now with the new value.
    for (const Row& row :
         {Row{"blocked", kContentSettingBlock, "denied"}, Row{"allowed", kContentSettingAllow, "granted"}}) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(mine->set_content_setting(url, url, kGeolocation, row.value));
        EXPECT_EQ(listed(mine), (std::vector<std::string>{fmt::format(
                                    "type=4 value={} default=false managed=false embargoed=false", row.value)}));
        EXPECT_EQ(seen(mine), row.state);
    }

    EXPECT_TRUE(listed(other).empty()) << "another profile sees nothing";
    EXPECT_NE(seen(other), "granted");

    // A type the engine cannot apply is answered as not applied, never listed.
    EXPECT_FALSE(mine->set_content_setting(url, url, kJavascript, kContentSettingBlock));
    // The one entry left is the geolocation setting from the loop, untouched by the refused call.
    EXPECT_EQ(listed(mine).size(), 1u);

    EXPECT_TRUE(mine->reset_site_permissions(url));
    EXPECT_TRUE(listed(mine).empty());
    // After the reset the page sees neither the block nor the grant made above, but the state in
    // which it would have to ask.
    EXPECT_EQ(seen(mine), "prompt");
}

TYPED_TEST(ContractProfiles, DeletingAProfileClosesItsBrowsersAndRemovesItsFolder) {
    auto context = this->profile("doomed");
    const auto folder = this->harness().folders().profile("doomed");
    // Puts a file of the test's own into the folder, so the deletion has to remove a folder with
    // contents the engine did not write. The temporary stream closes at the end of the statement.
    std::ofstream(folder / "bc-marker") << "x";
    // Left open on purpose: the deletion has to close this browser itself, which is why the test
    // never closes the tab.
    Tab tab = this->open(this->page("/page"), context);
    const auto answers = this->delete_profile(folder);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, folder.string());
    EXPECT_TRUE(answers[0].success);
    EXPECT_EQ(count_of(tab.lines(), "before_close"), 1u) << "the profile's browser reported its close";
    EXPECT_FALSE(tab.browser->is_valid());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TYPED_TEST(ContractProfiles, DeletingASymlinkedProfileFolderIsRefused) {
    const auto& folders = this->harness().folders();
    const auto elsewhere = folders.root / "elsewhere";
    ASSERT_TRUE(EngineHarness::private_folder(elsewhere));
    std::ofstream(elsewhere / "bc-marker") << "x";
    const auto link = folders.profile("linked");
    // The link stands where the profile "linked" would have its folder. No context is opened for
    // it, so nothing but the link is in the way of the deletion.
    std::filesystem::create_directory_symlink(elsewhere, link);
    const auto answers = this->delete_profile(link);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, link.string());
    EXPECT_FALSE(answers[0].success);
    // Looks at the link itself, not its target. Together with the marker below, it shows that
    // neither the link was removed nor the folder behind it emptied.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "bc-marker"));
}

}  // namespace
}  // namespace bc::platform::cef::contract
