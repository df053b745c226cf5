/*
 * Shows the main page in a Chromium app window and keeps it there, steering the process over a
 * DevTools connection. One thread opens the process, then sleeps on a queue of signals and decides
 * whether an end means closed, reopen or give up. DevTools events arrive on the process's own
 * thread, whose handlers answer Chromium directly and post to that queue what the window's thread
 * must decide. The mutex of AppWindow guards the current session, queue, closing flag and
 * counters, and each session has its own for the page's ids. Callbacks and connection shutdown run
 * with the window's mutex released.
 */
#include "plugins/window/app_window/app_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::window::app_window {

namespace chromium = platform::cef::chromium;
using chromium::DevToolsConnection;
using chromium::DevToolsEvent;
using Clock = std::chrono::steady_clock;

namespace {

// Holds the page's unload, so that a close of the window reaches us as a
// beforeunload dialog instead of ending the page; and refuses a new window to
// another origin before it makes a request (the windows that still appear
// are closed as they do).
constexpr std::string_view k_page_guard = R"js((() => {
  addEventListener('beforeunload', (event) => { event.preventDefault(); event.returnValue = ''; });
  const open = window.open;
  window.open = function (url, ...rest) {
    try {
      if (url !== undefined && String(url) !== '' && new URL(url, location.href).origin !== location.origin) return null;
    } catch { return null; }
    return open.call(this, url, ...rest);
  };
})();)js";

// How long Chromium may take to show its first app window after it answers.
constexpr std::chrono::milliseconds k_first_target_bound{10000};
// Applies to each set-up call by itself, not to the preparation as a whole.
constexpr std::chrono::milliseconds k_setup_call_timeout{10000};
// The end of Chromium's output kept for a start that failed.
constexpr std::size_t k_log_tail_bytes = 4096;

