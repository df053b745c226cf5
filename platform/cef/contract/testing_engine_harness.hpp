#pragma once

// The engine under test of the contract suite (testing_contract.hpp): one
// harness per engine, so that every case body runs unchanged on each.
//
// For one case a harness owns
// - the case's folders: a private temp folder holding HOME, the XDG_* folders,
//   APP_DATA_DIR (all set in the environment for the case and restored after)
//   and the root cache path, whose folders are the profiles;
// - the local page server, started for the case;
// - the engine, installed in the one engine slot. Its UI thread is the thread
//   that runs the case (set_up's caller): the case makes its UI-only calls
//   directly, and run_until runs the UI thread's tasks until a condition
//   holds. The model pumps its loop and moves its ManualClock; an engine that
//   works in real time pumps and waits, up to the timeout in real time;
// - what the engine can do: a case needing a missing capability skips with
//   the harness's reason;
// - the log: every record at debug level and above is kept for the case (and
//   printed when it failed), so that a case can see what an engine logs.
//
// An engine that fetches no pages (the model) cannot run the page server's
// scripts, so its harness plays their part: load_target scripts what loading
// a URL gives, and the page hooks, which the suite's recording handlers call,
// let it send the hits and page messages a page would send (through the page
// server's /hit route, so the case observes them as it would on a real
// engine). Where it cannot act a page honestly (JavaScript it would have to
// evaluate, cookies) it declares the capability missing instead.
//
// Threads: every member function on the case's thread, the UI thread.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "net/http/testing/peer.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "util/failure.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::contract {

enum class Capability {
    // Runs JavaScript that the system gives it: execute_java_script, and the
    // scripts registered with "Page.addScriptToEvaluateOnNewDocument".
    javascript,
    // Keeps the cookies and the localStorage that pages set, per profile.
    web_storage,
    // A profile's cookies and storage outlive a restart of the engine.
    persistence,
    // Fetches a download and writes its bytes to the path the handler chose.
    downloads,
    // Takes a user's key presses (keyboard handler).
    key_input,
    // Asks for a site's permissions and media (permission handler).
    permission_prompts,
    // context menu: shows a page's context menu (context-menu handler).
    context_menu,
    // web notifications: reports pages' notifications to the observers of
    // its notification manager.
    web_notifications,
};

inline std::string_view capability_name(Capability capability) {
    switch (capability) {
        case Capability::javascript: return "javascript";
        case Capability::web_storage: return "web storage";
        case Capability::persistence: return "persistence";
        case Capability::downloads: return "downloads";
        case Capability::key_input: return "key input";
        case Capability::permission_prompts: return "permission prompts";
        case Capability::context_menu: return "context menu";
        case Capability::web_notifications: return "web notifications";
    }
    return "?";
}

// The folders of one case, all inside `root`.
struct CaseFolders {
    std::filesystem::path root;
    std::filesystem::path home;
    std::filesystem::path app_data;
    // The root cache path: each folder directly inside it is a profile.
    std::filesystem::path cache_root;

    std::filesystem::path profile(std::string_view id) const { return cache_root / std::string(id); }
};

// Calls that the suite's recording handlers make on the UI thread, for a
// harness that acts the pages' part. A harness over a real engine has none.
class PageHooks {
public:
    virtual ~PageHooks() = default;
    // The view delegate heard of the view's browser.
    virtual void browser_created(const RefPtr<BrowserView>& view, const RefPtr<Browser>& browser) = 0;
    // A frame's load started: its document is there and its inline scripts
    // run now.
    virtual void committed(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame) = 0;
    // A frame's load ended: the document's load event.
    virtual void loaded(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame) = 0;
    // The suite asked for the browser's close (force: without beforeunload).
    virtual void close_requested(const RefPtr<Browser>& browser, bool force) = 0;
    // on_before_close: the browser is gone.
    virtual void closed(const RefPtr<Browser>& browser) = 0;
};

class EngineHarness {
public:
    EngineHarness() = default;
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;
    virtual ~EngineHarness() = default;

