/*
 * Runs the D-Bus toast backend from its pure helpers up to a live bus, with a private bus daemon
 * and a scripted notification server standing at the other end. Most backend tests build a `Rig`,
 * post shows, closes or retains, and then compare what the server recorded and what the module
 * logged. Posts return before the bus thread has acted, so a test has to wait for a state through
 * `eventually`, `wait_for_calls`, `wait_for_lines` or `flush` before it checks the result. Log
 * lines are mostly compared as whole lists, so a warning given twice fails a test just as a
 * missing one does.
 */
#include "platform/os/notifications/dbus/dbus_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/ranges.h>

#include "platform/os/notifications/testing/bus/notification_server.hpp"
#include "platform/os/notifications/testing/bus/private_bus.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::os::notifications {
namespace {

using namespace std::chrono_literals;
using testing::NotificationServer;
using testing::PrivateBus;
using testing::ServerCall;

// Other modules may log through the same logger; `Logs` keeps just the records with this target.
constexpr std::string_view log_target = "brindlecourt_lib::platform::os::notifications";
// The default server reads markup, so bodies arrive escaped unless a test passes other
// capabilities.
const std::vector<std::string> markup_caps = {"body", "body-markup", "icon-static"};

// Waits for a state that another thread reaches; bounded, not a timing check.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right when the wall clock is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The state is checked before the deadline, so even a limit of zero gets one look at it.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Captures the process-wide logger for the length of a test. Tests declare it before the rig or
// backend, so it is destroyed after them: the bus thread has stopped by the time the logger is
// taken away, and its last lines are still captured.
class Logs {
public:
    // Debug is let through so that unexpected low-level lines also show up in the exact
    // comparisons.
    Logs() { log::testing::replace_logger(m_logger, log::Level::Debug); }
    ~Logs() { log::testing::replace_logger(nullptr, log::Level::Off); }
    // This module's lines so far as "LEVEL message".
    std::vector<std::string> lines() const {
        // Builds a new list on each call, a snapshot; the bus thread may add lines right after it.
        std::vector<std::string> out;
        for (const auto& r : m_logger->records()) {
            if (r.target == log_target) out.push_back(std::string(log::level_label(r.level)) + " " + r.message);
        }
        return out;
    }
    // Waits for at least `count` lines, not exactly that many. A test that allows no more compares
    // the whole list afterwards.
    bool wait_for_lines(std::size_t count) const {
        return eventually([&] { return lines().size() >= count; });
    }

private:
    // Initialised here, before the constructor's body runs, because the body already hands it to
    // the logger.
    std::shared_ptr<log::testing::CaptureLogger> m_logger = std::make_shared<log::testing::CaptureLogger>();
};

// The bus gives each connection its own unique name, so the expected line has to be built from the
// running server. `caps` is the list joined with ", ", or "unknown" when the server refused to
// tell.
std::string server_line(const NotificationServer& server, const std::string& caps) {
    return fmt::format("INFO [notify-bus] notification server {} is there (capabilities: {})", server.unique_name(),
                       caps);
}

// Short times keep the tests quick: a held call fails after 200 ms, and reconnecting waits 50,
// 100, 200 and then 400 ms. Tests that hold calls on purpose pass a longer time-out, or the calls
// would fail under them.
DbusOptions options_for(const PrivateBus& bus, std::chrono::milliseconds timeout = 200ms) {
    DbusOptions options;
    options.address = bus.address();
    options.app_name = "Brindlecourt";
    options.desktop_entry = "com.brindlecourt.desktop.core";
    options.call_timeout = timeout;
    options.first_retry = 50ms;
    options.last_retry = 400ms;
    return options;
}

Toast toast(std::string identifier, std::string group = "everyone", std::string title = "", std::string body = "") {
    // An empty title becomes the identifier, so the server's summaries tell which toast arrived.
    // This has to come before the identifier is moved from in the next statement.
    if (title.empty()) title = identifier;
    return Toast{std::move(title), std::move(body), std::nullopt, std::move(identifier), std::move(group)};
}

// Keeps the order in which the server recorded the calls, so comparing the result also checks the
// sending order.
std::vector<std::string> summaries(const std::vector<ServerCall>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.summary);
    return out;
}

// The order of the members matters: they are destroyed from last to first, so the backend stops
// while its server and bus are still running, and the server leaves before the bus does.
struct Rig {
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<NotificationServer> server;
    std::shared_ptr<DbusBackend> backend;
};

