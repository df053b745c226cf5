// The transport with Debian's real Chromium (headless shell): start, sessions,
// profile lock outcomes, stops, and what a profile keeps across a restart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/cef/chromium/connection.hpp"
#include "platform/cef/chromium/profile_lock.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::chromium {
namespace {

using namespace std::chrono_literals;
using testing::ChromiumFixture;
using testing::EndRecorder;
using testing::eventually;

// Tests that need Chromium's own clean exit (its profile written out) give it
// this long before SIGKILL: Browser.close takes 0.1 s here, but more than 2 s
// with eight Chromiums on two cores.
constexpr auto k_test_close_grace = 20s;

// Drives a real headless Chromium through DevToolsConnection and checks what comes back: replies,
// events, log lines, end records and process state. The fixture captures the log and opens
// connections on profile folders. A typical test opens one, creates a page target, attaches a flat
// session to it and evaluates script there. Handlers store what they receive under a mutex, and
// the test body reads it under the same mutex, polling with eventually() where nothing else orders
// the two. Other tests work at process level, with signals, /proc and a hand-made orphan, to pin
// down who may hold a profile and how an end is reported.
class RealChromium : public ChromiumFixture {
protected:
    void SetUp() override {
        ChromiumFixture::SetUp();
        // Installed after the base set-up and at Debug level, so the INFO and WARN lines that
        // tests look for are both captured.
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Debug);
    }
    void TearDown() override {
        // The capture logger goes before the base tear-down, so what that logs no longer lands in
        // m_logs.
        log::testing::replace_logger(nullptr, log::Level::Off);
        ChromiumFixture::TearDown();
    }

    // Gives null after recording a non-fatal failure, so a caller has to ASSERT on the result
    // before using it. Tests that expect a refusal call DevToolsConnection::open themselves,
    // because this helper would count it as a failure.
    std::unique_ptr<DevToolsConnection> open(const std::filesystem::path& folder,
                                             DevToolsConnection::Handlers handlers = {}) {
        auto connection = DevToolsConnection::open(real_launch(folder), std::move(handlers));
        if (!connection) {
            ADD_FAILURE() << connection.error().to_string();
            return nullptr;
        }
        watch_group((*connection)->pid());
        // The connection is a unique_ptr inside the result object, so it has to be moved out
        // explicitly.
        return std::move(*connection);
    }

    // Creates a page target and attaches a flat session to it.
    std::string attach_page(DevToolsConnection& c, Json create = Json{{"url", "about:blank"}}) {
        // Two steps: createTarget yields a targetId, and attachToTarget turns that into a
        // sessionId. With "flatten" the session's traffic shares the one connection and is told
        // apart by its sessionId. On failure the result is an empty string, which as a session
        // would address the browser itself, so callers should check it.
        auto target = c.call("Target.createTarget", std::move(create));
        EXPECT_TRUE(target) << target.error().message;
        if (!target) return {};
        auto attached = c.call("Target.attachToTarget", Json{{"targetId", (*target)["targetId"]}, {"flatten", true}});
        EXPECT_TRUE(attached) << attached.error().message;
        return attached ? (*attached)["sessionId"].get<std::string>() : std::string();
    }