// A non-object, a missing key and a value of another type all give the empty string, so callers
// test for empty instead of checking the shape of Chromium's replies.
std::string app_window_string(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only protocol errors carry a code worth showing; the other kinds are described by their message
// alone.
std::string devtools_error_text(const chromium::DevToolsError& error) {
    if (error.kind == chromium::DevToolsFailure::Protocol) return fmt::format("{} ({})", error.message, error.code);
    return error.message;
}

// Why Chromium could not start, from the end of its output: its last two
// lines but for the session bus's (which it always writes here), without
// their "[pid:thread:time:LEVEL:file:line]" heads, as "Missing X server or
// $DISPLAY; The platform failed to initialize.  Exiting."; or empty.
std::string last_log_lines(const std::filesystem::path& log) {
    if (log.empty()) return {};
    // Opened at the end, so that tellg gives the size.
    std::ifstream in(log, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    // A log of 10000 bytes is read from offset 5904; one of up to 4096 bytes is read from its
    // start.
    const std::streamoff from =
        size > static_cast<std::streamoff>(k_log_tail_bytes) ? size - static_cast<std::streamoff>(k_log_tail_bytes) : 0;
    in.seekg(from);
    const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The views point into tail, which must stay unchanged until the text is joined below.
    std::vector<std::string_view> kept;
    std::string_view rest = tail;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        // Without a newline find gives npos, and substr then takes all that is left: an unfinished
        // last line counts too.
        std::string_view line = util::text::trim(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.empty() || line.find(":dbus/") != std::string_view::npos) continue;
        if (line.front() == '[') {
            if (const auto head = line.find("] "); head != std::string_view::npos) line = line.substr(head + 2);
        }
        kept.push_back(line);
    }
    if (kept.size() > 2) kept.erase(kept.begin(), kept.end() - 2);
    std::string text;
    for (const auto line : kept) text += (text.empty() ? "" : "; ") + std::string(line);
    // The tail may begin in the middle of a character, so the text is made valid UTF-8 before it
    // is shortened.
    return util::text::truncate_with_ellipsis(util::text::to_valid_utf8(text), 300);
}

// A variable set to the empty string counts as unset, and so does any name when no lookup function
// was given.
const char* env_value(const EnvLookup& env, const char* name) {
    const char* value = env ? env(name) : nullptr;
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The window's own profile folder, private, and its log emptied.
Result<void> prepare_window_profile(const AppWindowSettings& settings) {
    // Runs before each start of Chromium, also before a reopening. The folder and its preferences
    // have to be in place before the process begins to use them.
    std::error_code ec;
    std::filesystem::create_directories(settings.profile_folder, ec);
    if (ec) {
        return fail("failed to create {}: {}", settings.profile_folder.string(), ec.message());
    }
    // Cookies, storage and history of our pages: nobody else's to read.
    if (::chmod(settings.profile_folder.c_str(), 0700) != 0) {
        return fail("failed to make {} private: {}", settings.profile_folder.string(),
                    std::error_code(errno, std::generic_category()).message());
    }
    // A failure here costs only the settings against password prompts, so it is logged and the
    // window still opens.
    if (auto settled = settle_window_preferences(settings.profile_folder); !settled) {
        log::warn(log_target, "the window's browser may offer to save passwords: {}", settled.error().to_string());
    }
    // One process's output at a time, so the file stays small.
    if (!settings.engine_log.empty()) {
        // Emptying it also matters to last_log_lines, which would otherwise give an earlier
        // process's output as the reason for a failed start. Failing to open the log is no reason
        // to stop.
        const int fd = ::open(settings.engine_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    return {};
}

chromium::ChromiumLaunch window_launch(const AppWindowSettings& settings) {
    const auto env = [](const char* name) -> const char* { return std::getenv(name); };
    chromium::ChromiumLaunch launch;
    launch.binary = settings.binary;
    launch.user_data_dir = settings.profile_folder;
    launch.engine_log = settings.engine_log;
    launch.mode = chromium::ChromiumMode::Windowed;
    // Its navigation carries the bridge token.
    launch.log_messages = false;
    launch.switches = window_switches(env, ::geteuid());
    launch.start_timeout = settings.start_timeout;
    return launch;
}

}  // namespace

// The switch-off variable is looked at first and so wins over a usable display. Only the exact
// value 1 counts; 0 or any other text leaves the window on.
WindowChoice choose_window(const EnvLookup& env) {
    const char* off = env_value(env, no_window_variable.data());
    if (off != nullptr && std::string_view(off) == "1") return WindowChoice::TurnedOff;
    // One of the two is enough, and an empty value does not count.
    if (env_value(env, "DISPLAY") == nullptr && env_value(env, "WAYLAND_DISPLAY") == nullptr) {
        return WindowChoice::NoDisplay;
    }
    return WindowChoice::Open;
}

// Gives scheme and host in lower case, with the port only where it is not the default, so that two
// addresses can be compared as strings. Under http, the authority u@Host:80 becomes host. The
// result is empty when there is no scheme or no host; open() refuses such a main address, so an
// empty origin cannot equal m_origin.
std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    std::string scheme(url.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view authority = url.substr(scheme_end + 3);
    // A backslash ends the authority as well, as browsers read it like a slash in web addresses.
    // If none of these characters occurs, min turns npos into the whole length.
    authority = authority.substr(0, std::min(authority.find_first_of("/?#\\"), authority.size()));
    // The last @ ends the user part, so whatever stands before it cannot pass for the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string host(authority);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The port after the last colon, unless it closes an IPv6 address.
    const auto colon = host.rfind(':');
    // In [::1]:8080 no bracket follows the last colon, so 8080 is the port. In [::1] the bracket
    // follows it, and the colon belongs to the address.
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        const std::string port = host.substr(colon + 1);
        // An empty port, as in "host:", means the default one too and is dropped.
        if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443") || port.empty()) {
            host.resize(colon);
        }
    }
    if (host.empty()) return {};
    return scheme + "://" + host;
}

// Merges a few settings into the profile's existing preferences and leaves the rest as it was. A
// file that is too large or no JSON object is not overwritten but reported as a failure.
Result<void> settle_window_preferences(const std::filesystem::path& profile_folder) {
    namespace fs = std::filesystem;
    const fs::path folder = profile_folder / "Default";
    const fs::path file = folder / "Preferences";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("failed to create {}: {}", folder.string(), ec.message());
    Json prefs = Json::object();
    if (fs::exists(file, ec)) {
        const auto size = fs::file_size(file, ec);
        if (ec) return fail("failed to read {}: {}", file.string(), ec.message());
        // Checked before reading, so an oversized file is not loaded into memory.
        if (size > k_max_preferences)
            return fail("{} is larger than {} bytes; left as it is", file.string(), k_max_preferences);
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return fail("failed to read {}", file.string());
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object()) return fail("{} is not a JSON object; left as it is", file.string());
        prefs = std::move(*parsed);
    }
    // Kept to tell whether anything changed at all.
    const Json before = prefs;
    // Gives a reference into prefs, so writes through it land in the document. A member that is
    // missing or not an object is replaced with an empty object, as indexing it by a key would
    // otherwise fail.
    auto section = [&](const char* name) -> Json& {
        Json& member = prefs[name];
        if (!member.is_object()) member = Json::object();
        return member;
    };
    prefs["credentials_enable_service"] = false;
    section("profile")["password_manager_enabled"] = false;
    Json& autofill = section("autofill");
    autofill["profile_enabled"] = false;
    autofill["credit_card_enabled"] = false;
    // A profile settled by an earlier start is left untouched on disk.
    if (prefs == before) return {};
    // Replaced in one go, so an interruption does not leave half a preferences file behind.
    return write_file_atomic(file, json::dump(prefs), 0600);
}