// A bus, our server on it, and a backend that has found the server.
void start_rig(Rig& rig, std::vector<std::string> caps = markup_caps, std::chrono::milliseconds timeout = 200ms) {
    // The ASSERT macros return without a value, so this function must be void and fills a `Rig`
    // passed in instead of returning one.
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    rig.bus = std::move(*bus);
    auto server = NotificationServer::start(rig.bus->address(), std::move(caps));
    ASSERT_TRUE(server) << server.error().to_string();
    rig.server = std::move(*server);
    auto backend = DbusBackend::start(options_for(*rig.bus, timeout));
    ASSERT_TRUE(backend) << backend.error().to_string();
    rig.backend = std::move(*backend);
    // Waits for both: the server is known and its capabilities are settled. A show posted after
    // this is not held back by the capabilities call.
    ASSERT_TRUE(eventually([&] { return rig.backend->available() && rig.backend->stats().server_ready; }));
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define SKIP_WITHOUT_BUS() \
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup)"

TEST(DbusAddress, FollowsTheSessionRule) {
    struct Case {
        const char* bus;
        const char* runtime_dir;
        std::optional<std::string> address;
    };
    // An address that is set is passed on unchanged, with its guid. An empty variable counts as
    // unset. In the path built from the runtime directory, a space, "," and "=" are escaped, since
    // the last two separate the parts of a D-Bus address: "/tmp/a b,c=d" becomes
    // "/tmp/a%20b%2cc%3dd".
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus,guid=abc", "/run/user/1000", "unix:path=/run/user/1000/bus,guid=abc"},
        {"", "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {nullptr, "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {nullptr, "/tmp/a b,c=d", "unix:path=/tmp/a%20b%2cc%3dd/bus"},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Null must not reach the formatter as a C string, so it is shown as "(unset)".
        SCOPED_TRACE(fmt::format("{} / {}", c.bus ? c.bus : "(unset)", c.runtime_dir ? c.runtime_dir : "(unset)"));
        EXPECT_EQ(session_bus_address(c.bus, c.runtime_dir), c.address);
    }
}

TEST(DbusReconnect, WaitsTwiceAsLongEachTimeUpToThirtySeconds) {
    // The wait is first times two to the power of the failures: 1 s after none, 16 s after four.
    // After five it would be 32 s, which the limit cuts to 30 s.
    const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (unsigned failures = 0; failures < std::size(expected); ++failures) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(reconnect_delay(failures, 1s, 30s), expected[failures]);
    }
    // Doubling a thousand times overflows any integer type; the result must still be the limit and
    // not a wrapped value.
    EXPECT_EQ(reconnect_delay(1000, 1s, 30s), 30s);
}

TEST(DbusText, EscapesMarkupAndEncodesFileUris) {
    EXPECT_EQ(escape_markup("<a href=\"x\">Tom & Jerry</a> 'q'"), "&lt;a href=\"x\"&gt;Tom &amp; Jerry&lt;/a&gt; 'q'");
    // The input is plain text, so an "&" that already starts an entity is escaped again; the
    // reader then sees "&amp;" just as it was written.
    EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
    EXPECT_EQ(file_uri("/home/u/.local/share/app/notifications/icons/avatars/Ab-_9.png"),
              "file:///home/u/.local/share/app/notifications/icons/avatars/Ab-_9.png");
    // Encoding works byte by byte: the two bytes of the UTF-8 letter give two escapes, "%C3%BC".
    // "%" itself becomes "%25", so the URI decodes back to the same path. Unlike the bus address,
    // the hex digits are upper case.
    EXPECT_EQ(file_uri("/tmp/a b/\xc3\xbc#%.png"), "file:///tmp/a%20b/%C3%BC%23%25.png");
}

