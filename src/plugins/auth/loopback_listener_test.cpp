/*
 * Drives the listener over real loopback sockets, with raw request text in and the raw answer out,
 * so that the exact status lines and headers are checked. The helpers build on each other: `get`
 * composes a request, `raw_exchange` sends it and reads until the connection closes, and a failed
 * connect shows up as the text "refused". `Started` turns the handler call into a future that
 * tests can wait on. The last test covers the port registry around the listener and moves time by
 * hand with a manual clock.
 */
#include "plugins/auth/loopback_listener.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "plugins/auth/callback_server.hpp"
#include "plugins/auth/testing/wait.hpp"
#include "runtime/runtime.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::auth {
namespace {

constexpr std::string_view page = "<!doctype html><p>done</p>";

// Gives a descriptor of -1 when the connection fails, which the callers test for. The receive
// limit of five seconds turns a listener that does not close into a failed check rather than a
// test that hangs.
util::UniqueFd connect_to(const char* address, std::uint16_t port) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval limit{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return util::UniqueFd();
    return fd;
}

// Sends the bytes and reads the answer until the listener closes.
std::string raw_exchange(std::uint16_t port, std::string_view bytes) {
    auto fd = connect_to("127.0.0.1", port);
    // A text that no HTTP answer equals, so that a closed port can be told from a connection
    // dropped without an answer, which gives an empty string.
    if (fd.get() < 0) return "refused";
    (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        // Ends on the listener's close, but also on an error or the receive limit, so a cut-off
        // answer comes back as far as it got.
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// An empty `host` stands for the one value that the listener accepts, built from the port.
std::string get(std::uint16_t port, std::string_view target, std::string host = "") {
    if (host.empty()) host = fmt::format("127.0.0.1:{}", port);
    return raw_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: t\r\n\r\n", target, host));
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A listener with default options whose handler fulfils a promise. `called` is declared before
// `url`, which is initialised from it. Members go in reverse order, so the listener and its thread
// end last; the handler keeps its own share of the promise and does not depend on `called`.
struct Started {
    std::unique_ptr<LoopbackListener> listener;
    std::shared_ptr<std::promise<std::string>> called = std::make_shared<std::promise<std::string>>();
    std::future<std::string> url = called->get_future();

    Started() {
        auto promise = called;
        listener = BC_MUST(LoopbackListener::start(std::string(page), [promise](std::string callback_url) {
            promise->set_value(std::move(callback_url));
        }));
    }
    std::uint16_t port() const { return listener->port(); }
};

TEST(LoopbackListener, ServesThePageUntilTheCallbackThenClosesForGood) {
    Started s;
    const auto icon = get(s.port(), "/favicon.ico");
    EXPECT_EQ(status_line(icon), "HTTP/1.1 200 OK");
    EXPECT_NE(icon.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(icon.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
    EXPECT_TRUE(icon.ends_with(page));
    EXPECT_TRUE(s.listener->serving());

    // Another Host (a rebinding page) gets 400 and ends nothing.
    EXPECT_EQ(status_line(get(s.port(), "/?code=c&state=s", "evil.example:80")), "HTTP/1.1 400 Bad Request");
    // "localhost" leads to the same socket, yet the Host check compares text and refuses it.
    EXPECT_EQ(status_line(get(s.port(), "/?code=c&state=s", "localhost:" + std::to_string(s.port()))),
              "HTTP/1.1 400 Bad Request");
    // Not HTTP: dropped without an answer.
    EXPECT_EQ(raw_exchange(s.port(), "hello\r\n\r\n"), "");
    // A head over 8 KiB is refused.
    const std::string big =
        fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}\r\n\r\n", s.port(), std::string(9 * 1024, 'a'));
    // The padding alone is 9216 bytes, over the default cap of 8192. With full reads of 2048 the
    // fourth reaches exactly 8192, which is still allowed, and the fifth takes the rest and brings
    // the 431.
    EXPECT_EQ(status_line(raw_exchange(s.port(), big)), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(s.listener->serving());

    const auto callback = get(s.port(), "/cb?state=s1&code=c1");
    EXPECT_EQ(status_line(callback), "HTTP/1.1 200 OK");
    // get() waits until the handler has run. The listener closes its socket and clears `serving`
    // before that call, so the two checks that follow need no waiting.
    EXPECT_EQ(s.url.get(), fmt::format("http://127.0.0.1:{}/cb?state=s1&code=c1", s.port()));
    EXPECT_FALSE(s.listener->serving());
    EXPECT_EQ(get(s.port(), "/?state=again"), "refused");
    auto stopped = s.listener->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "the listener has already stopped");
}

TEST(LoopbackListener, BindsTheLoopbackAddressOnly) {
    Started s;
    EXPECT_EQ(connect_to("127.0.0.2", s.port()).get(), -1);
    EXPECT_NE(connect_to("127.0.0.1", s.port()).get(), -1);
}

TEST(LoopbackListener, ASlowClientDoesNotHoldUpTheCallback) {
    Started s;
    auto slow = connect_to("127.0.0.1", s.port());
    ASSERT_NE(slow.get(), -1);
    ASSERT_EQ(::send(slow.get(), "G", 1, MSG_NOSIGNAL), 1);  // and nothing more for now
    auto idle = connect_to("127.0.0.1", s.port());
    ASSERT_NE(idle.get(), -1);
    // Both earlier clients are still within their read limit and stay open while this request is
    // answered. It also shows that `error` without `code` counts as the callback.
    EXPECT_EQ(status_line(get(s.port(), "/?error=access_denied&state=s")), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.url.get(), fmt::format("http://127.0.0.1:{}/?error=access_denied&state=s", s.port()));
}

TEST(LoopbackListener, StopEndsServingWithoutTheHandler) {
    Started s;
    ASSERT_TRUE(s.listener->stop());
    s.listener.reset();  // joins
    // The reset above joined the thread, so no call can come later. `s.called` still holds the
    // promise; had it been destroyed, the future would be ready with a broken-promise error
    // instead of timing out.
    EXPECT_EQ(s.url.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(LoopbackListener, AnIdleConnectionIsDroppedAtTheReadLimit) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto listener =
        BC_MUST(LoopbackListener::start(std::string(page), [promise](std::string u) { promise->set_value(u); },
                                        {.read_limit = std::chrono::milliseconds(50)}));
    auto idle = connect_to("127.0.0.1", listener->port());
    ASSERT_NE(idle.get(), -1);
    char byte = 0;
    // The listener closes it: end of stream, no answer (the 5 s receive
    // limit of the socket only guards against a hang).
    EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);
    // Dropping one client leaves the listener itself running.
    EXPECT_TRUE(listener->serving());
}

using testing::wait_until;

// The delayed stop of a cancelled attempt's listener belongs to that
// listener: a newer one that got the same port meanwhile keeps serving.
TEST(CallbackServer, TheDelayedStopLeavesANewerListenerOnTheSamePortAlone) {
    auto clock = std::make_shared<runtime::ManualClock>();
    runtime::Runtime timers(runtime::RuntimeOptions{.name = "callback-server", .clock = clock});
    // Runs the work on the runtime and blocks until it is done. The wait keeps the captured
    // references valid and makes sure that the timer count is read after the work.
    auto on_timers = [&](auto&& work) {
        std::promise<void> done;
        ASSERT_TRUE(timers.spawn([&] {
            work();
            done.set_value();
        }));
        done.get_future().get();
    };
    // Taken as a baseline, so listeners that other tests may have left registered do not change
    // the result.
    const auto registered = callback_server::registered();
    const std::uint16_t port = BC_MUST(callback_server::start(std::string(page), [](std::string) {}));
    on_timers([&] { callback_server::cancel_later(port); });
    ASSERT_EQ(timers.scheduled_timers(), 1u);
    // The first listener ends early (here by a cancel) and a new attempt binds its port again.
    callback_server::cancel(port);
    Result<std::uint16_t> newer = fail("not started");
    ASSERT_TRUE(wait_until([&] {
        // Tried repeatedly, as binding fails for as long as the first listener's socket still
        // holds the port.
        newer = callback_server::start(std::string(page), [](std::string) {}, {.port = port});
        return newer.has_value();
    })) << newer.error().to_string();
    ASSERT_EQ(*newer, port);

    clock->advance(std::chrono::seconds(60));
    // Waits until the old attempt's timer has gone before checking that the newer listener is
    // still registered and answers.
    ASSERT_TRUE(wait_until([&] { return timers.scheduled_timers() == 0; }));
    EXPECT_EQ(callback_server::registered(), registered + 1);
    EXPECT_EQ(status_line(get(port, "/favicon.ico")), "HTTP/1.1 200 OK");

    // Its own delayed stop does end it.
    on_timers([&] { callback_server::cancel_later(port); });
    clock->advance(std::chrono::seconds(60));
    // The listener closes its socket on its own thread, so the refusal may take a moment to show.
    EXPECT_TRUE(wait_until([&] { return get(port, "/favicon.ico") == "refused"; }));
    EXPECT_EQ(callback_server::registered(), registered);
}

}  // namespace
}  // namespace bc::plugins::auth