std::vector<chromium::ChromiumSwitch> window_switches(const EnvLookup& env, uid_t euid) {
    // The window starts on start_page, not on the main page: prepare_page goes there only after
    // the page guard, the request hold and the cookie are in place. Entries with nullopt are
    // switches without a value.
    std::vector<chromium::ChromiumSwitch> switches{
        {"app", std::string(start_page)},
        {"class", std::string(window_class)},
        // X11 wherever there is one (XWayland included): the window class is
        // an X11 property.
        {"ozone-platform", env_value(env, "DISPLAY") != nullptr ? "x11" : "wayland"},
        {"disable-extensions", std::nullopt},
        {"disable-sync", std::nullopt},
        {"disable-background-networking", std::nullopt},
        {"disable-component-update", std::nullopt},
        {"disable-default-apps", std::nullopt},
        {"hide-crash-restore-bubble", std::nullopt},
        // The window shows only our own origin, so a renderer kept ready for
        // another site would never be used: about 10 MiB for nothing.
        {"disable-features", "Translate,MediaRouter,SpareRendererForSitePerProcess"},
    };
    if (euid == 0) switches.push_back({"test-type", std::nullopt});
    return switches;
}

// One Chromium process of the window and what its handlers know.
// The handlers hold it by reference: it ends its connection (and so the
// process's thread) before any other member goes.
struct AppWindow::Session {
    explicit Session(int generation_) : generation(generation_) {}
    // Members are destroyed in reverse order of declaration, so without this line the strings and
    // the mutex would go before the connection whose handlers still use them.
    ~Session() { connection.reset(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Copied into the signals this process posts, so that run() can tell them from those of a
    // process it has since replaced.
    const int generation;
    // Set before any DevTools domain is enabled, so before any handler uses it.
    std::unique_ptr<DevToolsConnection> connection;

    std::mutex mutex;
    std::string target_id;   // guarded by mutex: the window's page
    std::string session_id;  // guarded by mutex: attached to it
    // The process thread's only.
    std::string pending_navigation;
    // Means something only while pending_navigation is not empty.
    Clock::time_point pending_since;

    // Copies both ids under one lock, so handlers can send to Chromium without holding the mutex.
    std::pair<std::string, std::string> ids() {
        std::lock_guard lock(mutex);
        return {target_id, session_id};
    }
};

AppWindow::AppWindow(AppWindowSettings settings) : m_settings(std::move(settings)) {
    // Read from m_settings because the parameter has been moved from by now.
    m_origin = url_origin(m_settings.address);
}

// Returns once the thread is running, before there is a window. A Chromium that does not start is
// reported later through the gone callback, not through this result.
Result<std::unique_ptr<AppWindow>> AppWindow::open(AppWindowSettings settings) {
    std::unique_ptr<AppWindow> window(new AppWindow(std::move(settings)));
    if (window->m_origin.empty()) return fail("the main page's address has no origin");
    // The thread keeps a plain pointer. That holds because the object stays where it is when the
    // unique_ptr moves, and its destructor joins the thread.
    AppWindow* self = window.get();
    auto thread = runtime::spawn_named_thread("app-window", [self] { self->run(); });
    if (!thread) return fail(std::move(thread).error().context("failed to start the application window's thread"));
    window->m_thread = std::move(*thread);
    return window;
}

AppWindow::~AppWindow() { close(); }

// Can be called more than once. The flag is set under the mutex, so the window's thread cannot
// miss it between testing its condition and going to sleep.
void AppWindow::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_all();
    // The callbacks run on the window's thread and may call close() themselves; joining there
    // would wait for itself. In that case the thread ends after the callback has returned.
    if (m_thread.joinable() && !m_thread.is_current()) m_thread.join();
}

// 0 stands for no running process, be it before the first start, between two processes or after
// the end.
pid_t AppWindow::pid() const {
    auto session = current_session();
    return session && session->connection && !session->connection->ended() ? session->connection->pid() : 0;
}

// The number of Chromium processes that were started and answered. Reloading a crashed page in the
// same process does not count.
int AppWindow::opens() const {
    std::lock_guard lock(m_mutex);
    return m_opens;
}

// The caller gets a share of its own, so the session outlives a replacement by the window's thread
// while it is in use.
std::shared_ptr<AppWindow::Session> AppWindow::current_session() const {
    std::lock_guard lock(m_mutex);
    return m_session;
}

// Called from the handlers on the process's thread. It only queues, and the work is done in run().
void AppWindow::post(Signal signal) {
    {
        std::lock_guard lock(m_mutex);
        m_signals.push_back(std::move(signal));
    }
    m_wake.notify_all();
}

// Body of the window's thread: a first opening, then one signal at a time until close(), a normal
// exit of Chromium or a crash that is not recovered from.
void AppWindow::run() {
    auto report_gone = [this](WindowGone gone, const std::string& why) {
        if (m_settings.gone) m_settings.gone(gone, why);
    };
    // An open cut short by close() is no failure to report.
    auto closing = [this] {
        std::lock_guard lock(m_mutex);
        return m_closing;
    };
    // After a failed first opening the loop below is entered all the same. There is no session
    // then, so signals are dropped and the thread sleeps until close().
    if (auto opened = open_once(); !opened && !closing()) {
        const std::string why = opened.error().to_string();
        log::error(log_target, "the application window did not open: {}; the main window's address is printed above",
                   why);
        report_gone(WindowGone::FailedToStart, why);
    }
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_closing || !m_signals.empty(); });
        // Closing goes before any signals still in the queue.
        if (m_closing) break;
        Signal signal = std::move(m_signals.front());
        m_signals.pop_front();
        // Without this check the late end of a replaced process would be taken for a crash of the
        // current one.
        if (!m_session || signal.generation != m_session->generation) continue;  // of a process replaced
        // The callbacks below may call close(), and open_once() takes the mutex itself, so it must
        // not be held here.
        lock.unlock();

        if (signal.kind == Signal::Kind::CloseRequested) {
            log::info(log_target, "the application window was asked to close");
            // Only passes the wish on. The page was kept when the dialog was refused, so the
            // window stays until someone calls close().
            if (m_settings.close_requested) m_settings.close_requested();
            continue;
        }
        const chromium::ChromiumEnd& end = signal.end;
        // Exit code 0 is taken as the person closing the window and leads to no reopening. Any
        // other end is a crash.
        if (end.cause == chromium::ChromiumEndCause::Exited && end.exit_code == 0) {
            log::info(log_target, "the application window was closed");
            report_gone(WindowGone::Closed, end.reason);
            break;
        }
        if (!take_reopen()) {
            // The budget covers k_max_reopens reopenings, so the crash that finds it used up is
            // one more than that.
            const std::string why = fmt::format("it crashed {} times within {} s, the last time: {}", k_max_reopens + 1,
                                                k_reopen_window.count(), end.reason);
            log::error(log_target, "the application window is not opened again: {}", why);
            report_gone(WindowGone::CrashedTooOften, why);
            break;
        }
        log::error(log_target, "the application window's Chromium crashed ({}); opening it again", end.reason);
        if (auto opened = open_once(); !opened) {
            // close() during the reopening makes it fail as well; that is wanted and not reported.
            if (closing()) break;
            const std::string why = opened.error().to_string();
            log::error(log_target, "the application window did not open again: {}", why);
            report_gone(WindowGone::FailedToStart, why);
            break;
        }
    }
    // Taken out under the mutex but closed after it is released, because the connection's end
    // handler posts a signal and so needs the same mutex.
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(m_mutex);
        session = std::move(m_session);
        m_signals.clear();
    }
    // Browser.close ignores the page's unload guard.
    if (session && session->connection) session->connection->close(chromium::k_exit_grace);
}