TEST(DbusBackend, NotifyCarriesTheToastAndReplacesItsOwnToast) {
    SKIP_WITHOUT_BUS();
    Logs logs;
    Rig rig;
    start_rig(rig);
    auto& server = *rig.server;

    Toast first = toast("id-1", "everyone", "Anna", "Tom & <b>Jerry</b>");
    first.icon_path = "/tmp/avatars/a b.png";
    rig.backend->show(first);
    // The server's id is known once Notify has answered, and the next show needs it to replace
    // this toast. Waiting here makes sure that it finds the toast tracked.
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1; }));
    rig.backend->show(toast("id-1", "everyone", "Anna", "second"));
    rig.backend->show(toast("id-2", "context-key", "Bob", ""));
    // Two shows of "id-1" and one of "id-2": a replacement is a Notify call too, so three calls
    // are due.
    ASSERT_TRUE(server.wait_for_calls("Notify", 3));

    const auto notify = server.calls_of("Notify");
    ASSERT_EQ(notify.size(), 3u);
    EXPECT_EQ(notify[0].app_name, "Brindlecourt");
    EXPECT_EQ(notify[0].replaces_id, 0u);
    // The icon travels as the "image-path" hint, a file URI, and leaves this argument empty.
    EXPECT_EQ(notify[0].app_icon, "");
    EXPECT_EQ(notify[0].summary, "Anna");
    EXPECT_EQ(notify[0].body, "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;");
    EXPECT_TRUE(notify[0].actions.empty());
    EXPECT_EQ(notify[0].hints, (std::map<std::string, std::string>{{"desktop-entry", "com.brindlecourt.desktop.core"},
                                                                   {"image-path", "file:///tmp/avatars/a%20b.png"}}));
    // -1 leaves the time on screen to the server.
    EXPECT_EQ(notify[0].expire_timeout, -1);
    // The same notification again replaces its toast.
    EXPECT_EQ(notify[1].replaces_id, notify[0].id);
    EXPECT_EQ(notify[1].body, "second");
    // The second show has no icon, so its hints carry no "image-path": they are built for each
    // call and not taken over from the toast it replaces.
    EXPECT_EQ(notify[1].hints,
              (std::map<std::string, std::string>{{"desktop-entry", "com.brindlecourt.desktop.core"}}));
    EXPECT_EQ(notify[2].replaces_id, 0u);
    // Three calls leave two toasts: the replacement kept id 1 and "id-2" got the next one.
    EXPECT_EQ(server.open(), (std::set<std::uint32_t>{1, 2}));
    // The capabilities are asked for once per server, not once per toast.
    EXPECT_EQ(server.calls_of("GetCapabilities").size(), 1u);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{server_line(server, "body, body-markup, icon-static")}));
}

// The bus thread's names as the OS has them, from /proc.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // With an error code, a directory that cannot be opened gives an empty list where the other
    // overload would throw.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread may end between being listed and being read; its name then cannot be read and
        // is left out.
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

TEST(DbusBackend, OneThreadNamedNotifyBusOwnsTheConnection) {
    SKIP_WITHOUT_BUS();
    auto count = [] {
        const auto names = thread_names();
        return std::count(names.begin(), names.end(), "notify-bus");
    };
    // Compared against a count taken first, so that threads of the same name from elsewhere in the
    // process do not matter.
    const auto before = count();
    {
        Rig rig;
        start_rig(rig);
        // No polling is needed: `start_rig` has seen the server found, which is the work of this
        // thread.
        EXPECT_EQ(count(), before + 1);
    }
    // Checked at once, so the backend's destructor has to have ended the thread before it returns.
    EXPECT_EQ(count(), before);
}

TEST(DbusBackend, BodiesAreEscapedUnlessTheCapabilitiesLackBodyMarkup) {
    SKIP_WITHOUT_BUS();
    struct Case {
        const char* name;
        std::vector<std::string> caps;
        const char* refusal;  // GetCapabilities answers this error
        std::string body;
        std::vector<std::string> lines_after_start;
    };
    // A body goes out unescaped only when the capabilities were read and lack "body-markup". When
    // the call is refused nothing is known, and the text is escaped as for a markup server.
    const Case cases[] = {
        {"markup", {"body", "body-markup"}, nullptr, "a &amp; &lt;img src=x&gt;", {}},
        {"plain", {"body", "persistence"}, nullptr, "a & <img src=x>", {}},
        {"unread",
         {},
         "org.example.Error.Refused",
         "a &amp; &lt;img src=x&gt;",
         {"WARN [notify-bus] GetCapabilities failed: org.example.Error.Refused: not today"}},
    };
    // One bus serves all the cases. Each round makes its own server and backend, which are gone
    // before the next round starts its server on the same bus.
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logs logs;
        auto server = NotificationServer::start((*bus)->address(), c.caps);
        ASSERT_TRUE(server);
        // Set before the backend starts, since the backend asks for the capabilities as soon as it
        // finds the server.
        if (c.refusal != nullptr) (*server)->answer_error("GetCapabilities", c.refusal, "not today");
        auto backend = DbusBackend::start(options_for(**bus));
        ASSERT_TRUE(backend);
        // Waits for `available` alone, not for `server_ready`, so the show may be posted before
        // the capabilities are settled. Its body must follow them all the same.
        ASSERT_TRUE(eventually([&] { return (*backend)->available(); }));
        (*backend)->show(toast("id", "everyone", "t", "a & <img src=x>"));
        ASSERT_TRUE((*server)->wait_for_calls("Notify", 1));
        EXPECT_EQ((*server)->calls_of("Notify").at(0).body, c.body);
        auto expected = c.lines_after_start;
        std::string caps;
        for (const auto& cap : c.caps) caps += (caps.empty() ? "" : ", ") + cap;
        // After a refusal the server is still announced, with "unknown" in place of the list, and
        // after the warning.
        expected.push_back(server_line(**server, c.refusal != nullptr ? "unknown" : caps));
        EXPECT_EQ(logs.lines(), expected);
    }
}