    // "returnByValue" makes Chromium send the value as JSON instead of a handle to an object, and
    // "awaitPromise" lets an expression give a promise and still yield its settled value. An
    // expression without a value, such as one ending in undefined, comes back as null, as does a
    // failed call, which also records a failure.
    Json evaluate(DevToolsConnection& c, const std::string& session, const std::string& expression) {
        auto r = c.call("Runtime.evaluate",
                        Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
        EXPECT_TRUE(r) << r.error().message;
        return r ? (*r)["result"].value("value", Json()) : Json();
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
};

TEST_F(RealChromium, StartsAnswersGetVersionAndStops) {
    BC_REQUIRE_CHROMIUM();
    EndRecorder ends;
    auto folder = profile("p");
    auto c = open(folder, recording(ends));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->version().product.starts_with("HeadlessChrome/")) << c->version().product;
    EXPECT_EQ(c->version().protocol_version, "1.3");
    bool logged = false;
    // The whole log is searched, since other lines may come before this one. Only the start is
    // compared, which leaves the end of the line free to change.
    for (const auto& line : m_logs->take()) {
        logged = logged ||
                 (line.starts_with("INFO brindlecourt_lib::platform::cef::chromium Chromium " + c->version().product +
                                   " (protocol 1.3, pid " + std::to_string(c->pid()) + ") runs on " + folder.string()));
    }
    EXPECT_TRUE(logged);
    // Started without a URL: no page exists until one is made.
    auto targets = c->call("Target.getTargets");
    ASSERT_TRUE(targets);
    // An explicit empty array is expected: a reply without the field would give null here, and
    // null is not equal to [].
    EXPECT_EQ((*targets)["targetInfos"], Json::array());

    c->close(k_test_close_grace);
    // Read without polling: close() must have delivered the end record by the time it returns.
    auto recorded = ends.take();
    // One end, reported once, even though the stop was asked for and the process exit was seen
    // too.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].cause, ChromiumEndCause::Stopped);
    EXPECT_EQ(recorded[0].reason, "stopped");
    EXPECT_EQ(recorded[0].exit_code, 0);
}

TEST_F(RealChromium, SessionsEventsAndPassThroughIdsStayApart) {
    BC_REQUIRE_CHROMIUM();
    // These locals come before the connection, so they are destroyed after it. The handlers hold
    // references to them and may run as long as the connection lives.
    std::mutex mutex;
    std::vector<DevToolsEvent> events;
    std::vector<Json> pass_through;
    DevToolsConnection::Handlers handlers;
    handlers.on_event = [&](const DevToolsEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    };
    handlers.on_pass_through_reply = [&](const Json& reply) {
        std::lock_guard lock(mutex);
        pass_through.push_back(reply);
    };
    auto c = open(profile("p"), std::move(handlers));
    ASSERT_TRUE(c);
    const std::string session = attach_page(*c);
    ASSERT_FALSE(session.empty());

    // Chromium announces contexts that already exist while it handles this command, ahead of the
    // reply. The check below therefore doesn't poll: events that precede a reply must have reached
    // on_event before call() returns.
    ASSERT_TRUE(c->call("Runtime.enable", nullptr, session));
    {
        std::lock_guard lock(mutex);
        bool seen = false;
        for (const auto& e : events) {
            // The session is compared as well as the method, so an event delivered under the wrong
            // session would not count.
            seen = seen || (e.method == "Runtime.executionContextCreated" && e.session_id == session);
        }
        EXPECT_TRUE(seen);
    }
    EXPECT_EQ(evaluate(*c, session, "1+1"), 2);

    // The caller's id 1000003 and our own ids live side by side.
    ASSERT_TRUE(
        c->send_pass_through(R"({"id":1000003,"method":"Runtime.evaluate","params":{"expression":"2+2"}})", session));
    // Runs while the pass-through answer may still be on its way. Getting 6 and not 4 shows that
    // the two answers were not swapped.
    EXPECT_EQ(evaluate(*c, session, "3+3"), 6);
    // send_pass_through doesn't wait for the answer, which arrives through the handler, so this
    // has to poll.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !pass_through.empty();
    }));
    {
        std::lock_guard lock(mutex);
        // Exactly one: the replies to our own evaluations, 1+1 and 3+3, must not reach the
        // pass-through handler.
        ASSERT_EQ(pass_through.size(), 1u);
        EXPECT_EQ(pass_through[0]["id"], 1000003);
        // The outer "result" is the protocol's reply, the inner one is the value object that
        // Runtime.evaluate returns.
        EXPECT_EQ(pass_through[0]["result"]["result"]["value"], 4);
        EXPECT_EQ(pass_through[0]["sessionId"], session);
    }

    // A page's value nested deeper than the pipe allows costs only its command.
    auto deep =
        c->call("Runtime.evaluate",
                Json{{"expression", "(() => { let o = 1; for (let i = 0; i < 100; i++) o = [o]; return o; })()"},
                     {"returnByValue", true}},
                session);
    // The script wraps 1 in 100 arrays, well past the limit of 64 even before the reply's own
    // levels are counted.
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "the answer is nested deeper than 64 levels");
    // The same session still answers, so the refused reply did not end the connection or leave it
    // out of step.
    EXPECT_EQ(evaluate(*c, session, "4+4"), 8);

    auto unknown = c->call("Nothing.here");
    ASSERT_FALSE(unknown);
    // This error is Chromium's own answer, passed on with its code and text: -32601 is what
    // JSON-RPC uses for an unknown method.
    EXPECT_EQ(unknown.error().kind, DevToolsFailure::Protocol);
    EXPECT_EQ(unknown.error().code, -32601);
    EXPECT_EQ(unknown.error().message, "'Nothing.here' wasn't found");
}