// A sliding window: the times of past reopenings stand oldest first, and those older than
// k_reopen_window are dropped before counting. A refused attempt is not recorded. Crashes of the
// process and of the page draw on the same budget from different threads, hence the lock.
bool AppWindow::take_reopen() {
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    while (!m_reopens.empty() && now - m_reopens.front() > k_reopen_window) m_reopens.pop_front();
    if (m_reopens.size() >= static_cast<std::size_t>(k_max_reopens)) return false;
    m_reopens.push_back(now);
    return true;
}

// Starts one Chromium process and brings it to the main page. Success can also mean that the
// process ended while its page was prepared: its end signal is in the queue then, and run() treats
// it as a crash.
Result<void> AppWindow::open_once() {
    BC_TRY(prepare_window_profile(m_settings));
    const chromium::ChromiumLaunch launch = window_launch(m_settings);

    int generation = 0;
    {
        std::lock_guard lock(m_mutex);
        // The number is stored in m_opens only once the process answers, so a failed start does
        // not use it up. Just this thread writes m_opens, so it cannot change in between.
        generation = m_opens + 1;
    }
    auto session = std::make_shared<Session>(generation);
    // A plain pointer, because the session owns the connection and the connection its handlers: a
    // shared pointer in there would keep the session alive for good.
    Session* raw = session.get();
    DevToolsConnection::Handlers handlers{
        .on_event = [this, raw](const DevToolsEvent& event) { on_event(*raw, event); },
        .on_pass_through_reply = {},
        .on_end =
            [this, generation](const chromium::ChromiumEnd& end) {
                // Carries the generation by value and does not touch the session, which may be on
                // its way out.
                post(Signal{Signal::Kind::Ended, end, generation});
            },
        .ignored_events = {},
    };
    // The last argument lets the start be given up when close() is called while Chromium has not
    // answered yet.
    auto connection = DevToolsConnection::open(launch, std::move(handlers), [this] {
        std::lock_guard lock(m_mutex);
        return m_closing;
    });
    if (!connection) {
        Failure failure = std::move(connection).error();
        // Adds Chromium's own last words, which often name the cause better than the failed
        // connection does.
        if (const std::string line = last_log_lines(m_settings.engine_log); !line.empty()) {
            failure = Failure(fmt::format("{} (Chromium: {})", failure.to_string(), line));
        }
        return fail(std::move(failure));
    }
    session->connection = std::move(*connection);
    // Receives the old session, so that its connection ends after the mutex is released and not
    // under it.
    std::shared_ptr<Session> replaced;
    {
        std::lock_guard lock(m_mutex);
        replaced = std::move(m_session);
        // Has to happen before prepare_page: run() drops signals that do not belong to m_session,
        // so a crash during the preparation would otherwise go unnoticed.
        m_session = session;
        m_opens = generation;
    }
    replaced.reset();  // here, on the window's thread
    if (auto prepared = prepare_page(*session); !prepared) {
        // A process that ended on the way is a crash, answered by its end.
        if (session->connection->ended()) {
            log::warn(log_target, "the application window's Chromium ended while its page was prepared: {}",
                      prepared.error().to_string());
            return {};
        }
        {
            std::lock_guard lock(m_mutex);
            // With no current session, the end signal caused by the close below is dropped and
            // does not count as a crash.
            m_session.reset();
        }
        session->connection->close(chromium::k_exit_grace);
        return fail(std::move(prepared).error().context("failed to show the main page"));
    }
    log::info(log_target, "the application window is open (Chromium pid {})", session->connection->pid());
    return {};
}