// A D-Bus string must be valid UTF-8 without NUL: a text that is not still
// gets its toast, with U+FFFD where it was broken.
TEST(DbusBackend, TextsReachTheServerAsValidUtf8WithinTheirBound) {
    SKIP_WITHOUT_BUS();
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // 20 KiB against a bound of 16 KiB: the last 4096 bytes are cut off.
    const std::string long_text(20 * 1024, 'a');
    // Each byte that fits no valid sequence gives its own U+FFFD, so the surrogate's three bytes
    // give three, while a NUL is left out altogether. The literals are split before "b" because it
    // is a hex digit and would be read as part of the escape. The NUL case passes its length,
    // since a C string would end at the NUL.
    const Case cases[] = {
        {"valid", "\xd0\x9f\xd1\x80\xd0\xb8 \xf0\x9f\x98\x80", "\xd0\x9f\xd1\x80\xd0\xb8 \xf0\x9f\x98\x80"},
        {"stray byte",
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"cut sequence", "a\xd0", "a\xef\xbf\xbd"},
        {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"NUL", std::string("a\0b", 3), "ab"},
        {"over 16 KiB", long_text, std::string(16 * 1024, 'a')},
    };
    Rig rig;
    // Without "body-markup" the body is not escaped, so title and body can be held against the
    // same expected text.
    start_rig(rig, {"body"});
    std::size_t shown = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new identifier for each case makes each a toast of its own; `shown` is raised just
        // below, after it has been used here.
        rig.backend->show(toast(fmt::format("id-{}", shown), "everyone", c.text, c.text));
        ASSERT_TRUE(rig.server->wait_for_calls("Notify", ++shown));
        const auto call = rig.server->calls_of("Notify").back();
        EXPECT_EQ(call.summary, c.shown);
        EXPECT_EQ(call.body, c.shown);
    }
}

// Needs no bus daemon, so it is not skipped where none is installed.
TEST(DbusBackend, WithoutAnAddressItStaysOffWithOneWarning) {
    Logs logs;
    DbusOptions options;
    options.call_timeout = 200ms;
    auto backend = DbusBackend::start(options);
    ASSERT_TRUE(backend);
    // The warning shows that the bus thread has settled on having no bus; the calls below are made
    // in that state and must all return.
    ASSERT_TRUE(logs.wait_for_lines(1));
    (*backend)->show(toast("id"));
    (*backend)->close({"id"});
    (*backend)->retain({});
    (*backend)->flush(500ms);
    EXPECT_FALSE((*backend)->available());
    // Shows are discarded while the backend is off, so nothing piles up for a bus that will not
    // come.
    EXPECT_EQ((*backend)->stats().queued_shows, 0u);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "WARN [notify-bus] no session bus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are "
                                "not set; notifications show only in the application"}));
}

TEST(DbusBackend, AnAddressWithoutABusWarnsOnceWhileItRetries) {
    Logs logs;
    DbusOptions options;
    options.address = "unix:path=/tmp/bc-no-such-bus-here/bus";
    options.call_timeout = 200ms;
    // Waits of 10 ms and then 20 ms each time put several failed attempts into the sleep below.
    options.first_retry = 10ms;
    options.last_retry = 20ms;
    auto backend = DbusBackend::start(options);
    ASSERT_TRUE(backend);
    ASSERT_TRUE(logs.wait_for_lines(1));
    std::this_thread::sleep_for(100ms);  // several attempts; none may warn again
    EXPECT_FALSE((*backend)->available());
    // The whole list is compared: the first failure warns and the later ones stay silent.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "WARN [notify-bus] cannot connect to the session bus at "
                                "unix:path=/tmp/bc-no-such-bus-here/bus: No such file or directory; notifications "
                                "show only in the application until it is back"}));
}