// A command in flight when its page goes is answered, not kept waiting.
TEST_F(RealChromium, ACommandInFlightWhenItsSessionDetachesIsAnswered) {
    BC_REQUIRE_CHROMIUM();
    auto c = open(profile("p"));
    ASSERT_TRUE(c);
    // Done by hand instead of with attach_page(), because closing the page later needs the
    // targetId, which that helper doesn't return.
    auto target = c->call("Target.createTarget", Json{{"url", "about:blank"}});
    ASSERT_TRUE(target);
    const std::string target_id = (*target)["targetId"].get<std::string>();
    auto attached = c->call("Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}});
    ASSERT_TRUE(attached);
    const std::string session = (*attached)["sessionId"].get<std::string>();
    // A baseline, so the checks below measure the change this one command makes and don't assume
    // that nothing else is waiting.
    const std::size_t before = c->waiting_replies();
    std::mutex mutex;
    // Empty means that no answer has come yet, which differs from an answer that holds an error.
    std::optional<DevToolsResult> answer;
    // A promise that never settles: Chromium answers only when the page goes.
    ASSERT_TRUE(c->send("Runtime.evaluate", Json{{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
                        session, [&](DevToolsResult r) {
                            std::lock_guard lock(mutex);
                            answer = std::move(r);
                        }));
    // Can be read straight away: send() doesn't wait, and the promise can't settle, so the command
    // is still pending.
    EXPECT_EQ(c->waiting_replies(), before + 1);
    // Sent without a session, so it goes to the browser and doesn't depend on the page that it
    // closes.
    ASSERT_TRUE(c->call("Target.closeTarget", Json{{"targetId", target_id}}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }));
    {
        std::lock_guard lock(mutex);
        // The dereference matters: the optional is filled by now, and what must be false is the
        // result inside it, meaning that the command failed.
        EXPECT_FALSE(*answer);
    }
    // Polled, so the test doesn't depend on whether the count drops before or after the handler
    // runs. A count that stayed higher would mean an answered command was still being tracked.
    EXPECT_TRUE(eventually([&] { return c->waiting_replies() == before; }));
    // The browser's own session goes on.
    EXPECT_TRUE(c->call("Target.getTargets"));
}

TEST_F(RealChromium, ASecondInstanceOnAHeldProfileIsRefused) {
    BC_REQUIRE_CHROMIUM();
    auto folder = profile("p");
    auto first = open(folder);
    ASSERT_TRUE(first);
    // The headless shell takes no profile lock of its own; ours is on fd 5.
    EXPECT_FALSE(std::filesystem::exists(folder / "SingletonLock"));
    // The link under /proc shows which file that process has open on the descriptor, so this
    // proves that Chromium itself carries the lock file, not just this test process.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(first->pid()) + "/fd/5"),
              folder / k_profile_lock_file);
    auto second = DevToolsConnection::open(real_launch(folder), {});
    ASSERT_FALSE(second);
    // The pid in the message has to be that of the running holder, so the text is built from the
    // first connection.
    EXPECT_EQ(second.error().to_string(), "failed to start Chromium on " + folder.string() +
                                              ": the profile is in use by another Chromium (pid " +
                                              std::to_string(first->pid()) + ")");
    // The refused attempt must leave the running instance usable.
    EXPECT_TRUE(first->call("Browser.getVersion"));
}

TEST_F(RealChromium, AnOrphanOfOursOnTheProfileIsStoppedFirst) {
    BC_REQUIRE_CHROMIUM();
    auto folder = profile("p");
    // The orphan: started as ours are (own session, the pipe on fd 3 and 4,
    // the profile's lock on fd 5) by a child that then exits, so its parent is
    // init. It lives on because this test keeps the other ends of its pipe.
    auto lock = take_profile_lock(folder, 0ms);
    ASSERT_TRUE(lock) << lock.error().to_string();
    // Arguments are prepared before the fork, which leaves the child little to do but rearrange
    // descriptors and exec.
    auto args = chromium_arguments(real_launch(folder), ::geteuid());
    ASSERT_TRUE(args);
    std::vector<char*> argv;
    // These pointers lead into the strings in args, so args must stay alive and unchanged until
    // execv.
    for (auto& a : *args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Index 0 of each socket pair stays with the test and index 1 goes to Chromium. All are
    // close-on-exec, so only the copies made on purpose below reach the new program.
    int commands[2], replies[2], report[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replies), 0);
    // Brings the orphan's pid back: it is a grandchild, so fork() doesn't give its pid to this
    // process.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second fork makes the orphan. Its parent exits right after reporting the pid, which
        // leaves it without the parent that started it.
        pid_t orphan = ::fork();
        if (orphan == 0) {
            ::setsid();
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            // First copied to numbers from 10 up, because an original may itself sit on 3, 4 or 5.
            // If replies[1] were 3, putting the command socket on 3 directly would destroy it. The
            // copies made by dup2 are not close-on-exec, so 3, 4 and 5 survive the exec, and
            // close_range then drops everything from 6 up, these copies included.
            int c = ::fcntl(commands[1], F_DUPFD, 10), r = ::fcntl(replies[1], F_DUPFD, 10),
                l = ::fcntl(lock->get(), F_DUPFD, 10);
            ::dup2(c, 3);
            ::dup2(r, 4);
            ::dup2(l, 5);
            ::syscall(SYS_close_range, 6U, ~0U, 0U);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ssize_t ignored = ::write(report[1], &orphan, sizeof orphan);
        (void)ignored;
        ::_exit(0);
    }
    // Once the middle child is reaped, the orphan has lost its parent for certain. The pid was
    // written before that exit, so the read below finds it waiting in the pipe.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    pid_t orphan = 0;
    ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(report[0]);
    ::close(report[1]);
    ::close(commands[1]);
    ::close(replies[1]);
    watch_group(orphan);
    // This process took the lock, so the orphan has to be written in as its holder before this
    // process lets go.
    ASSERT_TRUE(record_lock_holder(lock->get(), orphan));
    // Closes only this process's descriptor. The orphan has the same lock file open on fd 5, so
    // the profile still has a holder.
    lock->reset();
    // It is up once it answers.
    const char request[] = "{\"id\":1,\"method\":\"Browser.getVersion\"}";
    // sizeof counts the terminating zero byte, and that is wanted: messages on Chromium's
    // debugging pipe end with one. MSG_NOSIGNAL turns a dead peer into a failed send instead of a
    // SIGPIPE that would end the test program.
    ASSERT_EQ(::send(commands[0], request, sizeof request, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request));
    char reply[4096];
    // Any bytes will do. The content isn't parsed, since an answer of any kind shows that start-up
    // is over.
    ASSERT_GT(::recv(replies[0], reply, sizeof reply, 0), 0);
    EXPECT_TRUE(is_orphaned_chromium(orphan, folder));

    // The same kind of call is refused in the test above, where the holder still has its parent.
    // Here it must succeed.
    auto c = open(folder);
    ASSERT_TRUE(c);
    // Checked without polling, so the orphan must be gone by the time open() returns. The test's
    // pipe ends are still open at this point, so it did not leave because its pipe closed.
    EXPECT_FALSE(process_running(orphan));
    bool logged = false;
    for (const auto& line : m_logs->take()) {
        logged = logged || line == "WARN brindlecourt_lib::platform::cef::chromium stopped an orphaned Chromium (pid " +
                                       std::to_string(orphan) + ") on " + folder.string();
    }
    EXPECT_TRUE(logged);
    // Our own live instance is no orphan.
    EXPECT_FALSE(is_orphaned_chromium(c->pid(), folder));
    ::close(commands[0]);
    ::close(replies[0]);
}

TEST_F(RealChromium, AStoppedChromiumStillStopsWithinTheGrace) {
    BC_REQUIRE_CHROMIUM();
    EndRecorder ends;
    auto c = open(profile("p"), recording(ends));
    ASSERT_TRUE(c);
    // The negative pid signals the whole process group. A stopped process can't act on a request
    // to close, but SIGKILL still works on it.
    ASSERT_EQ(::kill(-c->pid(), SIGSTOP), 0);
    // Short on purpose: the frozen browser uses up the whole grace.
    c->close(200ms);
    auto recorded = ends.take();
    ASSERT_EQ(recorded.size(), 1u);
    // Still a stop and not a crash, although SIGKILL ended it, because close() had been called.
    // The reason and the signal tell how it went.
    EXPECT_EQ(recorded[0].cause, ChromiumEndCause::Stopped);
    EXPECT_EQ(recorded[0].reason, "stopped (killed after the 200 ms grace)");
    EXPECT_EQ(recorded[0].signal, SIGKILL);
}

TEST_F(RealChromium, KillingChromiumIsReportedAsACrash) {
    BC_REQUIRE_CHROMIUM();
    EndRecorder ends;
    auto c = open(profile("p"), recording(ends));
    ASSERT_TRUE(c);
    // The positive pid hits only the main process. No close() came first, and that is what makes
    // this end a crash.
    ASSERT_EQ(::kill(c->pid(), SIGKILL), 0);
    // Nothing in the test waits for the exit, so the connection has to notice it by itself.
    ASSERT_TRUE(eventually([&] { return c->ended(); }));
    auto recorded = ends.take();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(recorded[0].crashed());
    EXPECT_EQ(recorded[0].reason, "Chromium was killed by signal 9");
}

// Width and height from the IHDR chunk of a base64 PNG.
std::pair<unsigned, unsigned> png_size(std::string_view base64) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    unsigned bits = 0;
    int count = 0;
    // 32 characters of 6 bits are 192 bits, which is 24 bytes: just enough to reach the end of the
    // height field, so the rest of the image is never decoded.
    for (char ch : base64.substr(0, 32)) {
        bits = (bits << 6) | static_cast<unsigned>(alphabet.find(ch));
        count += 6;
        // A byte is taken as soon as 8 bits are there. After one character count is 6 and nothing
        // comes out; after two it is 12, so the upper 8 bits form a byte and 4 stay for the next.
        // Bits already used remain higher up in the variable and are masked off.
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
        }
    }
    // Input too short to hold both fields gives 0 by 0, which no expected size matches.
    if (bytes.size() < 24) return {0, 0};
    // PNG stores its numbers with the highest byte first: 640 is 00 00 02 80, so 2 * 256 + 128.
    auto be32 = [&](std::size_t at) {
        return (unsigned{bytes[at]} << 24) | (unsigned{bytes[at + 1]} << 16) | (unsigned{bytes[at + 2]} << 8) |
               unsigned{bytes[at + 3]};
    };
    // The 8-byte signature, the chunk length and the chunk type take the first 16 bytes. Width
    // follows at 16 and height at 20.
    return {be32(16), be32(20)};
}