// Finds the page, attaches to it, sets up the guards and the cookie, and navigates last. The order
// matters: what is set up after the navigation would not hold for the main page's first load.
Result<void> AppWindow::prepare_page(Session& session) {
    DevToolsConnection& devtools = *session.connection;
    // A close while the page is prepared ends the preparing at the next step.
    auto call = [this, &devtools](std::string_view method, Json params,
                                  std::optional<std::string> on_session = std::nullopt) -> Result<Json> {
        {
            std::lock_guard lock(m_mutex);
            if (m_closing) return fail("the application window is closing");
        }
        // The mutex is free during the call, so close() can set the flag meanwhile; the next step
        // then sees it.
        auto reply = devtools.call(method, std::move(params), std::move(on_session), k_setup_call_timeout);
        if (!reply) return fail("{} failed: {}", method, devtools_error_text(reply.error()));
        return std::move(*reply);
    };
    // The app window appears shortly after Chromium answers.
    std::string target_id;
    const auto until = Clock::now() + k_first_target_bound;
    // Looks every 50 ms, so at most about 200 times. The time limit is tested after a look, which
    // means there is at least one.
    for (;;) {
        Json targets = BC_TRY(call("Target.getTargets", nullptr));
        if (auto infos = targets.find("targetInfos"); infos != targets.end() && infos->is_array()) {
            for (const Json& info : *infos) {
                // The first page found is taken as the window, and any other page from then on as
                // a new one.
                if (app_window_string(info, "type") == "page") {
                    target_id = app_window_string(info, "targetId");
                    break;
                }
            }
        }
        if (!target_id.empty()) break;
        if (Clock::now() >= until) {
            return fail("Chromium showed no window within {} ms", k_first_target_bound.count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard lock(session.mutex);
        // Stored before attaching, so on_attached and on_target_created can recognise our own page
        // from here on.
        session.target_id = target_id;
    }
    // With flatten, the page's messages travel on the same connection and are told apart by their
    // session id, which is what on_event sorts them by.
    Json attached = BC_TRY(call("Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}));
    const std::string session_id = app_window_string(attached, "sessionId");
    if (session_id.empty()) return fail("Target.attachToTarget gave no session");
    {
        std::lock_guard lock(session.mutex);
        // Must be known before Fetch.enable, since on_event aborts requests of any session but
        // this one and would abort the main page's as well.
        session.session_id = session_id;
    }
    // From here every other page that appears is a new window, closed:
    // held before it loads anything (auto-attached, waiting for us), and
    // seen as it is made, should the hold not take.
    Json page_only = Json::array({Json{{"type", "page"}, {"exclude", false}}});
    // The filter leaves out workers and other kinds of target, so only pages are held at their
    // start.
    BC_TRY(
        call("Target.setAutoAttach",
             Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", page_only}}));
    // Chromium also reports targets that exist already, our own page among them; on_target_created
    // leaves that one alone by its id.
    BC_TRY(call("Target.setDiscoverTargets", Json{{"discover", true}}));
    BC_TRY(call("Page.enable", nullptr, session_id));
    BC_TRY(call("Inspector.enable", nullptr, session_id));
    // Takes effect for documents created from now on, so it has to come before the navigation.
    BC_TRY(call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", k_page_guard}}, session_id));
    // Only documents are held, frames included, and before the request leaves. Scripts, images and
    // other resources of the page load without a stop.
    Json pattern = Json::object();
    pattern["urlPattern"] = "*";
    pattern["resourceType"] = "Document";
    pattern["requestStage"] = "Request";
    // The navigation at the end of this function is held by this too. on_request_paused lets it go
    // on from the process's thread while this one waits for the reply.
    BC_TRY(call("Fetch.enable", Json{{"patterns", Json::array({pattern})}}, session_id));
    // The token travels only here, over the pipe.
    if (const auto& cookie = m_settings.cookie) {
        // Set before navigating, so that the first request already carries it. Being httpOnly, it
        // cannot be read by scripts in the page.
        Json set = BC_TRY(call("Network.setCookie",
                               Json{{"name", cookie->name},
                                    {"value", cookie->value},
                                    {"url", m_settings.address},
                                    {"path", cookie->path},
                                    {"httpOnly", true},
                                    {"sameSite", "Strict"}},
                               session_id));
        // Only an explicit false counts as a refusal; a reply without the member is accepted.
        if (const auto ok = set.find("success"); ok != set.end() && *ok == Json(false)) {
            return fail("Chromium did not take the main page's session cookie");
        }
    }
    Json navigated = BC_TRY(call("Page.navigate", Json{{"url", m_settings.address}}, session_id));
    // A failed load still comes as a successful reply, with the reason in errorText.
    if (const std::string error = app_window_string(navigated, "errorText"); !error.empty()) {
        return fail("the main page did not load: {}", error);
    }
    return {};
}

// Runs on the process's thread. Events without a session id concern the browser, those with our
// session id the page, and the rest other windows. Answers are sent without a reply handler, so no
// handler waits for Chromium here.
void AppWindow::on_event(Session& session, const DevToolsEvent& event) {
    const auto [target_id, session_id] = session.ids();
    if (event.method == "Target.targetCreated") return on_target_created(session, event.params);
    if (event.method == "Target.attachedToTarget" && event.session_id.empty()) {
        return on_attached(session, event.params);
    }
    if (event.session_id.empty()) return;
    if (event.session_id != session_id) {
        // A new window's, on its way out: nothing of it loads.
        if (event.method == "Fetch.requestPaused") {
            (void)session.connection->send("Fetch.failRequest",
                                           Json{{"requestId", app_window_string(event.params, "requestId")},
                                                {"errorReason", "Aborted"}},
                                           event.session_id, nullptr);
        }
        return;
    }
    const std::string_view method = event.method;
    if (method == "Page.javascriptDialogOpening") return on_dialog(session, event.params);
    if (method == "Fetch.requestPaused") return on_request_paused(session, event);
    if (method == "Page.frameRequestedNavigation" || method == "Page.frameStartedNavigating") {
        // The main frame of a page has the same id as its target, so this skips navigations of
        // inner frames, which do not unload the page.
        if (app_window_string(event.params, "frameId") != target_id) return;
        // Remembered because the beforeunload dialog that may follow does not say what caused it;
        // on_dialog decides by this.
        session.pending_navigation = app_window_string(event.params, "url");
        session.pending_since = Clock::now();
        return;
    }
    // The navigation was answered or given up. Left in place, its address could make the next
    // close look like a navigation.
    if (method == "Page.javascriptDialogClosed" || method == "Page.frameClearedScheduledNavigation") {
        session.pending_navigation.clear();
        return;
    }
    if (method == "Page.frameNavigated") return on_frame_navigated(session, event.params);
    if (method == "Page.domContentEventFired") {
        // Chromium asks before unloading only a page the user has touched;
        // the window's own page counts as touched from its start.
        (void)session.connection->send("Runtime.evaluate", Json{{"expression", "0"}, {"userGesture", true}}, session_id,
                                       nullptr);
        return;
    }
    // Only the page is gone here. The process still runs, so the connection stays and no end
    // signal comes.
    if (method == "Inspector.targetCrashed") return reload_after_crash(session);
}

// Both a navigation and a close of the window raise this dialog. With a recent navigation pending,
// one to our own origin is accepted and any other refused and logged. With none, it is a close:
// the dialog is refused, the page stays, and the wish goes to the window's thread.
void AppWindow::on_dialog(Session& session, const Json& params) {
    if (app_window_string(params, "type") != "beforeunload") return;  // the page's own dialogs are the person's
    const auto [target_id, session_id] = session.ids();
    // The age limit keeps an old navigation whose outcome was not reported from hiding a later
    // close.
    const bool navigating =
        !session.pending_navigation.empty() && Clock::now() - session.pending_since < k_navigation_unload_window;
    bool accept = false;
    if (navigating) {
        accept = url_origin(session.pending_navigation) == m_origin;
        if (!accept) log_refusal("a navigation", session.pending_navigation);
    }
    session.pending_navigation.clear();
    (void)session.connection->send("Page.handleJavaScriptDialog", Json{{"accept", accept}}, session_id, nullptr);
    // A refused navigation must not end up as a wish to close the window.
    if (!navigating) post(Signal{Signal::Kind::CloseRequested, {}, session.generation});
}

void AppWindow::on_target_created(Session& session, const Json& params) {
    auto info = params.find("targetInfo");
    if (info == params.end()) return;
    const auto [target_id, session_id] = session.ids();
    const std::string id = app_window_string(*info, "targetId");
    // Until our own page is known no window is closed, as it could be the one we wait for.
    if (target_id.empty() || id == target_id || app_window_string(*info, "type") != "page") return;
    // Refusals of new windows are logged here and not in on_attached, which handles the same
    // windows, so that one window gives one line.
    log_refusal("a new window", app_window_string(*info, "url"));
    (void)session.connection->send("Target.closeTarget", Json{{"targetId", id}}, std::nullopt, nullptr);
}

// Handles two cases: a second attachment to our own page, which is let go again, and a new window,
// which is closed without loading anything.
void AppWindow::on_attached(Session& session, const Json& params) {
    auto info = params.find("targetInfo");
    if (info == params.end()) return;
    const auto [target_id, session_id] = session.ids();
    const std::string id = app_window_string(*info, "targetId");
    const std::string attached = app_window_string(params, "sessionId");
    if (target_id.empty() || id == target_id || app_window_string(*info, "type") != "page") {
        // Not a new window: our own page, attached once more by the auto
        // attach (our own attach comes before its session is known).
        if (!session_id.empty() && !attached.empty() && attached != session_id) {
            // If the second attachment holds the page, it must be released before detaching, so
            // the page is not left waiting.
            auto waiting = params.find("waitingForDebugger");
            if (waiting != params.end() && waiting->is_boolean() && waiting->get<bool>()) {
                (void)session.connection->send("Runtime.runIfWaitingForDebugger", nullptr, attached, nullptr);
            }
            (void)session.connection->send("Target.detachFromTarget", Json{{"sessionId", attached}}, std::nullopt,
                                           nullptr);
        }
        return;
    }
    // Its requests are held (and refused) before it may run, then it goes.
    Json pattern = Json::object();
    // No resource type is given, so all requests of the new window are held, not just documents as
    // in prepare_page. on_event then aborts them.
    pattern["urlPattern"] = "*";
    (void)session.connection->send("Fetch.enable", Json{{"patterns", Json::array({pattern})}}, attached, nullptr);
    (void)session.connection->send("Runtime.runIfWaitingForDebugger", nullptr, attached, nullptr);
    (void)session.connection->send("Target.closeTarget", Json{{"targetId", id}}, std::nullopt, nullptr);
}

void AppWindow::on_frame_navigated(Session& session, const Json& params) {
    auto frame = params.find("frame");
    // A frame with a parent is an inner one and does not change what the window shows.
    if (frame == params.end() || !frame->is_object() || frame->contains("parentId")) return;
    session.pending_navigation.clear();
    const std::string url = app_window_string(*frame, "url");
    // start_page is what the window shows before the main page, so it is let through although its
    // origin may differ.
    if (url_origin(url) == m_origin || url == start_page) return;
    // Refused requests never get here; this is the last line.
    log_refusal("a page", url);
    const auto [target_id, session_id] = session.ids();
    (void)session.connection->send("Page.navigate", Json{{"url", m_settings.address}}, session_id, nullptr);
}

void AppWindow::on_request_paused(Session& session, const DevToolsEvent& event) {
    const std::string request_id = app_window_string(event.params, "requestId");
    auto request = event.params.find("request");
    const std::string url = request != event.params.end() ? app_window_string(*request, "url") : std::string();
    // A missing request or address gives an empty origin, which does not match, so it is refused.
    if (url_origin(url) == m_origin) {
        (void)session.connection->send("Fetch.continueRequest", Json{{"requestId", request_id}}, event.session_id,
                                       nullptr);
        return;
    }
    log_refusal("a navigation", url);
    // Aborted leaves the page as it is (no error page).
    (void)session.connection->send("Fetch.failRequest", Json{{"requestId", request_id}, {"errorReason", "Aborted"}},
                                   event.session_id, nullptr);
}

void AppWindow::reload_after_crash(Session& session) {
    // Once the budget is used up the window stays open with its crashed page. No signal is posted,
    // so the gone callback is not called for this.
    if (!take_reopen()) {
        log::error(log_target, "the application window's page crashed again; it is not loaded again");
        return;
    }
    log::error(log_target, "the application window's page crashed; loading it again");
    const auto [target_id, session_id] = session.ids();
    (void)session.connection->send("Page.navigate", Json{{"url", m_settings.address}}, session_id, nullptr);
}

// Counts over the life of the AppWindow, not per process. With a limit of n, refusals 1 to n are
// logged, the next one gives the closing notice and the rest are silent. The counter stops at n +
// 1 and so cannot overflow.
void AppWindow::log_refusal(std::string_view what, std::string_view url) {
    int logged = 0;
    {
        std::lock_guard lock(m_mutex);
        // The value before this refusal is added, so the comparisons below start from 0.
        logged = m_logged_refusals;
        if (logged <= k_max_logged_refusals) ++m_logged_refusals;
    }
    if (logged > k_max_logged_refusals) return;
    if (logged == k_max_logged_refusals) {
        log::warn(log_target, "the application window refused more; the rest of this run is not logged");
        return;
    }
    // Only the origin: the rest of an address may be private.
    const std::string origin = url_origin(url);
    log::warn(log_target, "the application window refused {} to {}", what,
              util::text::log_excerpt(origin.empty() ? std::string("an address without an origin") : origin));
}

Result<Json> AppWindow::call_page_for_testing(std::string_view method, Json params, std::chrono::milliseconds timeout) {
    return call_page(method, std::move(params), timeout);
}

// Chromium's reply holds nothing of use here; only a failure is passed on.
Result<void> AppWindow::bring_to_front(std::chrono::milliseconds timeout) {
    BC_TRY(call_page("Page.bringToFront", Json::object(), timeout));
    return {};
}

// Evaluating 0 does nothing in the page, but doing it as a user gesture makes the page count as
// touched by the user.
Result<void> AppWindow::give_user_activation(std::chrono::milliseconds timeout) {
    BC_TRY(call_page("Runtime.evaluate", Json{{"expression", "0"}, {"userGesture", true}}, timeout));
    return {};
}

// Sends one command to the page and waits for its reply. The shared session keeps the connection
// alive for the call even if the window's thread replaces it meanwhile; the call then fails or
// times out instead of going to the new process.
Result<Json> AppWindow::call_page(std::string_view method, Json params, std::chrono::milliseconds timeout) {
    auto session = current_session();
    if (!session || !session->connection) return fail("the application window is not open");
    const auto [target_id, session_id] = session->ids();
    // The session is current before its page is attached, so a call in between finds no id yet.
    if (session_id.empty()) return fail("the application window's page is not attached");
    auto reply = session->connection->call(method, std::move(params), session_id, timeout);
    if (!reply) return fail("{} failed: {}", method, devtools_error_text(reply.error()));
    return std::move(*reply);
}

Result<Json> AppWindow::evaluate_for_testing(std::string_view expression, Gesture gesture,
                                             std::chrono::milliseconds timeout) {
    // The result comes back as plain JSON, not as a handle to an object in the page, and a promise
    // is waited for until it settles.
    Json params{{"expression", expression},
                {"returnByValue", true},
                {"awaitPromise", true},
                {"userGesture", gesture == Gesture::User}};
    Json reply = BC_TRY(call_page_for_testing("Runtime.evaluate", std::move(params), timeout));
    // An exception in the page is part of a successful reply, so call_page does not report it as a
    // failure.
    if (auto thrown = reply.find("exceptionDetails"); thrown != reply.end()) {
        return fail("the expression threw: {}", json::dump(*thrown));
    }
    auto result = reply.find("result");
    if (result == reply.end()) return Json();
    auto value = result->find("value");
    // An undefined result has no value member and comes back as null, so callers cannot tell it
    // from a real null.
    return value != result->end() ? *value : Json();
}

}  // namespace bc::plugins::window::app_window