TEST(DbusBackend, ABusWithoutServerWarnsOnceAndTakesTheServerThatAppears) {
    SKIP_WITHOUT_BUS();
    Logs logs;
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus);
    auto backend = DbusBackend::start(options_for(**bus));
    ASSERT_TRUE(backend);
    ASSERT_TRUE(logs.wait_for_lines(1));
    // The show that follows is posted with no server there. It is dropped, not kept for one that
    // appears later.
    EXPECT_FALSE((*backend)->available());
    (*backend)->show(toast("dropped"));

    auto server = NotificationServer::start((*bus)->address(), {"body"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(eventually([&] { return (*backend)->available(); }));
    (*backend)->show(toast("shown"));
    ASSERT_TRUE((*server)->wait_for_calls("Notify", 1));
    ASSERT_TRUE(eventually([&] { return (*backend)->stats().tracked == 1; }));
    // "dropped" is absent even though a server has turned up since.
    EXPECT_EQ(summaries((*server)->calls_of("Notify")), (std::vector<std::string>{"shown"}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "WARN [notify-bus] no notification server on the session bus; notifications show "
                                "only in the application until one appears",
                                server_line(**server, "body")}));
}

TEST(DbusBackend, AHangingServerEndsTheCallAtTheTimeOutAndLaterToastsFlow) {
    SKIP_WITHOUT_BUS();
    Logs logs;
    Rig rig;
    start_rig(rig);
    // A held call is recorded by the server but gets no answer, so `wait_for_calls` still sees it.
    rig.server->hold("Notify", true);
    rig.backend->show(toast("held"));
    ASSERT_TRUE(rig.server->wait_for_calls("Notify", 1));
    // The first line announces the server; the second comes when the call runs into its 200 ms
    // limit.
    ASSERT_TRUE(logs.wait_for_lines(2));
    EXPECT_EQ(logs.lines().at(1),
              "WARN [notify-bus] Notify failed: org.freedesktop.DBus.Error.NoReply: Method call timed out");
    // Without an answer there is no id, so there is nothing to track.
    EXPECT_EQ(rig.backend->stats().tracked, 0u);

    rig.server->hold("Notify", false);
    // The timed-out call no longer takes up a place among the calls in flight, and this show goes
    // out as usual.
    rig.backend->show(toast("later"));
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1; }));
    EXPECT_EQ(summaries(rig.server->calls_of("Notify")), (std::vector<std::string>{"held", "later"}));
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST(DbusBackend, BusErrorsGiveOneLineEach) {
    SKIP_WITHOUT_BUS();
    struct Case {
        const char* member;
        const char* line;
    };
    const Case cases[] = {
        {"Notify", "WARN [notify-bus] Notify failed: org.example.Error.Full: too many toasts"},
        {"CloseNotification", "WARN [notify-bus] CloseNotification failed: org.example.Error.Full: too many toasts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        Logs logs;
        Rig rig;
        start_rig(rig);
        rig.backend->show(toast("before"));
        // The close below needs the server's id of "before", which is known once its Notify has
        // answered.
        ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1; }));
        // Only one of the two methods fails in each round. The other succeeds without a log line,
        // so the failing one accounts for the single warning.
        rig.server->answer_error(c.member, "org.example.Error.Full", "too many toasts");
        rig.backend->show(toast("after"));
        rig.backend->close({"before"});
        ASSERT_TRUE(logs.wait_for_lines(2));
        // Lets the calls still under way finish first, so that a surplus line would already be in
        // the log when it is compared.
        rig.backend->flush(2s);
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{server_line(*rig.server, "body, body-markup, icon-static"), c.line}));
    }
}

TEST(DbusBackend, AServerDyingMidBurstDropsTheQueueWithOneWarningAndTheNextOneIsAsked) {
    SKIP_WITHOUT_BUS();
    Logs logs;
    Rig rig;
    start_rig(rig);
    rig.server->hold("Notify", true);
    for (int i = 0; i < 40; ++i) rig.backend->show(toast(fmt::format("t{}", i)));
    ASSERT_TRUE(rig.server->wait_for_calls("Notify", DbusBackend::k_calls_in_flight));
    // Of the 40 shows, 16 are in flight and unanswered, and the other 24 stay in the queue.
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().queued_shows == 40 - DbusBackend::k_calls_in_flight; }));
    // Built from the first server while it is connected; the next one has another unique name and
    // needs its own line.
    const std::string first_line = server_line(*rig.server, "body, body-markup, icon-static");
    rig.server->drop_connection();
    ASSERT_TRUE(eventually([&] { return !rig.backend->available(); }));
    // The 16 open calls end together with their server. They give no warning of their own but
    // count in the one line: 16 + 24 = 40.
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().notify_in_flight == 0; }));

    auto next = NotificationServer::start(rig.bus->address(), {"body"});
    ASSERT_TRUE(next);
    ASSERT_TRUE(eventually([&] { return rig.backend->available(); }));
    rig.backend->show(toast("new", "everyone", "new", "<i>plain</i>"));
    ASSERT_TRUE((*next)->wait_for_calls("Notify", 1));
    // Capabilities belong to a server, so the new one is asked again. It lacks "body-markup", and
    // the body below arrives unescaped; the old server's answer would have escaped it.
    EXPECT_EQ((*next)->calls_of("GetCapabilities").size(), 1u);
    EXPECT_EQ((*next)->calls_of("Notify").at(0).body, "<i>plain</i>");
    EXPECT_EQ(rig.backend->stats().queued_shows, 0u);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{first_line,
                                        "WARN [notify-bus] the notification server left; 40 queued toasts dropped",
                                        server_line(**next, "body")}));
}

