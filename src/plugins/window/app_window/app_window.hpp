#pragma once

// The application window: the main page in Debian's Chromium in app mode, on
// the desktop's display. It is not the tab engine's Chromium: a process of its
// own on a profile folder of its own, which shows the bridge's pages only.
//
// The main page's address (or the cookie that stands for the token) holds a
// secret, and any local user can read a command line (/proc/PID/cmdline), so
// Chromium starts on a blank app page and is sent to the address over its
// DevTools pipe. The address is never logged.
//
// Closing the window is asked, not done: the page's unload is held (a
// beforeunload guard that Chromium reports over the pipe), the window stays,
// and `close_requested` runs, so the application's exit, with its
// confirmation and the page's last save, runs in a page that is still there.
// How the window can end otherwise, as a person would expect it:
//   - Chromium exits on its own without a fault (a close the guard did not
//     hold, a quit from Chromium's own menu): the window was closed, `gone`
//     gets Closed;
//   - it crashes (a signal, an exit code other than 0, a broken pipe): logged,
//     and the window opens again, at most k_max_reopens times within
//     k_reopen_window; past that `gone` gets CrashedTooOften;
//   - it cannot start (no such program, no usable display): logged, `gone`
//     gets FailedToStart. The application goes on without a window; its
//     address was printed at start, so it can be opened in a browser.
// A page of the window that crashes is loaded again, within the same bound.
//
// Navigations to other origins are refused before they leave the page (the
// page stays as it is). A script's window.open to another origin gets null;
// any other new window is held before it loads (its requests refused) and
// closed.
//
// Threads: one thread of its own ("app-window") opens Chromium, reopens it
// and runs both callbacks, one at a time; the DevTools handlers run on the
// Chromium process's thread and only send. close() (and the destructor) may
// be called from any thread but that one and the callbacks'.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/chromium/connection.hpp"
#include "platform/cef/chromium/launch.hpp"
#include "plugins/window/app_window/current_window.hpp"
#include "runtime/thread_name.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::window::app_window {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::window::app_window";
// The X11 window class (and what desktops match launchers against).
inline constexpr std::string_view window_class = "Brindlecourt";
// The page Chromium starts on: an app window needs a real address (about:blank
// opens a browser window instead), and this one names the window from its
// first frame.
inline constexpr std::string_view start_page = "data:text/html,<title>Brindlecourt</title>";
inline constexpr std::string_view no_window_variable = "BRINDLECOURT_NO_WINDOW";

inline constexpr int k_max_reopens = 3;
inline constexpr std::chrono::seconds k_reopen_window{60};
// A beforeunload this soon after a navigation began belongs to it.
inline constexpr std::chrono::milliseconds k_navigation_unload_window{2000};
// Refused navigations logged in one run, at most.
inline constexpr int k_max_logged_refusals = 20;
// The main page's table of dropped files, and how many of one drop are read.
inline constexpr std::string_view k_drop_table = "__brindlecourtDrops";
inline constexpr std::size_t k_max_dropped_files = 20;
inline constexpr std::size_t k_max_drop_key = 64;

// Whether the application opens its window.
enum class WindowChoice {
    Open,
    // Neither DISPLAY nor WAYLAND_DISPLAY is set (or both are empty).
    NoDisplay,
    // BRINDLECOURT_NO_WINDOW is "1".
    TurnedOff,
};
using EnvLookup = std::function<const char*(const char* name)>;
WindowChoice choose_window(const EnvLookup& env);

// "scheme://host[:port]" of an absolute URL as Chromium writes them (scheme
// and host in lower case, the port only when not the scheme's default), the
// user information left out; empty for a URL without "://" or a host.
std::string url_origin(std::string_view url);

enum class WindowGone {
    Closed,
    FailedToStart,
    CrashedTooOften,
};

// A cookie of the page's origin that the window's browser is given before it
// loads the page, each time Chromium starts: HttpOnly, SameSite=Strict, for
// the session only. So the bridge's session reaches the window without its
// token ever being an address the window shows or keeps.
struct WindowCookie {
    std::string name;
    std::string value;
    std::string path;
};

struct AppWindowSettings {
    std::filesystem::path binary = std::string(platform::cef::chromium::k_chromium_window_binary);
    // The profile's folder; created (0700) when missing.
    std::filesystem::path profile_folder;
    // The main page's address (its origin is the only one shown).
    std::string address;
    // Set before the page loads; never logged.
    std::optional<WindowCookie> cookie;
    // Chromium's stderr and stdout; empty: /dev/null.
    std::filesystem::path engine_log;
    std::chrono::milliseconds start_timeout{20000};
    // The person asked to close the window; it is still open.
    std::function<void()> close_requested;
    // The window is gone for the rest of the run; `why` as logged.
    std::function<void(WindowGone gone, const std::string& why)> gone;
};