    // Makes the folders, points the environment at them, starts the page
    // server, then the engine. The calling thread becomes the UI thread.
    Result<void> set_up() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "bc-contract-XXXXXX").string();
        if (ec || ::mkdtemp(pattern.data()) == nullptr) return fail("cannot make the case's temp folder");
        m_folders.root = pattern;
        m_folders.home = m_folders.root / "home";
        m_folders.app_data = m_folders.root / "app-data";
        m_folders.cache_root = m_folders.root / "cache";
        const std::vector<std::pair<std::string, std::filesystem::path>> environment = {
            {"HOME", m_folders.home},
            {"XDG_CONFIG_HOME", m_folders.home / ".config"},
            {"XDG_DATA_HOME", m_folders.home / ".local" / "share"},
            {"XDG_STATE_HOME", m_folders.home / ".local" / "state"},
            {"XDG_CACHE_HOME", m_folders.home / ".cache"},
            {"XDG_RUNTIME_DIR", m_folders.root / "runtime"},
            {"APP_DATA_DIR", m_folders.app_data},
        };
        for (const auto& [name, folder] : environment) {
            BC_TRY(private_folder(folder));
            const char* old = ::getenv(name.c_str());
            m_saved_environment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), folder.c_str(), 1);
        }
        BC_TRY(private_folder(m_folders.cache_root));
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Debug);
        // The TLS port's certificate is from an authority no engine trusts.
        const auto authority = bc::net::http::testing::make_test_authority();
        PageServerLimits limits;
        limits.tls = TlsIdentity{authority.server_cert_pem + authority.ca_pem, authority.server_key_pem};
        m_server = BC_TRY(PageServer::start(std::move(limits)));
        BC_TRY(start_engine());
        return {};
    }

    // Stops the engine and the page server, restores the environment and
    // removes the folders.
    void tear_down() {
        stop_engine();
        if (m_server) m_server->stop();
        m_server.reset();
        for (const auto& [name, old] : m_saved_environment) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        m_saved_environment.clear();
        if (m_logs) {
            if (::testing::Test::HasFailure()) {
                for (const auto& line : m_logs->take()) std::fprintf(stderr, "log: %s\n", line.c_str());
            }
            log::testing::replace_logger(nullptr, log::Level::Off);
            m_logs.reset();
        }
        if (!m_folders.root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folders.root, ignored);
        }
    }

    // The application's restart: the engine stops and a new one starts on the
    // same folders. The case has released every engine object before.
    Result<void> restart_engine() {
        stop_engine();
        return start_engine();
    }

    const CaseFolders& folders() const { return m_folders; }
    PageServer& server() const { return *m_server; }

    // How many records logged so far say exactly `message`.
    std::size_t logged(std::string_view message) const {
        std::size_t n = 0;
        if (!m_logs) return n;
        for (const auto& record : m_logs->records()) n += record.message == message ? 1 : 0;
        return n;
    }

    // A folder of mode 0700 (made with its parents when missing).
    static Result<void> private_folder(const std::filesystem::path& folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec || ::chmod(folder.c_str(), 0700) != 0) return fail("cannot make the folder {}", folder.string());
        return {};
    }

    // --- what each engine's harness gives

    // The engine's name in test names ("model", "chromium").
    virtual std::string_view engine_name() const = 0;
    // Why the engine lacks `capability`; nothing when it has it.
    virtual std::optional<std::string> missing(Capability capability) const = 0;
    // Runs the UI thread's tasks until `done` (asked on the UI thread between
    // tasks) holds; false when `timeout` passed first, by the engine's clock.
    virtual bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;
    // Every URL a case loads passes here first and is loaded as returned. The
    // model scripts what loading it gives: a page of the page server as that
    // page behaves, any other host as unresolved (as the test resolver rules
    // say). A real engine's harness gives it back as it is.
    virtual std::string load_target(std::string url) = 0;
    // The page-side function through which a page sends a page message (the
    // page server's /bridge?fn=).
    virtual std::string page_bridge_function() const = 0;
    // Null when the engine runs its pages itself.
    virtual PageHooks* page_hooks() { return nullptr; }
    // With key_input: the user presses a key in the browser's page (one that
    // reports its keys, the page server's /keys); whether the page got it.
    // Nothing without the capability.
    virtual std::optional<bool> press_key(const RefPtr<Browser>& browser, const KeyEvent& event) {
        (void)browser, (void)event;
        return std::nullopt;
    }
    // With permission_prompts: the browser's page asks for `permissions`
    // (kPermissionRequest bits), which stand at Ask for its site; whether the
    // page was granted them once its call went on. Nothing without the
    // capability.
    virtual std::optional<bool> ask_permission(const RefPtr<Browser>& browser, std::uint32_t permissions) {
        (void)browser, (void)permissions;
        return std::nullopt;
    }
    // context menu: with context_menu, the user selects `selection` (a text
    // the page shows, none when empty) and right-clicks on it, or on the
    // page's heading when there is none; the command ids of the menu the
    // engine shows (separators -1), nothing when it shows none.
    virtual std::optional<std::vector<int>> open_context_menu(const RefPtr<Browser>& browser, std::string selection) {
        (void)browser, (void)selection;
        return std::nullopt;
    }
    // The user chooses `command_id` from the open menu: whether the client's
    // handler took it; nothing when no menu is open or it has no such entry.
    std::optional<bool> choose_context_menu_command(const RefPtr<Browser>& browser, int command_id) {
        if (!browser) return std::nullopt;
        const auto outcome = browser->host()->run_context_menu_command(command_id, 0);
        return outcome.chosen ? std::optional<bool>(outcome.handled) : std::nullopt;
    }
    // web notifications: with web_notifications, the page of `browser`
    // raises a notification; false without the capability.
    virtual bool raise_notification(const RefPtr<Browser>& browser, const WebNotification& notification) {
        (void)browser, (void)notification;
        return false;
    }

protected:
    // The right-click at (x, y) of the browser's view, through the browser
    // host as the application asks for it: the command ids of the menu
    // shown, nothing when none was.
    std::optional<std::vector<int>> right_click(const RefPtr<Browser>& browser, int x, int y) {
        if (!browser) return std::nullopt;
        struct Shown {
            bool answered = false;
            std::optional<std::vector<int>> ids;
        };
        // An answer after the wait gave up lands here, not on the stack.
        auto shown = std::make_shared<Shown>();
        browser->host()->show_context_menu(x, y, [shown](std::optional<ShownContextMenu> menu) {
            shown->answered = true;
            if (!menu) return;
            shown->ids.emplace();
            for (const auto& entry : menu->entries) shown->ids->push_back(entry.command_id);
        });
        if (!run_until([&] { return shown->answered; }, std::chrono::milliseconds(10'000))) return std::nullopt;
        return shown->ids;
    }

    // Makes the engine on folders() (its root cache path
    // folders().cache_root), installs it in the slot, the calling thread
    // being its UI thread.
    virtual Result<void> start_engine() = 0;
    // Shuts the engine down (unless the case did), empties the slot and lets
    // the engine go. Does nothing without an engine.
    virtual void stop_engine() = 0;

private:
    CaseFolders m_folders;
    std::unique_ptr<PageServer> m_server;
    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_environment;
};

}  // namespace bc::platform::cef::contract
