#pragma once

// What the scenarios signed in through the local OpenID provider share: the
// provider peer, a private keyring, the "system's browser" (a script that
// writes the address down, the test finishing the flow as that browser
// would) and the application started in a private mount namespace whose
// system bundle also trusts the peers' authorities.

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include "scenario_fixture.hpp"

#include "net/http/client.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/auth/testing/provider_peer.hpp"

namespace frontend_scenarios {

inline constexpr const char* account_system_bundle = "/etc/ssl/certs/ca-certificates.crt";

// The query parameter `name` of `url`, percent-decoded.
inline std::string account_query_value(const std::string& url, const std::string& name) {
    const auto at =
        url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=") : url.find("?" + name + "=");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 2;
    const std::string raw = url.substr(start, url.find('&', start) - start);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i] == '+' ? ' ' : raw[i];
        }
    }
    return out;
}

class AccountScenarios : public FrontendScenarios {
protected:
    void SetUp() override {
        FrontendScenarios::SetUp();
        if (!bc::plugins::auth::testing::ProviderPeer::available()) GTEST_SKIP() << "no provider peer (scripts/setup)";
        if (!bc::platform::os::keychain::testing::TestKeyring::available()) GTEST_SKIP() << "no gnome-keyring";
        auto peer = bc::plugins::auth::testing::ProviderPeer::start();
        ASSERT_TRUE(peer) << peer.error().to_string();
        m_peer = std::move(*peer);
        auto keyring = bc::platform::os::keychain::testing::TestKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error().to_string();
        m_keyring = std::move(*keyring);
        m_bundle = read_file(account_system_bundle) + "\n" + m_peer->ca_pem();
        // The "browser": it writes the address down, as a person's browser
        // would show it.
        const fs::path opener = m_home / "browser";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (m_home / "opened.txt").string() << "\n";
        fs::permissions(opener, fs::perms::owner_all);
    }

    // Starts `app` in a mount namespace of its own thread, where the system
    // bundle is the one written above; the application's children inherit it.
    void start_trusting_provider(AppProcess& app, std::string& skipped) {
        // The system's authorities and the peers'.
        std::ofstream(m_home / "bundle.pem") << m_bundle;
        const std::string failed = start_with_system_bundle(app, m_home / "bundle.pem", skipped);
        if (!skipped.empty()) return;
        ASSERT_EQ(failed, "") << app.log();
        const std::string probe = app.invoke("probe_db_embedded", "{}");
        ASSERT_TRUE(probe.starts_with("{\"ok\"")) << probe << app.log();
    }

    // What the browser does with the provider's page: the flow to the
    // application's loopback listener.
    std::string finish_provider_flow() {
        std::string url;
        for (int i = 0; i < 100 && url.empty(); ++i) {
            std::istringstream lines(read_file(m_home / "opened.txt"));
            std::getline(lines, url);
            if (url.empty()) std::this_thread::sleep_for(100ms);
        }
        if (url.empty()) return "the browser was never asked to open the provider's page";
        auto browser = bc::net::http::Client::make({.extra_ca_pem = m_peer->ca_pem(), .total_timeout = 10s});
        if (!browser) return browser.error().to_string();
        auto followed =
            bc::plugins::auth::testing::follow_login(**browser, url, account_query_value(url, "redirect_uri"));
        return followed ? "" : followed.error().to_string();
    }

    // Signs in from the page, and checks what the account area showed on the
    // way there (sync ending in `sync_state`) and after the sign-out.
    void sign_in_and_out(const std::string& sync_state, Json& shown) {
        AppProcess& app = *m_app;
        std::string flow = "not run";
        Json seed = seed_ids();
        seed["syncState"] = sync_state;
        Json result = drive("signInThroughProvider", app, seed, m_home, [&](const std::string& line) {
            if (line == R"({"opened":true})") flow = finish_provider_flow();
        });
        expect_clean_pages(result);
        EXPECT_EQ(flow, "");
        shown = result["signInThroughProvider"];
        // How long each step took (ms), for a slow run's reader.
        std::cout << "sign-in steps: " << shown.value("took", Json()).dump() << std::endl;
        ASSERT_TRUE(shown.is_object() && shown.contains("after")) << result.dump(2) << app.log();
        const Json off{{"state", "off"}, {"text", "Sync off while signed out"}, {"title", nullptr}};
        EXPECT_EQ(shown["before"], off);
        EXPECT_EQ(shown["waiting"], "Finish signing in in your browser…");
        EXPECT_EQ(shown["account"], "reader@example.org");
        EXPECT_EQ(shown["signedIn"]["state"], sync_state);
        EXPECT_TRUE(shown["focusable"].get<bool>());
        EXPECT_EQ(shown["after"], off);
        EXPECT_EQ(shown["errorShown"], nullptr);
        // Signed out for good: the marker, and the core's own answers.
        EXPECT_TRUE(fs::exists(m_home / "app" / "data" / "auth" / "logged-out"));
        EXPECT_EQ(app.invoke("get_sync_status", "{}"), R"({"ok":{"state":"off","error":null}})");
        auto session = bc::json::parse(app.invoke("auth_get_session", "{}"));
        ASSERT_TRUE(session) << app.log();
        EXPECT_EQ((*session)["ok"]["session"]["status"], "unauthenticated") << session->dump();
        // Quit as a person would: the exit ends it, signed out, in its own time.
        const auto quit = std::chrono::steady_clock::now();
        EXPECT_EQ(app.invoke("request_app_exit", R"({"confirm":false})"), R"({"ok":null})");
        EXPECT_EQ(app.exit_code(30s), std::optional<int>(0)) << app.log();
        std::cout
            << "exit took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit).count()
            << " ms" << std::endl;
    }

    AppProcess& signed_in_app(std::string api_url) {
        m_app = std::make_unique<AppProcess>(m_home / "app");
        m_app->env = {{"BRINDLECOURT_AUTH_ISSUER_URL", m_peer->issuer()},
                      {"BRINDLECOURT_API_URL", std::move(api_url)},
                      {"DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address()},
                      {"BROWSER", (m_home / "browser").string()},
                      // No desktop for xdg-open to ask, so it takes BROWSER even
                      // on a developer's session.
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""},
                      {"XDG_CURRENT_DESKTOP", ""},
                      {"DESKTOP_SESSION", ""},
                      {"KDE_FULL_SESSION", ""},
                      {"GNOME_DESKTOP_SESSION_ID", ""}};
        return *m_app;
    }

    // The application of a sign-in test for the backend at `api_url`, started
    // once `prepare` has had its say; the test is skipped where no private
    // mount namespace can be made.
    void start_for_sign_in(std::string api_url, const std::function<void(AppProcess&)>& prepare = {}) {
        ASSERT_TRUE(
            m_peer->control({{"subject", "5d0c3a8e-1f2b-4c6d-8e9f-0a1b2c3d4e5f"}, {"email", "reader@example.org"}}));
        std::string skipped;
        AppProcess& app = signed_in_app(std::move(api_url));
        if (prepare) prepare(app);
        ASSERT_NO_FATAL_FAILURE(start_trusting_provider(app, skipped));
        if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here: " << skipped;
    }

    std::string m_bundle;
    std::unique_ptr<bc::plugins::auth::testing::ProviderPeer> m_peer;
    std::unique_ptr<bc::platform::os::keychain::testing::TestKeyring> m_keyring;
    // Declared last: ends before the peers it talks to.
    std::unique_ptr<AppProcess> m_app;
};

}  // namespace frontend_scenarios