// A loopback page server for one test: every request gets a small page;
// "/set" also sets a persistent and a session cookie.
class TinyPageServer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Tests
    // running in parallel therefore don't compete for a fixed port.
    TinyPageServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "page server: " << std::strerror(errno);
        }
        m_port = ntohs(addr.sin_port);
        // Started last, when the listener and the port are set, because serve() uses the listener
        // from its first step.
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes the thread from accept4 with an error, which ends serve().
    // The descriptor is closed only after the join, so its number can't be reused while the thread
    // may still pass it to accept4.
    ~TinyPageServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    // An empty path gives the bare origin without a trailing slash, the form in which the
    // permission test passes it.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

private:
    // Handles one connection at a time. The receive timeout keeps a connection that sends nothing
    // from blocking the ones behind it: each recv gives up after 2 s.
    void serve() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            timeval limit{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers, or until 64 KiB have arrived
            // without one. A request body is not waited for.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // Covers a closed peer, an error and the timeout alike. The page is sent in each
                // case, based on what has arrived.
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The space after the path makes the match exact: "GET /settings " doesn't count.
            const bool set = request.starts_with("GET /set ");
            const std::string body = "<html><head><title>t</title></head><body>page</body></html>";
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
            // Max-Age makes the first cookie persistent, for a day. The second has no lifetime, so
            // it is a session cookie.
            if (set) response += "Set-Cookie: persist=p1; Max-Age=86400; Path=/\r\nSet-Cookie: sess=s1; Path=/\r\n";
            response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST_F(RealChromium, AProfileKeepsPersistentStateButNotSessionCookiesOrPermissionOverrides) {
    BC_REQUIRE_CHROMIUM();
    // One server for both runs: the port is part of the origin, so a new one would hide the first
    // run's localStorage.
    TinyPageServer server;
    auto folder = profile("p");
    // Gives "cookies|localStorage value|permission state" in one string, so a single comparison
    // covers all three.
    const std::string state =
        "Promise.all([navigator.permissions.query({name:'geolocation'})]).then(([g]) => "
        "document.cookie + '|' + localStorage.getItem('k') + '|' + g.state)";
    auto visit = [&](DevToolsConnection& c, const std::string& path) {
        std::string session = attach_page(c);
        EXPECT_TRUE(c.call("Page.enable", nullptr, session));
        auto nav = c.call("Page.navigate", Json{{"url", server.url(path)}}, session);
        // A failed navigation still counts as an answered command and carries "errorText", so both
        // are checked.
        EXPECT_TRUE(nav && !nav->contains("errorText")) << (nav ? nav->dump() : nav.error().message);
        return session;
    };
    {
        // The inner scope destroys the first connection before the profile is opened again.
        auto c = open(folder);
        ASSERT_TRUE(c);
        std::string session = visit(*c, "/set");
        // setItem gives undefined, so the trailing 1 supplies a value to compare.
        EXPECT_EQ(evaluate(*c, session, "localStorage.setItem('k', 'v1'); 1"), 1);
        ASSERT_TRUE(c->call("Browser.setPermission", Json{{"permission", {{"name", "geolocation"}}},
                                                          {"setting", "granted"},
                                                          {"origin", server.url("")}}));
        EXPECT_EQ(evaluate(*c, session, state), "persist=p1; sess=s1|v1|granted");
        c->close(k_test_close_grace);
    }
    auto c = open(folder);
    ASSERT_TRUE(c);
    // "/read" sets no cookies, so whatever the page sees now comes out of the profile.
    std::string session = visit(*c, "/read");
    // The session cookie is gone and the granted permission is back to "prompt", while the
    // persistent cookie and localStorage are still there.
    EXPECT_EQ(evaluate(*c, session, state), "persist=p1|v1|prompt");
}

TEST_F(RealChromium, WindowBoundsSetTheViewportAndScreenshotsFollow) {
    BC_REQUIRE_CHROMIUM();
    auto c = open(profile("p"));
    ASSERT_TRUE(c);
    auto target = c->call("Target.createTarget",
                          Json{{"url", "about:blank"}, {"newWindow", true}, {"width", 900}, {"height", 600}});
    ASSERT_TRUE(target);
    auto attached = c->call("Target.attachToTarget", Json{{"targetId", (*target)["targetId"]}, {"flatten", true}});
    ASSERT_TRUE(attached);
    const std::string session = (*attached)["sessionId"];
    // The size asked for is the size of the page itself; nothing is taken off for a frame or
    // toolbar.
    EXPECT_EQ(evaluate(*c, session, "[innerWidth, innerHeight]"), Json::parse("[900,600]"));
    auto window = c->call("Browser.getWindowForTarget", Json{{"targetId", (*target)["targetId"]}});
    ASSERT_TRUE(window);
    // The page learns of its new size some time after this is answered, hence the polling below.
    ASSERT_TRUE(c->call("Browser.setWindowBounds",
                        Json{{"windowId", (*window)["windowId"]}, {"bounds", {{"width", 640}, {"height", 480}}}}));
    ASSERT_TRUE(
        eventually([&] { return evaluate(*c, session, "[innerWidth, innerHeight]") == Json::parse("[640,480]"); }));
    // Both ways of capturing are tried, and the trace tells which one failed. The image is exactly
    // as large as the viewport, so one CSS pixel is one image pixel.
    for (bool from_surface : {true, false}) {
        SCOPED_TRACE(from_surface);
        auto shot = c->call("Page.captureScreenshot", Json{{"format", "png"}, {"fromSurface", from_surface}}, session);
        ASSERT_TRUE(shot) << shot.error().message;
        EXPECT_EQ(png_size((*shot)["data"].get<std::string>()), (std::pair<unsigned, unsigned>{640, 480}));
    }
}

TEST_F(RealChromium, PopupsAttachThroughTheBrowserSessionsAutoAttach) {
    BC_REQUIRE_CHROMIUM();
    std::mutex mutex;
    std::vector<DevToolsEvent> attached;
    // The handler needs the connection to send on, but handlers are built before it exists. It is
    // filled in right after open(), ahead of the first command that can cause an attach event.
    DevToolsConnection* self = nullptr;
    DevToolsConnection::Handlers handlers;
    handlers.on_event = [&](const DevToolsEvent& e) {
        if (e.method != "Target.attachedToTarget") return;
        std::lock_guard lock(mutex);
        attached.push_back(e);
        // A paused pop-up holds its opener's window.open until it runs.
        if (e.params.value("waitingForDebugger", false)) {
            (void)self->send("Runtime.runIfWaitingForDebugger", nullptr, e.params["sessionId"].get<std::string>(),
                             nullptr);
        }
    };
    auto c = open(profile("p"), std::move(handlers));
    ASSERT_TRUE(c);
    self = c.get();
    auto target = c->call("Target.createTarget", Json{{"url", "about:blank"}});
    ASSERT_TRUE(target);
    const std::string opener = (*target)["targetId"];
    auto session = c->call("Target.attachToTarget", Json{{"targetId", opener}, {"flatten", true}});
    ASSERT_TRUE(session);
    const std::string page = (*session)["sessionId"];
    // Asks the browser for its targets and keeps those opened by our page. This finds pop-ups
    // whether or not a session is attached to them.
    auto popups = [&] {
        std::vector<Json> out;
        auto targets = c->call("Target.getTargets");
        EXPECT_TRUE(targets);
        for (const auto& t : (*targets)["targetInfos"]) {
            if (t.value("openerId", "") == opener) out.push_back(t);
        }
        return out;
    };

    // On the page's own session, auto-attach covers its frames and workers,
    // not the pages it opens.
    const Json auto_attach{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
    ASSERT_TRUE(c->call("Target.setAutoAttach", auto_attach, page));
    // A blocked pop-up would give "null" here, so the text proves that a window was opened.
    EXPECT_EQ(evaluate(*c, page, "String(window.open('about:blank#1'))"), "[object Window]");
    auto first = popups();
    ASSERT_EQ(first.size(), 1u);
    // The page's own auto-attach left the pop-up alone.
    EXPECT_EQ(first[0]["attached"], false);

    // On the browser's session it attaches the pages there are (running) and
    // every new one, paused, naming its opener.
    ASSERT_TRUE(c->call("Target.setAutoAttach", auto_attach));
    // This returns only because the handler lets the paused pop-up run; without that the
    // evaluation would keep waiting.
    EXPECT_EQ(evaluate(*c, page, "String(window.open('about:blank#2'))"), "[object Window]");
    // Held to the end of the test, so no command may follow: an event handler would block on this
    // mutex. Being declared after the connection, the lock is released before that is destroyed.
    std::lock_guard lock(mutex);
    std::vector<DevToolsEvent> paused;
    for (const auto& a : attached) {
        // An empty session id means that the event came on the browser's own session.
        EXPECT_EQ(a.session_id, "");
        if (a.params["waitingForDebugger"] == true) paused.push_back(a);
    }
    // A lower bound, because the explicit attachToTarget at the start is recorded by the handler
    // as well.
    EXPECT_GE(attached.size(), 3u);  // the opener, the first pop-up, the second
    // Pages that were already open attach while running, so only the second pop-up was paused.
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].params["targetInfo"]["openerId"], opener);
    EXPECT_NE(paused[0].params["targetInfo"]["targetId"], first[0]["targetId"]);
}

}  // namespace
}  // namespace bc::platform::cef::chromium