TEST(DbusBackend, AThousandToastsAgainstAHangingServerKeepTheNewest256AndEveryClose) {
    SKIP_WITHOUT_BUS();
    Logs logs;
    Rig rig;
    // The calls must stay held for the whole burst: a longer time-out here.
    start_rig(rig, markup_caps, 5s);
    // Shown and answered before the server hangs, so that there is an id to close later on.
    rig.backend->show(toast("kept"));
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1; }));
    rig.server->hold("Notify", true);
    const std::size_t in_flight = DbusBackend::k_calls_in_flight;
    for (std::size_t i = 0; i < in_flight; ++i) rig.backend->show(toast(fmt::format("t{}", i)));
    // Once these are held, all 16 places are taken and the bus thread can take no further show
    // from the queue. The numbers below are exact for that reason.
    ASSERT_TRUE(rig.server->wait_for_calls("Notify", 1 + in_flight));
    for (std::size_t i = in_flight; i < 1000; ++i) {
        rig.backend->show(toast(fmt::format("t{}", i)));
        // The bound holds after each single post, not just at the end of the burst.
        ASSERT_LE(rig.backend->stats().queued_shows, DbusBackend::k_queued_shows);
    }
    const auto stats = rig.backend->stats();
    EXPECT_EQ(stats.queued_shows, 256u);
    // 984 shows follow the 16 in flight. 256 of them remain and 728 were pushed out, the oldest
    // first.
    EXPECT_EQ(stats.dropped_shows, 1000 - in_flight - 256);

    // A close goes out while every Notify hangs.
    rig.backend->close({"kept"});
    // Closes do not wait for one of the 16 Notify places, so this one arrives although all of them
    // are taken.
    ASSERT_TRUE(rig.server->wait_for_calls("CloseNotification", 1));
    EXPECT_EQ(rig.server->calls_of("CloseNotification").at(0).id, 1u);

    rig.server->hold("Notify", false);
    // 1 for "kept", 16 that were held and 256 from the queue: 273 calls.
    ASSERT_TRUE(rig.server->wait_for_calls("Notify", 1 + in_flight + 256));
    const auto names = summaries(rig.server->calls_of("Notify"));
    std::vector<std::string> newest;
    for (std::size_t i = 1000 - 256; i < 1000; ++i) newest.push_back(fmt::format("t{}", i));
    // Skips "kept" and the 16 held calls. What follows has to be t744 to t999, in the order they
    // were posted.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1 + static_cast<long>(in_flight), names.end()), newest);
    // 728 toasts were dropped, but the full queue is reported once.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                server_line(*rig.server, "body, body-markup, icon-static"),
                                "WARN [notify-bus] the toast queue is full (256 toasts); dropping the oldest"}));
}