// Chromium's arguments for the window, after the transport's own (launch.hpp):
// app mode on start_page, the window class, the display's platform (X11 when
// DISPLAY is set, else Wayland), no extensions, sync, background traffic,
// component updates or crash-restore bubble; as root also --test-type, which
// keeps the bar about the missing sandbox away.
std::vector<platform::cef::chromium::ChromiumSwitch> window_switches(const EnvLookup& env, uid_t euid);

// The window's Chromium never offers to save what is typed into our pages (a
// saved password's form, a provider's API key): before it starts, its
// profile's Preferences switch off its password manager and its autofill,
// everything else in the file kept. A file that is not a JSON object, or is
// larger than k_max_preferences, is left alone and reported.
inline constexpr std::size_t k_max_preferences = 16u << 20;
Result<void> settle_window_preferences(const std::filesystem::path& profile_folder);

class AppWindow;

class AppWindow {
public:
    // Starts the window's thread, which opens Chromium; returns at once. Fails
    // only when the thread cannot start, or for an address without an origin
    // ("the main page's address has no origin").
    static Result<std::unique_ptr<AppWindow>> open(AppWindowSettings settings);

    // close().
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // Ends the window (Browser.close, killed after k_exit_grace) and its
    // thread; no callback runs after it returns. Idempotent.
    void close();

    // Raises the window above the others and gives it the keyboard (a second
    // launch asks for it): the page's Page.bringToFront, which has Chromium
    // activate its window as a window manager would. Fails with "the
    // application window is not open" (or its page not attached yet) or with
    // Chromium's answer; waits at most `timeout`.
    Result<void> bring_to_front(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // The page gets the user activation of a key press it did not see (a
    // global shortcut the display took for the application), so that what
    // the press asks for (full screen) is allowed to it.
    Result<void> give_user_activation(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    // The places on disk of the files the main page holds under `key` in its
    // drop table (globalThis.__brindlecourtDrops, a Map of arrays of File).
    // Chromium knows where a file the person dropped or picked lives but never
    // tells the page. At most k_max_dropped_files are looked at; a file made
    // by a script has no place and is left out. Fails for a key that is not
    // 1-64 letters, digits or '-', for none held under it, for a window not
    // open, or when Chromium does not answer within `timeout` in all.
    Result<std::vector<std::string>> dropped_file_paths(
        std::string_view key, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // The Chromium process that shows the window now; 0 when none does.
    pid_t pid() const;
    // How many times the window was opened this run.
    int opens() const;

    // For tests: evaluates `expression` in the window's page (by value), with
    // a user gesture when asked; the answer's "result", or the failure.
    enum class Gesture { None, User };
    // For tests: a DevTools command on the window's page; its "result".
    Result<Json> call_page_for_testing(std::string_view method, Json params = nullptr,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    Result<Json> evaluate_for_testing(std::string_view expression, Gesture gesture = Gesture::None,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    explicit AppWindow(AppWindowSettings settings);

    struct Session;
    struct Signal {
        enum class Kind { CloseRequested, Ended } kind;
        platform::cef::chromium::ChromiumEnd end;
        int generation = 0;  // of the Session that sent it
    };

    void run();
    // Opens Chromium and sends it to the address; the failure's text when it
    // cannot.
    Result<void> open_once();
    Result<void> prepare_page(Session& session);
    void on_event(Session& session, const platform::cef::chromium::DevToolsEvent& event);
    void on_dialog(Session& session, const Json& params);
    void on_target_created(Session& session, const Json& params);
    void on_attached(Session& session, const Json& params);
    void on_frame_navigated(Session& session, const Json& params);
    void on_request_paused(Session& session, const platform::cef::chromium::DevToolsEvent& event);
    void reload_after_crash(Session& session);
    void log_refusal(std::string_view what, std::string_view url);
    // Counts a reopen (or a reload after a crash) when the bound allows it.
    bool take_reopen();
    void post(Signal signal);
    std::shared_ptr<Session> current_session() const;
    // A DevTools command on the window's page; its "result".
    Result<Json> call_page(std::string_view method, Json params, std::chrono::milliseconds timeout);

    AppWindowSettings m_settings;
    std::string m_origin;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Signal> m_signals;  // guarded by m_mutex
    bool m_closing = false;        // guarded by m_mutex
    // Released only on the window's thread or by close(), never on a
    // Chromium process's thread (its end joins that thread).
    std::shared_ptr<Session> m_session;                           // guarded by m_mutex
    int m_opens = 0;                                              // guarded by m_mutex
    std::deque<std::chrono::steady_clock::time_point> m_reopens;  // guarded by m_mutex
    int m_logged_refusals = 0;                                    // guarded by m_mutex
    runtime::NamedThread m_thread;
};

}  // namespace bc::plugins::window::app_window