TEST(DbusBackend, ACloseThatOvertakesItsShowLeavesNothingOnScreen) {
    SKIP_WITHOUT_BUS();
    struct Case {
        const char* name;
        // Posts the show of "x" (and whatever keeps it from the server), then its close.
        std::function<void(DbusBackend&, NotificationServer&)> race;
        bool reaches_server;  // whether a Notify of "x" goes out at all
    };
    // As many fillers as there are Notify places: while they are held, the show of "x" cannot
    // leave the queue.
    const std::size_t fill = DbusBackend::k_calls_in_flight;
    std::vector<std::string> fillers;
    for (std::size_t i = 0; i < fill; ++i) fillers.push_back(fmt::format("f{}", i));
    // The places where a close can catch a show: its Notify unanswered, still in the queue, or
    // waiting for an earlier call of the same identifier. In the third case an empty queue means
    // that the second show has been taken out and waits behind the first. The last case does the
    // same through `retain`, by group.
    const Case cases[] = {
        {"the Notify is in flight",
         [](DbusBackend& backend, NotificationServer& server) {
             backend.show(toast("x"));
             ASSERT_TRUE(server.wait_for_calls("Notify", 1));
             backend.close({"x"});
         },
         true},
        {"the show is queued",
         [&](DbusBackend& backend, NotificationServer& server) {
             for (const auto& f : fillers) backend.show(toast(f));
             ASSERT_TRUE(server.wait_for_calls("Notify", fill));
             backend.show(toast("x"));
             backend.close({"x"});
         },
         false},
        {"the show waits behind its own earlier Notify",
         [](DbusBackend& backend, NotificationServer& server) {
             backend.show(toast("x"));
             ASSERT_TRUE(server.wait_for_calls("Notify", 1));
             backend.show(toast("x", "everyone", "x again"));
             ASSERT_TRUE(eventually([&] { return backend.stats().queued_shows == 0; }));
             backend.close({"x"});
         },
         true},
        {"a retain that drops its group",
         [](DbusBackend& backend, NotificationServer& server) {
             backend.show(toast("x", "other-context"));
             ASSERT_TRUE(server.wait_for_calls("Notify", 1));
             backend.retain({"everyone"});
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The calls have to stay held until the close has been posted; at 200 ms they might time
        // out first.
        start_rig(rig, markup_caps, 5s);
        rig.server->hold("Notify", true);
        c.race(*rig.backend, *rig.server);
        rig.server->hold("Notify", false);
        rig.backend->flush(5s);
        ASSERT_TRUE(eventually([&] { return rig.backend->stats().notify_in_flight == 0; }));
        // The answer to a late Notify can itself cause a close, since the id is not known any
        // earlier. Once the last answer is in, a second flush waits for that close as well.
        rig.backend->flush(5s);
        // Whichever way the race went, no toast of "x" stays on the screen.
        std::set<std::uint32_t> fillers_shown;
        bool x_notified = false;
        for (const auto& n : rig.server->calls_of("Notify")) {
            // Summaries are the identifiers here, so the first letter tells fillers from "x"; "x
            // again" counts as "x" too.
            if (n.summary.starts_with("f")) fillers_shown.insert(n.id);
            x_notified = x_notified || n.summary.starts_with("x");
        }
        EXPECT_EQ(x_notified, c.reaches_server);
        // Exactly the fillers remain: "x" is gone, and no close hit another toast. In the cases
        // without fillers, both sets are empty.
        EXPECT_EQ(rig.server->open(), fillers_shown);
    }
}

TEST(DbusBackend, AShowAfterItsCloseIsShown) {
    SKIP_WITHOUT_BUS();
    Rig rig;
    start_rig(rig);
    rig.backend->show(toast("x"));
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1; }));
    rig.backend->close({"x"});
    // Posted after the close and so stamped later: the close must take down the first toast and
    // leave this one alone.
    rig.backend->show(toast("x", "everyone", "x again"));
    ASSERT_TRUE(rig.server->wait_for_calls("Notify", 2));
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1; }));
    EXPECT_EQ(rig.server->calls_of("CloseNotification").size(), 1u);
    EXPECT_EQ(rig.server->open().size(), 1u);
    // The id of the closed toast is not used again; this is a new toast, not a replacement.
    EXPECT_EQ(rig.server->calls_of("Notify").at(1).replaces_id, 0u);
}

TEST(DbusBackend, TheMapKeepsTheNewest1024AndForgetsWhatTheServerClosed) {
    SKIP_WITHOUT_BUS();
    Rig rig;
    start_rig(rig);
    // In rounds that the queue holds.
    for (int round = 0; round < 11; ++round) {
        // 100 a round stays under the queue's 256, so no show is dropped. The server counts its
        // ids from 1, so t0 has id 1 and t1099 has id 1100.
        for (int i = 0; i < 100; ++i) rig.backend->show(toast(fmt::format("t{}", round * 100 + i)));
        ASSERT_TRUE(rig.server->wait_for_calls("Notify", static_cast<std::size_t>(round + 1) * 100));
    }
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().notify_in_flight == 0; }));
    // 1100 toasts were shown and 1024 are remembered, so the oldest 76, t0 to t75, are forgotten.
    EXPECT_EQ(rig.backend->stats().tracked, 1024u);

    // The oldest is forgotten: its close has no id to send.
    rig.backend->close({"t0", "t75"});
    rig.backend->close({"t1099"});
    rig.backend->flush(5s);
    const auto closes = rig.server->calls_of("CloseNotification");
    // t0 and t75, the first and the last of those forgotten, send nothing. The one call is for
    // t1099.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].id, 1100u);
    EXPECT_EQ(rig.backend->stats().tracked, 1023u);

    // The server closed t1098 (id 1099) on its own: a new show starts afresh.
    rig.server->emit_closed(1099, 2);
    // The server's signal takes the entry out with no close from our side, so the count falls from
    // 1023 to 1022.
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1022u; }));
    rig.backend->show(toast("t1098"));
    rig.backend->show(toast("t1097"));
    ASSERT_TRUE(rig.server->wait_for_calls("Notify", 1102));
    const auto notify = rig.server->calls_of("Notify");
    // Index 1100 is the first show after the rounds: t1098 was closed by the server and starts
    // anew, while t1097 is still tracked and replaces its id 1098.
    EXPECT_EQ(notify[1100].replaces_id, 0u);
    EXPECT_EQ(notify[1101].replaces_id, 1098u);
}

TEST(DbusBackend, RetainClosesTheOtherGroupsAndTheExitFlushWaitsForItsCloses) {
    SKIP_WITHOUT_BUS();
    Rig rig;
    start_rig(rig);
    rig.backend->show(toast("a", "g1"));
    rig.backend->show(toast("b", "g2"));
    rig.backend->show(toast("c", "everyone"));
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 3; }));
    const auto notify = rig.server->calls_of("Notify");
    // The ids are taken from what the server handed out, so the checks below do not depend on
    // their values.
    std::map<std::string, std::uint32_t> id_of;
    for (const auto& n : notify) id_of[n.summary] = n.id;

    rig.backend->retain({"g1", "everyone"});
    ASSERT_TRUE(rig.server->wait_for_calls("CloseNotification", 1));
    rig.backend->flush(2s);
    // After the flush a second close would have arrived too, so exactly one shows that "a" and "c"
    // were left alone.
    EXPECT_EQ(rig.server->calls_of("CloseNotification").size(), 1u);
    EXPECT_EQ(rig.server->calls_of("CloseNotification").at(0).id, id_of["b"]);

    // The exit: nothing kept, and the closes have reached the server when flush returns.
    rig.backend->retain({});
    rig.backend->flush(500ms);
    std::set<std::uint32_t> closed;
    for (const auto& c : rig.server->calls_of("CloseNotification")) closed.insert(c.id);
    EXPECT_EQ(closed, (std::set<std::uint32_t>{id_of["a"], id_of["b"], id_of["c"]}));
    EXPECT_TRUE(rig.server->open().empty());
}

TEST(DbusBackend, TheExitFlushAgainstAHangingServerEndsAtItsLimit) {
    SKIP_WITHOUT_BUS();
    Rig rig;
    // A call time-out far beyond the flush's limit: flush must not wait for it.
    start_rig(rig, markup_caps, 10s);
    rig.backend->show(toast("a"));
    ASSERT_TRUE(eventually([&] { return rig.backend->stats().tracked == 1; }));
    // The close is sent but not answered, so the flush has something to wait for until its limit.
    rig.server->hold("CloseNotification", true);
    rig.backend->retain({});
    const auto started = std::chrono::steady_clock::now();
    rig.backend->flush(500ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, 1500ms);  // not the call's 10 s
    EXPECT_GE(waited, 400ms);   // it did wait for the held close
    // The close did reach the server, although the flush gave up waiting for its answer.
    EXPECT_TRUE(rig.server->wait_for_calls("CloseNotification", 1));
}

TEST(DbusBackend, ReconnectsAfterTheBusComesBack) {
    SKIP_WITHOUT_BUS();
    Logs logs;
    Rig rig;
    start_rig(rig);
    const std::string first_line = server_line(*rig.server, "body, body-markup, icon-static");
    rig.bus->crash();
    ASSERT_TRUE(eventually([&] { return !rig.backend->available(); }));
    rig.server.reset();
    // With waits of 50 ms and then 100 ms, at least two attempts fall into this time.
    std::this_thread::sleep_for(300ms);  // attempts against no bus; none may warn again
    // The backend keeps the address it was started with, so the bus has to come back at the same
    // one.
    ASSERT_TRUE(rig.bus->restart());
    auto server = NotificationServer::start(rig.bus->address(), {"body"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(eventually([&] { return rig.backend->available(); }));
    rig.backend->show(toast("back"));
    ASSERT_TRUE((*server)->wait_for_calls("Notify", 1));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], first_line);
    // The reason in the middle is the system's and may vary, so only the start and the end of the
    // line are compared.
    EXPECT_EQ(lines[1].rfind("WARN [notify-bus] lost the session bus: ", 0), 0u) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("; 0 queued toasts dropped")) << lines[1];
    EXPECT_EQ(lines[2], server_line(**server, "body"));
}

}  // namespace
}  // namespace bc::platform::os::notifications
