/*
 * Runs a real Bridge on loopback and checks, through real HTTP and WebSocket clients, what it
 * serves, refuses, pushes, times out and wipes from memory. FakeHost stands behind the bridge with
 * fixed identities, assets and commands, while fetch and WsClient act as the page in front of it.
 * The bridge calls the host from its own threads while the test thread blocks on a socket, so what
 * they share is atomic or under a mutex. The host has to be declared before its bridge, so that it
 * is destroyed after it, and its bridge pointer has to be set before a command uses it.
 */
#include "platform/shell/bridge/bridge.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/shell/bridge/bridge_script.hpp"
#include "platform/shell/bridge/read_buffer_probe.hpp"
#include "platform/shell/bridge/wire.hpp"

namespace bc::platform::shell::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The three tokens have the same length, 43 characters, and each stands for one web view in
// FakeHost::identity_for_token. The near-miss cases change only the case of the last letter of
// main's token, so length and prefix still match and just a full comparison can refuse it.
constexpr std::string_view k_main_token = "mainTOKEN0123456789abcdefghijklmnopqrstuvwx";
constexpr std::string_view k_files_token = "filesTOKEN0123456789abcdefghijklmnopqrstuvw";
constexpr std::string_view k_panel_token = "panelTOKEN0123456789abcdefghijklmnopqrstuvw";
// Limit for waits on condition variables and futures. Such a wait ends as soon as its state is
// reached, so a passing run does not spend this time; only a failing one does.
constexpr auto k_guard = std::chrono::seconds(10);

// Has a head with a title in it, so the page test can tell that the injected script stands
// straight after the opening head tag and ahead of the page's own content.
constexpr std::string_view k_index_html = "<!doctype html><html><head><title>Main</title></head><body></body></html>";

// Mixes characters that JSON must escape (quote, backslash, newline, control byte) with multi-byte
// UTF-8 and ends in an incomplete UTF-8 sequence. Expected replies are built by json::dump from
// this same constant, so the tests compare TextWriter's output with the tree writer's, byte for
// byte.
constexpr std::string_view k_ready_name = "q\"uote \\ \n\x01 caf\xC3\xA9 \xF0\x9F\x98\x80 cut\xE2\x82";

// Three web views: "main" in window "main", "files" in window "files" and
// "panel/x" (a label with a slash) in window "main".
class FakeHost : public BridgeHost {
public:
    // Joins the threads that release_held started. Destroying a std::thread that is still joinable
    // ends the process, so this has to happen before m_threads goes away.
    ~FakeHost() override {
        std::lock_guard lock(m_mutex);
        for (auto& t : m_threads) t.join();
    }

    // Not owned. invoke uses it without a null check for "emit", "emit_counted" and "drop_socket",
    // so a test that sends one of those must set it first; tests that leave it null send other
    // commands.
    Bridge* bridge = nullptr;
    // The bridge's threads add to these counters and the test thread reads them, hence the
    // atomics. A count that stays at zero shows that a request was refused before it got as far as
    // that callback.
    std::atomic<int> identity_calls{0};
    std::atomic<int> invoke_calls{0};
    std::atomic<int> asset_calls{0};

    // Counts before it compares, so a lookup that finds nothing is visible too. "panel/x" lives in
    // window "main", which makes its window and web view labels differ: swapping the two would go
    // unnoticed with "main" and "files" alone.
    std::optional<WebviewIdentity> identity_for_token(std::string_view token) override {
        ++identity_calls;
        if (token == k_main_token) return WebviewIdentity{"main", "main"};
        if (token == k_files_token) return WebviewIdentity{"files", "files"};
        if (token == k_panel_token) return WebviewIdentity{"main", "panel/x"};
        return std::nullopt;
    }

    // Picks a behaviour by command name. Some commands reply before returning, "later", "hold" and
    // "drop_socket" store the reply function for later, and "drop" lets it be destroyed
    // unanswered. The first member of InvokeReply decides whether the page gets "ok" or "err".
    void invoke(const WebviewIdentity& caller, std::string command, Json args,
                std::function<void(InvokeReply)> reply) override {
        ++invoke_calls;
        if (command == "connection") {
            // Tells the page its own connection number, which a test needs as the address for
            // push_binary and push_tab_frame. A call over a socket gives a number other than 0, a
            // call over POST gives 0.
            reply({true, Json(caller.connection)});
        } else if (command == "whoami") {
            // Reports only what the bridge resolved and ignores args, so labels claimed in a
            // request body cannot show up in the answer.
            reply({true, Json{{"window", caller.window_label}, {"webview", caller.webview_label}}});
        } else if (command == "echo") {
            // Returns args untouched, whatever their JSON type, so the reply shows exactly what
            // the bridge handed over: an empty POST body, for example, comes back as an empty
            // object.
            reply({true, Json{{"webview", caller.webview_label}, {"args", args}}});
        } else if (command == "fail") {
            // The error value is an object here and a plain string for an unknown command, so both
            // shapes are seen to pass through "err" unchanged.
            reply({false, Json{{"code", 500}, {"message", "it failed"}}});
        } else if (command == "ready") {
            // A reply written as ready text, odd bytes and all; "count" names.
            const std::size_t count = args.is_object() ? args.value("count", std::size_t{1}) : 1;
            // Writes the reply as text instead of building a tree; a count of 3 gives a "files"
            // array with three equal objects. The count falls back to 1 for arguments that are not
            // an object, because value() throws on those.
            TextWriter out;
            out.begin_object().key("files").begin_array();
            for (std::size_t i = 0; i < count; ++i) out.begin_object().key("name").string(k_ready_name).end_object();
            out.end_array().end_object();
            // finish() is called on an rvalue, so the writer is used up here and must not be
            // written to afterwards.
            reply({true, *std::move(out).finish()});
        } else if (command == "emit") {
            // The push comes before the reply. EventsPushedByACommandArriveBeforeItsReply depends
            // on this order.
            bridge->push_event(caller.webview_label, args.value("event", ""), args.value("payload", Json()));
            reply({true, nullptr});
        } else if (command == "emit_counted") {
            // How many sockets wanted it.
            reply({true, bridge->push_event(caller.webview_label, args.value("event", ""), 0)});
        } else if (command == "drop") {
            // The reply function is dropped without being called.
        } else if (command == "drop_socket") {
            // Closes the caller's sockets while its call is still open. The reply function is
            // kept, since destroying it here would count as a command that ended without a reply,
            // and the point is a call cut off by the lost connection.
            bridge->disconnect_webview(caller.webview_label);
            hold(std::move(reply));
        } else if (command == "later" || command == "hold") {
            // Both names do the same: the call stays open until release_held answers it or
            // forget_held drops it.
            hold(std::move(reply));
        } else {
            reply({false, Json("Command " + command + " not found")});
        }
    }

    // Paths arrive without the token or web view part, so "index.html" means the same under both
    // kinds of address. Returning nullopt makes the bridge answer 404.
    std::optional<Asset> asset(const WebviewIdentity& caller, std::string_view path) override {
        ++asset_calls;
        if (path == "index.html") {
            // This policy would block an inline script. The page works only if the bridge adds the
            // hash of the script it injects, which the page test checks.
            return Asset{"text/html", std::string(k_index_html), {{"Content-Security-Policy", "script-src 'self'"}}};
        }
        if (path == "app.js") {
            // The host supplies a cross-origin header here, and
            // ServesOtherAssetsAsTheyAreWithoutCrossOriginHeaders expects it to be gone from the
            // response.
            return Asset{"text/javascript", "console.log(1);", {{"Access-Control-Allow-Origin", "*"}}};
        }
        // The body is the caller's label, so a plain GET shows which web view the bridge resolved,
        // without running a command.
        if (path == "whoami.txt") return Asset{"text/plain", caller.webview_label, {}};
        return std::nullopt;
    }

    // Differs per web view, so the text found in a served page tells whose identity the page was
    // built for.
    std::string init_script(const WebviewIdentity& caller) override {
        return "window.__INIT__ = \"" + caller.webview_label + "\";";
    }

    // Waits until a held reply is there, then answers it from a thread of
    // its own.
    void release_held(InvokeReply reply) {
        std::function<void(InvokeReply)> held;
        {
            std::unique_lock lock(m_mutex);
            // A failed ASSERT leaves only this helper, not the test that called it: nothing is
            // released then, and the test goes on to its own checks.
            ASSERT_TRUE(m_changed.wait_for(lock, k_guard, [&] { return !m_held.empty(); }));
            // Oldest first: with two replies held, the first release answers the call that arrived
            // first.
            held = std::move(m_held.front());
            m_held.erase(m_held.begin());
            // The thread is stored while the lock is held, so the destructor finds it and joins
            // it. The reply is thus called from a thread that is neither the test's nor the
            // bridge's.
            m_threads.emplace_back([held = std::move(held), reply = std::move(reply)]() mutable { held(reply); });
        }
    }

    // Counts the replies held now, not those held so far; one that was released no longer counts.
    // Waiting here before a release or a stop makes sure the command has really reached the host.
    void wait_for_held(std::size_t count) {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, k_guard, [&] { return m_held.size() >= count; }));
    }

    // Moves the functions out under the lock and destroys them after it is released. Destroying an
    // unanswered reply runs bridge code, as the "drop" command shows, and that must not happen
    // while m_mutex is held.
    void forget_held() {
        std::vector<std::function<void(InvokeReply)>> held;
        {
            std::lock_guard lock(m_mutex);
            held.swap(m_held);
        }
    }

private:
    // Called on the bridge's side. Notifying wakes both kinds of waiter, the one that wants any
    // reply and the one that wants a number of them.
    void hold(std::function<void(InvokeReply)> reply) {
        std::lock_guard lock(m_mutex);
        m_held.push_back(std::move(reply));
        m_changed.notify_all();
    }

    // Guards m_held and m_threads. m_changed is notified when m_held grows.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::function<void(InvokeReply)>> m_held;
    std::vector<std::thread> m_threads;
};

// Blocking reads on test sockets give up after the guard time instead of
// hanging the test.
void guard_reads(tcp::socket& socket) {
    timeval tv{};
    // The cast keeps whole seconds only: 10 s gives tv_sec 10 and tv_usec 0. A guard shorter than
    // a second would become zero, which these socket options take as no timeout at all.
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(k_guard).count();
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Describes one request freely enough to send wrong ones. The headers are a list of pairs and not
// a map, so one name can be sent twice, as the "two origins" case does.
struct Request {
    http::verb method = http::verb::get;
    std::string target;
    std::string body;
    std::optional<std::string> host;  // nullopt: no Host header
    std::vector<std::pair<std::string, std::string>> headers;
};

// One request on a connection of its own.
http::response<http::string_body> fetch(std::uint16_t port, const Request& r) {
    // Only blocking calls follow, so the context is never run; it is here because a socket needs
    // one.
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    guard_reads(socket);
    http::request<http::string_body> req{r.method, r.target, 11};
    if (r.host) req.set(http::field::host, *r.host);
    // insert() adds a field next to others of the same name, where set() would replace them. With
    // set() here, the cases with two Origin or two Sec-Fetch-Site headers would send just one.
    for (const auto& [name, value] : r.headers) req.insert(name, value);
    req.body() = r.body;
    // Sets Content-Length from the body. A POST gets it even when the body is empty, as
    // "Content-Length: 0", while a GET without a body is sent without one.
    if (r.method == http::verb::post || !r.body.empty()) req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Throws a system_error if the connection ends without a full response.
    // StopReturnsWithOpenConnectionsAndDropsLateReplies catches exactly that.
    http::read(socket, buffer, res);
    return res;
}

// A client that knows nothing but the address: the right Host, no Origin and no cookie.
http::response<http::string_body> get(std::uint16_t port, std::string target) {
    return fetch(port, Request{http::verb::get, std::move(target), "", host_of(port), {}});
}

http::response<http::string_body> post(std::uint16_t port, std::string target, std::string body) {
    return fetch(port, Request{http::verb::post, std::move(target), std::move(body), host_of(port), {}});
}

// The rest is put in as it is, neither encoded nor normalised, so tests can send dot segments,
// encoded slashes and queries exactly as written.
std::string main_path(std::string_view rest) { return "/w/" + std::string(k_main_token) + "/" + std::string(rest); }
std::string files_path(std::string_view rest) { return "/w/" + std::string(k_files_token) + "/" + std::string(rest); }
// A page's address without its token, and the cookie that stands for it.
std::string main_view(std::string_view rest) { return "/v/main/" + std::string(rest); }
std::string files_view(std::string_view rest) { return "/v/files/" + std::string(rest); }
std::string cookie_of(std::uint16_t port, std::string_view token) {
    return wire::session_cookie_name(port) + "=" + std::string(token);
}
http::response<http::string_body> get_with(std::uint16_t port, std::string target,
                                           std::vector<std::pair<std::string, std::string>> headers) {
    return fetch(port, Request{http::verb::get, std::move(target), "", host_of(port), std::move(headers)});
}

// The page's end of a socket, with blocking calls. A failed handshake does not throw out of the
// constructor but is kept, so callers check handshake_error() before they use the socket.
class WsClient {
public:
    WsClient(std::uint16_t port, std::string_view token, std::optional<std::string> origin = std::nullopt,
             std::optional<int> receive_buffer = std::nullopt)
        : m_ws(m_io) {
        // Without an origin no Origin header is sent at all, which the token address accepts. The
        // path is written out here because this constructor is given a bare token.
        std::vector<std::pair<std::string, std::string>> headers;
        if (origin) headers.emplace_back("Origin", *origin);
        connect(port, "/w/" + std::string(token) + "/bridge", headers, receive_buffer);
    }
    // To `target`, with these request headers.
    WsClient(std::uint16_t port, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers)
        : m_ws(m_io) {
        connect(port, target, headers, std::nullopt);
    }

    const beast::error_code& handshake_error() const { return m_error; }
    // After a refusal this holds the ordinary HTTP answer, so a test can read the status the
    // bridge refused with.
    const websocket::response_type& handshake_response() const { return m_response; }
    websocket::stream<tcp::socket>& stream() { return m_ws; }

    void send(std::string_view text) {
        // Text or binary is a setting that stays on the stream, so each send sets it anew;
        // otherwise a text sent after send_binary would go out as a binary frame.
        m_ws.text(true);
        m_ws.write(net::buffer(text));
    }
    void send_binary(std::string_view bytes) {
        m_ws.binary(true);
        m_ws.write(net::buffer(bytes));
    }
    // Returns one whole message, however many frames it came in, and throws on an error or a
    // close. Tests that expect a close read from stream() with an error code instead.
    std::string receive() {
        beast::flat_buffer buffer;
        m_ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    Json receive_json() { return Json::parse(receive()); }

    // One round trip, which also proves the bridge has registered the socket.
    Json call(std::uint64_t id, std::string_view cmd, const Json& args = Json::object()) {
        // The next message is taken for the reply without comparing ids. A push queued ahead of it
        // would be returned in its place, and several tests use that to show that a socket
        // received nothing else.
        send(json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
        return receive_json();
    }

private:
    void connect(std::uint16_t port, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::optional<int> receive_buffer) {
        auto& socket = m_ws.next_layer();
        // The buffer size has to be set before connecting, because the scale of the TCP window is
        // agreed in the connection's handshake. That is why the socket is opened by hand here;
        // otherwise connect() opens it.
        if (receive_buffer) {
            socket.open(tcp::v4());
            socket.set_option(net::socket_base::receive_buffer_size(*receive_buffer));
        }
        socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        guard_reads(socket);
        // The decorator runs on the upgrade request just before it is sent. It keeps its own copy
        // of the headers, and insert() again lets repeated names through.
        m_ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.insert(name, value);
        }));
        // This overload reports through m_error instead of throwing, and fills m_response in the
        // case of a refusal as well.
        m_ws.handshake(m_response, host_of(port), target, m_error);
    }

    // Declared before m_ws, which is built on it and has to be destroyed first.
    net::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
    websocket::response_type m_response;
    beast::error_code m_error;
};

// Bounds small enough for a test to go past them quickly. Tests that need shorter timeouts, one
// I/O thread or a smaller inline size start from these options and change that one field.
BridgeOptions test_options() {
    BridgeOptions options;
    // 65,536 bytes. InvokesOverPost sends 65,537 to get a 413.
    options.max_body_bytes = 64 * 1024;
    // 1,048,576 bytes. The large "ready" reply of more than 800,000 bytes still fits, while 32
    // pushes of 256 KiB, 8 MiB together, do not fit for a socket that has stopped reading.
    options.max_queued_bytes = 1024 * 1024;
    return options;
}

// Gives every test a fresh host and a running bridge, so calls counted and sockets opened in one
// test do not show in another.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before start(), since commands that use it can arrive as soon as the bridge listens.
        host.bridge = &bridge;
        auto started = bridge.start(host);
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        port = *started;
    }
    void TearDown() override {
        // The bridge is stopped first, and only then are unanswered replies destroyed, while host
        // and bridge both still exist. A test may therefore end with calls still held.
        bridge.stop();
        host.forget_held();
    }

    // Declared before the bridge, so it is destroyed after it: the bridge calls into the host for
    // as long as it runs.
    FakeHost host;
    Bridge bridge{test_options()};
    std::uint16_t port = 0;
};

// Looks for the whole "access-control-" family rather than one header, so any cross-origin
// permission fails the test.
bool has_cors_header(const http::response<http::string_body>& res) {
    for (const auto& field : res) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        // "access-control-" is 15 characters. The length is checked first, so the comparison does
        // not run past a shorter name. Letters are lowered because header names ignore case.
        if (name.size() >= 15 && std::equal(name.begin(), name.begin() + 15, "access-control-",
                                            [](char a, char b) { return std::tolower(a) == b; })) {
            return true;
        }
    }
    return false;
}

// ---- listening --------------------------------------------------------------

TEST_F(BridgeTest, ListensOnLoopbackAddressOnly) {
    EXPECT_NE(port, 0);
    EXPECT_EQ(bridge.port(), port);
    EXPECT_EQ(bridge.base_url(), "http://127.0.0.1:" + std::to_string(port));
    // Without a path page_url points at index.html. It gives the address that contains the token,
    // which the bridge later exchanges for the cookie address.
    EXPECT_EQ(bridge.page_url(k_main_token), bridge.base_url() + main_path("index.html"));
    EXPECT_EQ(bridge.page_url(k_main_token, "about.html"), bridge.base_url() + main_path("about.html"));

    // The kernel's table of listening sockets: our port is bound to 127.0.0.1.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::vector<std::string> local_addresses;
    char port_hex[8];
    // The table writes ports as four upper-case hex digits, so port 8080 is looked for as ":1F90".
    // Colon, four digits and the closing zero take 6 of the 8 bytes.
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The fourth column is the connection state, and 0A is a listening socket. Connections on
        // the same port in other states are passed over, as is the table's heading line.
        if (state == "0A" && local.ends_with(port_hex)) local_addresses.push_back(local);
    }
    EXPECT_EQ(local_addresses, std::vector<std::string>{std::string("0100007F") + port_hex});

    // Another address of the loopback range is not served.
    net::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.2"), port), ec);
    EXPECT_EQ(ec, net::error::connection_refused);
}

// Before start() the port reads 0. A second start() gives an error value rather than another port,
// and a second stop() simply has to return.
TEST(Bridge, StartsOnceAndStopIsIdempotent) {
    FakeHost host;
    Bridge bridge;
    EXPECT_EQ(bridge.port(), 0);
    ASSERT_TRUE(bridge.start(host).has_value());
    const auto again = bridge.start(host);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "the bridge was already started");
    bridge.stop();
    bridge.stop();
}

// ---- assets -------------------------------------------------------------------

TEST_F(BridgeTest, ServesPagesWithTheBridgeAndInitScriptFirstInHead) {
    // The embedded script needs no escaping, so the page holds it verbatim.
    ASSERT_EQ(wire::escape_inline_script(bridge_script()), bridge_script());
    // An empty script would pass the escape check above and leave the page comparison with nothing
    // to prove.
    ASSERT_NE(bridge_script().find("__BRINDLECOURT__"), std::string_view::npos);
    // Bridge script and init script share one script element, joined by a newline. The init script
    // can therefore use what the bridge script defined, and one hash in the policy covers both.
    const std::string script = std::string(bridge_script()) + "\nwindow.__INIT__ = \"main\";";
    const std::string expected =
        "<!doctype html><html><head><script>" + script + "</script><title>Main</title></head><body></body></html>";

    // An empty path after the web view's folder stands for index.html and has to give the same
    // page.
    for (const std::string& target : {main_view("index.html"), main_view("")}) {
        SCOPED_TRACE(target);
        const auto res = get_with(port, target, {{"Cookie", cookie_of(port, k_main_token)}});
        EXPECT_EQ(res.result(), http::status::ok);
        EXPECT_EQ(res[http::field::content_type], "text/html");
        EXPECT_EQ(res.body(), expected);
        // The page's own policy now admits the injected script, and only it.
        EXPECT_EQ(res["Content-Security-Policy"], "script-src 'self' " + wire::script_hash_source(script));
        EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
        EXPECT_FALSE(has_cors_header(res));
    }
}

TEST_F(BridgeTest, ServesOtherAssetsAsTheyAreWithoutCrossOriginHeaders) {
    // A file that is not a page is served directly at the token address, without the redirect and
    // cookie that index.html gets there.
    const auto script = get(port, main_path("app.js"));
    EXPECT_EQ(script.result(), http::status::ok);
    EXPECT_EQ(script[http::field::content_type], "text/javascript");
    EXPECT_EQ(script.body(), "console.log(1);");
    EXPECT_FALSE(has_cors_header(script));

    const auto missing = get(port, main_path("nope.css"));
    EXPECT_EQ(missing.result(), http::status::not_found);
    EXPECT_EQ(missing.body(), "not found");

    // An asset can only be read. The 405 names the permitted method in Allow, as HTTP asks for
    // that status.
    const auto posted = post(port, main_path("app.js"), "{}");
    EXPECT_EQ(posted.result(), http::status::method_not_allowed);
    EXPECT_EQ(posted[http::field::allow], "GET");
}

TEST_F(BridgeTest, KeepsConnectionsAliveAcrossRequests) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    guard_reads(socket);
    // One buffer for the whole connection: a read may take in bytes past the end of a response,
    // and those belong to the next one. The changing "i" shows that each response answers its own
    // request.
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        http::request<http::string_body> req{http::verb::post, main_path("invoke/echo"), 11};
        req.set(http::field::host, host_of(port));
        req.body() = R"({"i":)" + std::to_string(i) + "}";
        req.prepare_payload();
        http::write(socket, req);
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        EXPECT_EQ(res.body(), R"({"ok":{"webview":"main","args":{"i":)" + std::to_string(i) + "}}}");
        EXPECT_TRUE(res.keep_alive());
    }
}

// ---- refusals -----------------------------------------------------------------

TEST_F(BridgeTest, RefusesForeignHostsOriginsTokensAndPathsBeforeAnyHandler) {
    const std::string evil_origin = "http://evil.test:" + std::to_string(port);
    // Both status and body are compared, because a 403 alone would not tell whether the Host or
    // the Origin check refused the request.
    struct Case {
        std::string name;
        Request request;
        http::status status;
        std::string body;
    };
    // Sends a correct Host and a valid body, so only the target and the extra headers can be the
    // reason for a refusal.
    const auto post_to = [&](std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Request{http::verb::post, std::move(target), "{}", host_of(port), std::move(headers)};
    };
    const auto get_of = [&](std::string target, std::optional<std::string> host_header,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Request{http::verb::get, std::move(target), "", std::move(host_header), std::move(headers)};
    };
    // An unknown token gets the same 404 text as a path without a token, so the answer does not
    // tell the two apart. The "another port" row takes the port below, 39999 for 40000, and 2 for
    // port 1, so that it does not reach 0.
    const Case cases[] = {
        {"no token", get_of("/w/", host_of(port)), http::status::not_found, "not found"},
        {"no token folder", get_of("/index.html", host_of(port)), http::status::not_found, "not found"},
        {"token without path", get_of("/w/" + std::string(k_main_token), host_of(port)), http::status::not_found,
         "not found"},
        {"unknown token", get_of("/w/unknownTOKEN/index.html", host_of(port)), http::status::not_found, "not found"},
        {"unknown token invoke", post_to("/w/unknownTOKEN/invoke/echo"), http::status::not_found, "not found"},
        {"token with a wrong letter",
         get_of("/w/mainTOKEN0123456789abcdefghijklmnopqrstuvwX/index.html", host_of(port)), http::status::not_found,
         "not found"},
        {"foreign host", get_of(main_path("index.html"), "evil.test:" + std::to_string(port)), http::status::forbidden,
         "forbidden host"},
        {"foreign host invoke",
         Request{http::verb::post, main_path("invoke/echo"), "{}", "evil.test:" + std::to_string(port), {}},
         http::status::forbidden, "forbidden host"},
        {"another port", get_of(main_path("index.html"), "127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1)),
         http::status::forbidden, "forbidden host"},
        {"no host", get_of(main_path("index.html"), std::nullopt), http::status::forbidden, "forbidden host"},
        {"foreign origin invoke", post_to(main_path("invoke/echo"), {{"Origin", evil_origin}}), http::status::forbidden,
         "forbidden origin"},
        {"null origin invoke", post_to(main_path("invoke/echo"), {{"Origin", "null"}}), http::status::forbidden,
         "forbidden origin"},
        {"https origin", post_to(main_path("invoke/echo"), {{"Origin", "https://127.0.0.1:" + std::to_string(port)}}),
         http::status::forbidden, "forbidden origin"},
        {"foreign origin asset", get_of(main_path("index.html"), host_of(port), {{"Origin", evil_origin}}),
         http::status::forbidden, "forbidden origin"},
        {"two origins", post_to(main_path("invoke/echo"), {{"Origin", origin_of(port)}, {"Origin", evil_origin}}),
         http::status::forbidden, "forbidden origin"},
        {"traversal into another token",
         get_of(main_path("../" + std::string(k_files_token) + "/index.html"), host_of(port)),
         http::status::bad_request, "dot segment in path"},
        {"encoded traversal", get_of(main_path("%2e%2e/x"), host_of(port)), http::status::bad_request,
         "dot segment in path"},
        {"encoded slash", get_of(main_path("a%2F..%2Fb"), host_of(port)), http::status::bad_request,
         "encoded slash in path"},
        {"invoke by GET", get_of(main_path("invoke/echo"), host_of(port)), http::status::method_not_allowed,
         "method not allowed"},
        {"socket without upgrade", get_of(main_path("bridge"), host_of(port)), http::status::upgrade_required,
         "expected a WebSocket upgrade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = fetch(port, c.request);
        EXPECT_EQ(res.result(), c.status);
        EXPECT_EQ(res.body(), c.body);
        // A refused connection is closed rather than kept for further requests, also where the
        // request itself was well formed.
        EXPECT_FALSE(res.keep_alive());
        EXPECT_FALSE(has_cors_header(res));
    }
    // Neither handler ran for any of the rows. identity_calls is left out, because the rows with
    // an unknown token have to reach the lookup.
    EXPECT_EQ(host.invoke_calls.load(), 0);
    EXPECT_EQ(host.asset_calls.load(), 0);
}

// Crosses three choices of Origin with two spellings of Host, six requests in all. The two need
// not match: an Origin with localhost is accepted together with a Host of 127.0.0.1. A missing
// Origin passes here because the token in the path already names the caller.
TEST_F(BridgeTest, LetsOurOwnOriginsAndLocalhostIn) {
    const std::string localhost = "localhost:" + std::to_string(port);
    const std::vector<std::pair<std::string, std::string>> origins[] = {{},
                                                                        {{"Origin", origin_of(port)}},
                                                                        {{"Origin", "http://" + localhost}}};
    for (const auto& headers : origins) {
        // The empty list has no first header, so it is tested before headers[0] is read.
        SCOPED_TRACE(headers.empty() ? "no origin" : headers[0].second);
        for (const auto& host_header : {host_of(port), localhost}) {
            SCOPED_TRACE(host_header);
            const auto res =
                fetch(port, Request{http::verb::post, main_path("invoke/whoami"), "", host_header, headers});
            EXPECT_EQ(res.result(), http::status::ok);
            EXPECT_EQ(res.body(), R"({"ok":{"window":"main","webview":"main"}})");
        }
    }
}

// ---- the printed address and the session cookie ---------------------------------

std::size_t header_count(const http::response<http::string_body>& res, std::string_view name) {
    // Looking a header up by name gives just one field, so a second Set-Cookie would go unnoticed
    // without this count.
    std::size_t n = 0;
    for (const auto& field : res) {
        if (beast::iequals(field.name_string(), name)) ++n;
    }
    return n;
}

TEST_F(BridgeTest, APagesTokenAddressIsExchangedForACookieAndMovesToAnAddressWithoutIt) {
    // The path limits the cookie to this web view's own folder. HttpOnly keeps it from scripts,
    // and SameSite=Strict keeps the browser from sending it with requests that other sites start.
    const std::string main_cookie = wire::session_cookie_name(port) + "=" + std::string(k_main_token) +
                                    "; Path=/v/main/; HttpOnly; SameSite=Strict";
    struct Case {
        std::string name;
        std::string target;
        std::string host;
        std::string location;
        std::string cookie;
    };
    // The query is carried into the new address undecoded, so "%20" stays "%20". The label
    // "panel/x" is written "panel~x" in the path and in the cookie's path, since its slash would
    // otherwise start a new path segment.
    const Case cases[] = {
        {"the printed address", main_path("index.html"), host_of(port), "/v/main/index.html", main_cookie},
        {"the folder", main_path(""), host_of(port), "/v/main/", main_cookie},
        {"a query", main_path("index.html?x=1&y=%20"), host_of(port), "/v/main/index.html?x=1&y=%20", main_cookie},
        // Another browser, or the same one again: the token stays good for it.
        {"once more", main_path("index.html"), host_of(port), "/v/main/index.html", main_cookie},
        {"by localhost", main_path("index.html"), "localhost:" + std::to_string(port), "/v/main/index.html",
         main_cookie},
        {"a label with a slash", "/w/" + std::string(k_panel_token) + "/index.html", host_of(port),
         "/v/panel~x/index.html",
         wire::session_cookie_name(port) + "=" + std::string(k_panel_token) +
             "; Path=/v/panel~x/; HttpOnly; SameSite=Strict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = fetch(port, Request{http::verb::get, c.target, "", c.host, {}});
        EXPECT_EQ(res.result(), http::status::found);
        EXPECT_EQ(res[http::field::location], c.location);
        EXPECT_EQ(header_count(res, "Set-Cookie"), 1u);
        EXPECT_EQ(res[http::field::set_cookie], c.cookie);
        // The request's own address contains the token, so the browser is told not to pass it on
        // as a Referer.
        EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
        // The answer carries the token in its cookie, so no cache may keep it.
        EXPECT_EQ(res[http::field::cache_control], "no-store");
        EXPECT_EQ(res.body(), "");
        EXPECT_FALSE(has_cors_header(res));
    }
    // The page at its new address is the web view's, by the cookie alone.
    const auto panel = get_with(port, "/v/panel~x/whoami.txt", {{"Cookie", cookie_of(port, k_panel_token)}});
    EXPECT_EQ(panel.result(), http::status::ok);
    EXPECT_EQ(panel.body(), "panel/x");

    // Scripts and other files at the token's address are served as they were.
    const auto script = get(port, main_path("app.js"));
    EXPECT_EQ(script.result(), http::status::ok);
    EXPECT_EQ(script.body(), "console.log(1);");
    EXPECT_EQ(header_count(script, "Set-Cookie"), 0u);
    // And what the token never opened, the exchange does not either.
    EXPECT_EQ(get(port, main_path("nope.html")).result(), http::status::not_found);
    EXPECT_EQ(get(port, "/w/unknownTOKEN/index.html").result(), http::status::not_found);
}

TEST_F(BridgeTest, AnAddressThatAnotherSiteOpenedGoesOnByAPageOfItsOwn) {
    // A navigation another site began would not carry the new cookie through
    // a redirect: the page goes on itself, with its fragment, and replaces
    // its own history entry.
    const auto res =
        get_with(port, main_path("index.html?a=%22%3C%2Fscript%3E\"</script>"), {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(res.result(), http::status::ok);
    // The answer is 200 with the cookie instead of a 302, so the browser stores the cookie first
    // and the script then starts a navigation that belongs to this page.
    EXPECT_EQ(res[http::field::set_cookie], wire::session_cookie(port, "main", k_main_token).value());
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    // A raw quote became %22 and raw angle brackets %3C and %3E, so the address can end neither
    // the JavaScript string nor the script element. What was already encoded is not encoded a
    // second time.
    const std::string script =
        R"(location.replace("/v/main/index.html?a=%22%3C%2Fscript%3E%22%3C/script%3E" + location.hash);)";
    EXPECT_EQ(res.body(), "<!doctype html><html><head><script>" + script + "</script></head></html>");
    // This page needs nothing but its one script, so the policy forbids the rest and admits that
    // script by its hash.
    EXPECT_EQ(res["Content-Security-Policy"], "default-src 'none'; script-src " + wire::script_hash_source(script));
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(host.invoke_calls.load(), 0);
}

// A browser adds the cookie by itself, so here the cookie alone does not permit an invoke: the
// POST must also name one of the bridge's own origins. A GET may leave Origin out, but a foreign
// Origin or Sec-Fetch-Site value refuses it as well.
TEST_F(BridgeTest, TheCookieLetsInItsOwnWebViewOnlyFromOurOwnPages) {
    const std::string ours = origin_of(port);
    // Another port on the same host counts as the same site, so SameSite=Strict does not hold such
    // a page's cookie back. The bridge has to tell it apart by Origin or Sec-Fetch-Site.
    const std::string other_port = "http://127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1);
    const std::string main_cookie = cookie_of(port, k_main_token);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        http::verb method;
        std::string target;
        Headers headers;
        http::status status;
        std::string body;  // of the page: a part of it
    };
    // A request whose cookie does not fit its web view gets 404, and one that comes from the wrong
    // place gets 403. In "among other cookies" a junk value under the same name stands before the
    // right one, so the search must not stop at the first match.
    const Case cases[] = {
        {"the page",
         http::verb::get,
         main_view("index.html"),
         {{"Cookie", main_cookie}},
         http::status::ok,
         "window.__INIT__ = \"main\";"},
        {"among other cookies",
         http::verb::get,
         main_view("whoami.txt"),
         {{"Cookie", "a=b; " + wire::session_cookie_name(port) + "=junk; " + main_cookie + "; c=d"}},
         http::status::ok,
         "main"},
        {"from our page",
         http::verb::get,
         main_view("whoami.txt"),
         {{"Cookie", main_cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", ours}},
         http::status::ok,
         "main"},
        {"typed by the person",
         http::verb::get,
         main_view("whoami.txt"),
         {{"Cookie", main_cookie}, {"Sec-Fetch-Site", "none"}},
         http::status::ok,
         "main"},
        {"no cookie", http::verb::get, main_view("index.html"), {}, http::status::not_found, "not found"},
        {"a wrong token",
         http::verb::get,
         main_view("index.html"),
         {{"Cookie", wire::session_cookie_name(port) + "=mainTOKEN0123456789abcdefghijklmnopqrstuvwX"}},
         http::status::not_found,
         "not found"},
        {"another web view's cookie",
         http::verb::get,
         main_view("whoami.txt"),
         {{"Cookie", cookie_of(port, k_files_token)}},
         http::status::not_found,
         "not found"},
        {"another port's cookie",
         http::verb::get,
         main_view("whoami.txt"),
         {{"Cookie", wire::session_cookie_name(port == 1 ? 2 : port - 1) + "=" + std::string(k_main_token)}},
         http::status::not_found,
         "not found"},
        {"the token as the web view",
         http::verb::get,
         "/v/" + std::string(k_main_token) + "/whoami.txt",
         {{"Cookie", main_cookie}},
         http::status::not_found,
         "not found"},
        {"not a view",
         http::verb::get,
         "/v/ma.in/whoami.txt",
         {{"Cookie", main_cookie}},
         http::status::not_found,
         "not found"},
        {"a page of another port",
         http::verb::get,
         main_view("index.html"),
         {{"Cookie", main_cookie}, {"Sec-Fetch-Site", "same-site"}},
         http::status::forbidden,
         "forbidden origin"},
        {"a page of another site",
         http::verb::get,
         main_view("index.html"),
         {{"Cookie", main_cookie}, {"Sec-Fetch-Site", "cross-site"}},
         http::status::forbidden,
         "forbidden origin"},
        {"two sites",
         http::verb::get,
         main_view("index.html"),
         {{"Cookie", main_cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}},
         http::status::forbidden,
         "forbidden origin"},
        {"a foreign origin",
         http::verb::get,
         main_view("index.html"),
         {{"Cookie", main_cookie}, {"Origin", other_port}},
         http::status::forbidden,
         "forbidden origin"},
        {"a dot segment",
         http::verb::get,
         main_view("../w/x"),
         {{"Cookie", main_cookie}},
         http::status::bad_request,
         "dot segment in path"},
        {"invoke from our page",
         http::verb::post,
         main_view("invoke/whoami"),
         {{"Cookie", main_cookie}, {"Origin", ours}},
         http::status::ok,
         R"({"ok":{"window":"main","webview":"main"}})"},
        {"invoke by localhost",
         http::verb::post,
         main_view("invoke/whoami"),
         {{"Cookie", main_cookie}, {"Origin", "http://localhost:" + std::to_string(port)}},
         http::status::ok,
         R"({"ok":{"window":"main","webview":"main"}})"},
        {"invoke without an origin",
         http::verb::post,
         main_view("invoke/whoami"),
         {{"Cookie", main_cookie}},
         http::status::forbidden,
         "forbidden origin"},
        {"invoke from another port",
         http::verb::post,
         main_view("invoke/whoami"),
         {{"Cookie", main_cookie}, {"Origin", other_port}},
         http::status::forbidden,
         "forbidden origin"},
        {"invoke from a null origin",
         http::verb::post,
         main_view("invoke/whoami"),
         {{"Cookie", main_cookie}, {"Origin", "null"}},
         http::status::forbidden,
         "forbidden origin"},
        {"invoke of another port's page",
         http::verb::post,
         main_view("invoke/whoami"),
         {{"Cookie", main_cookie}, {"Origin", ours}, {"Sec-Fetch-Site", "same-site"}},
         http::status::forbidden,
         "forbidden origin"},
        {"invoke without a cookie",
         http::verb::post,
         main_view("invoke/whoami"),
         {{"Origin", ours}},
         http::status::not_found,
         "not found"},
        {"invoke with another web view's cookie",
         http::verb::post,
         files_view("invoke/whoami"),
         {{"Cookie", main_cookie}, {"Origin", ours}},
         http::status::not_found,
         "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = fetch(port, Request{c.method, c.target, c.method == http::verb::post ? "{}" : "",
                                             host_of(port), c.headers});
        EXPECT_EQ(res.result(), c.status);
        EXPECT_NE(res.body().find(c.body), std::string::npos) << res.body();
        // For a refusal the whole body has to match. The search above would also accept the
        // expected text with more around it.
        if (c.status != http::status::ok) {
            EXPECT_EQ(res.body(), c.body);
        }
        EXPECT_FALSE(has_cors_header(res));
        // Addresses without the token do not hand out the cookie; only the exchange at the token
        // address does.
        EXPECT_EQ(header_count(res, "Set-Cookie"), 0u);
    }
    // A foreign host is refused before the cookie is looked at.
    const auto calls = host.identity_calls.load();
    const auto foreign = fetch(port, Request{http::verb::get,
                                             main_view("index.html"),
                                             "",
                                             "evil.test:" + std::to_string(port),
                                             {{"Cookie", main_cookie}}});
    EXPECT_EQ(foreign.result(), http::status::forbidden);
    EXPECT_EQ(foreign.body(), "forbidden host");
    EXPECT_EQ(host.identity_calls.load(), calls);
    EXPECT_EQ(host.invoke_calls.load(), 2);
}

TEST_F(BridgeTest, ThePageAtItsAddressWithoutTheTokenOpensItsSocketByTheCookie) {
    // Both headers are needed here. RefusesWebSocketUpgradesFromForeignOriginsAndTokens shows that
    // the same address is refused when either is missing.
    WsClient ws(port, main_view("bridge"), {{"Cookie", cookie_of(port, k_main_token)}, {"Origin", origin_of(port)}});
    ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
    EXPECT_EQ(ws.call(1, "whoami"), Json::parse(R"({"id":1,"ok":{"window":"main","webview":"main"}})"));
}

// ---- invoke over POST --------------------------------------------------------

TEST_F(BridgeTest, InvokesOverPost) {
    // A command that fails still answers with status 200 and an "err" member. Other statuses mean
    // that the request did not get as far as the command.
    struct Case {
        std::string command;
        std::string body;
        http::status status;
        std::string reply;
    };
    // An empty body counts as an empty object. The command name is percent-decoded, so
    // "plugin%3Awindow%7Cset_title" reaches the host as "plugin:window|set_title". The last row is
    // 65,537 spaces, one byte over the bound, and its 413 instead of a parse error shows that the
    // size is checked before the JSON.
    const Case cases[] = {
        {"echo", R"({"a":[1,"x"]})", http::status::ok, R"({"ok":{"webview":"main","args":{"a":[1,"x"]}}})"},
        {"echo", "", http::status::ok, R"({"ok":{"webview":"main","args":{}}})"},
        {"fail", "{}", http::status::ok, R"({"err":{"code":500,"message":"it failed"}})"},
        {"ready", "{}", http::status::ok,
         json::dump(Json{{"ok", Json{{"files", Json::array({Json{{"name", k_ready_name}}})}}}})},
        {"nope", "{}", http::status::ok, R"({"err":"Command nope not found"})"},
        {"drop", "{}", http::status::ok, R"({"err":"the command ended without a reply"})"},
        {"plugin%3Awindow%7Cset_title", "{}", http::status::ok,
         R"({"err":"Command plugin:window|set_title not found"})"},
        // Not an object: the command gets it as it is, and finds no keys in it.
        {"echo", "[1,2]", http::status::ok, R"({"ok":{"webview":"main","args":[1,2]}})"},
        {"echo", "5", http::status::ok, R"({"ok":{"webview":"main","args":5}})"},
        {"echo", R"("x")", http::status::ok, R"({"ok":{"webview":"main","args":"x"}})"},
        {"echo", "{", http::status::bad_request,
         "invalid JSON body: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
         "parsing object key - unexpected end of input; expected string literal"},
        {"echo", std::string(64 * 1024 + 1, ' '), http::status::payload_too_large, "request body too large"},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters, or the oversized body would fill the trace.
        SCOPED_TRACE(c.command + " " + c.body.substr(0, 20));
        const auto res = post(port, main_path("invoke/" + c.command), c.body);
        EXPECT_EQ(res.result(), c.status);
        EXPECT_EQ(res.body(), c.reply);
        if (c.status == http::status::ok) {
            EXPECT_EQ(res[http::field::content_type], "application/json");
        }
    }
}

TEST_F(BridgeTest, PostReplyMayComeLaterFromAnotherThread) {
    // The POST blocks until its reply comes, so it runs on a thread of its own while the test
    // thread waits for the host to hold the call and then answers it.
    auto pending = std::async(std::launch::async, [&] { return post(port, main_path("invoke/later"), "{}"); });
    host.wait_for_held(1);
    host.release_held({true, "late"});
    ASSERT_EQ(pending.wait_for(k_guard), std::future_status::ready);
    const auto res = pending.get();
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), R"({"ok":"late"})");
}

TEST_F(BridgeTest, AnswersExpectContinueAndRefusesOversizedBodiesUnread) {
    // Speaks HTTP by hand, since it has to wait between the head and the body for the bridge's
    // first answer. It returns that first answer as text, and the parsed final response if a body
    // was sent.
    const auto exchange = [&](std::size_t length, bool send_body) {
        net::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        guard_reads(socket);
        const std::string head = "POST " + main_path("invoke/echo") + " HTTP/1.1\r\nHost: " + host_of(port) +
                                 "\r\nContent-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
        net::write(socket, net::buffer(head));
        std::string received;
        net::read_until(socket, net::dynamic_buffer(received), "\r\n\r\n");
        // read_until may take in more than it was asked for. The first head is cut off at its
        // blank line, and what follows stays in received.
        std::string first = received.substr(0, received.find("\r\n\r\n") + 4);
        received.erase(0, first.size());
        if (send_body) {
            // The JSON around the text takes 10 bytes, 8 before and 2 after, so the body has
            // exactly the announced length: 1,990 letters for 2,000 bytes.
            const std::string body = R"({"big":")" + std::string(length - 10, 'x') + R"("})";
            net::write(socket, net::buffer(body));
        }
        beast::flat_buffer buffer;
        // Hands the bytes already read beyond the first head to the response parser, which would
        // otherwise miss the beginning of the final answer.
        buffer.commit(net::buffer_copy(buffer.prepare(received.size()), net::buffer(received)));
        http::response<http::string_body> res;
        beast::error_code ec;
        // For a refused request the first answer is already the final one, so there is nothing
        // more to read and res stays empty.
        if (send_body) http::read(socket, buffer, res, ec);
        return std::pair{first, res};
    };

    const auto [continued, reply] = exchange(2000, true);
    EXPECT_EQ(continued, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_TRUE(reply.body().starts_with(R"({"ok":{"webview":"main","args":{"big":"xxx)")) << reply.body();

    // Announces 1 MiB against a bound of 64 KiB and sends no body, so the refusal can only come
    // from the head.
    const auto [refused, unused] = exchange(1024 * 1024, false);
    // The status line with its line break is 32 characters long; the headers after it are not
    // compared.
    EXPECT_EQ(refused.substr(0, 32), "HTTP/1.1 413 Payload Too Large\r\n");
}

// ---- the caller is the token's web view ---------------------------------------------

TEST_F(BridgeTest, CallerComesFromTheTokenNeverFromTheRequest) {
    // Claims another web view in the body, in two headers and in the Referer at once. The answer
    // still names main, the owner of the token in the path.
    const auto claims = fetch(port, Request{http::verb::post,
                                            main_path("invoke/whoami"),
                                            R"({"webview_label":"files","window_label":"files"})",
                                            host_of(port),
                                            {{"X-Webview-Label", "files"},
                                             {"X-Window-Label", "files"},
                                             {"Referer", bridge.page_url(k_files_token)}}});
    EXPECT_EQ(claims.body(), R"({"ok":{"window":"main","webview":"main"}})");

    // The files token on the path of main's page is still the files web view.
    const auto page = get_with(port, files_view("index.html"), {{"Cookie", cookie_of(port, k_files_token)}});
    EXPECT_NE(page.body().find("window.__INIT__ = \"files\";"), std::string::npos);
    EXPECT_EQ(page.body().find("window.__INIT__ = \"main\";"), std::string::npos);
    EXPECT_EQ(get(port, files_path("whoami.txt")).body(), "files");
    EXPECT_EQ(get(port, main_path("whoami.txt")).body(), "main");

    WsClient files(port, k_files_token);
    ASSERT_FALSE(files.handshake_error()) << files.handshake_error().message();
    // The same holds on a socket: its web view is fixed by the token it was opened with, and a
    // label in the arguments is just data for the command.
    EXPECT_EQ(files.call(1, "whoami", Json{{"webview_label", "main"}}),
              Json::parse(R"({"id":1,"ok":{"window":"files","webview":"files"}})"));
}

// ---- WebSocket -----------------------------------------------------------------

TEST_F(BridgeTest, InvokesOverTheWebSocket) {
    WsClient ws(port, k_main_token, origin_of(port));
    ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
    EXPECT_EQ(ws.call(1, "echo", Json{{"x", 1}}), Json::parse(R"({"id":1,"ok":{"webview":"main","args":{"x":1}}})"));
    EXPECT_EQ(ws.call(2, "fail"), Json::parse(R"({"id":2,"err":{"code":500,"message":"it failed"}})"));
    EXPECT_EQ(ws.call(3, "nope"), Json::parse(R"({"id":3,"err":"Command nope not found"})"));
    EXPECT_EQ(ws.call(4, "drop"), Json::parse(R"({"id":4,"err":"the command ended without a reply"})"));
    // Arguments that are not an object reach the command as they are, as a body's do.
    EXPECT_EQ(ws.call(6, "echo", Json::array({1, 2})), Json::parse(R"({"id":6,"ok":{"webview":"main","args":[1,2]}})"));
    EXPECT_EQ(ws.call(7, "echo", "x"), Json::parse(R"({"id":7,"ok":{"webview":"main","args":"x"}})"));
    // Ready text arrives as the bytes of its tree.
    ws.send(R"({"id":5,"cmd":"ready","args":{}})");
    // Compares the raw text and not parsed JSON, so a difference in key order or escaping between
    // the two writers fails the test.
    EXPECT_EQ(ws.receive(),
              json::dump(Json{{"id", 5}, {"ok", Json{{"files", Json::array({Json{{"name", k_ready_name}}})}}}}));

    // A ready text of most of a megabyte (the socket's bound here is one),
    // sent as its frame's head, the text and the tail, arrives whole as one
    // frame, and the messages after it in their order.
    ws.send(R"({"id":8,"cmd":"ready","args":{"count":20000}})");
    // Sent before the large reply has been read, so the small reply has to keep its place behind
    // it.
    ws.send(R"({"id":9,"cmd":"echo","args":{}})");
    Json names = Json::array();
    for (int i = 0; i < 20000; ++i) names.push_back(Json{{"name", k_ready_name}});
    const std::string large = ws.receive();
    // Makes sure the text is as large as the case needs, yet below the 1,048,576 bytes that may be
    // queued for a socket here.
    EXPECT_GT(large.size(), 800'000u);
    EXPECT_EQ(large, json::dump(Json{{"id", 8}, {"ok", Json{{"files", std::move(names)}}}}));
    EXPECT_EQ(ws.receive_json(), Json::parse(R"({"id":9,"ok":{"webview":"main","args":{}}})"));

    // A slow reply from another thread does not hold up a quick one.
    ws.send(R"({"id":10,"cmd":"later","args":{}})");
    host.wait_for_held(1);
    EXPECT_EQ(ws.call(11, "echo"), Json::parse(R"({"id":11,"ok":{"webview":"main","args":{}}})"));
    host.release_held({false, "late failure"});
    // The call with id 10 was sent before 11 and is answered after it. Replies are matched by id,
    // not by the order of the calls.
    EXPECT_EQ(ws.receive_json(), Json::parse(R"({"id":10,"err":"late failure"})"));
}

TEST_F(BridgeTest, RefusesWebSocketUpgradesFromForeignOriginsAndTokens) {
    const std::string main_cookie = cookie_of(port, k_main_token);
    const std::string other_port = "http://127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1);
    struct Case {
        std::string name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        http::status status;
    };
    const Case cases[] = {
        {"foreign origin",
         main_path("bridge"),
         {{"Origin", "http://evil.test:" + std::to_string(port)}},
         http::status::forbidden},
        {"null origin", main_path("bridge"), {{"Origin", "null"}}, http::status::forbidden},
        {"unknown token", "/w/unknownTOKEN/bridge", {{"Origin", origin_of(port)}}, http::status::not_found},
        // By the cookie: our own origin named, and the cookie of that web view.
        {"cookie without an origin", main_view("bridge"), {{"Cookie", main_cookie}}, http::status::forbidden},
        {"cookie from another port's page",
         main_view("bridge"),
         {{"Cookie", main_cookie}, {"Origin", other_port}},
         http::status::forbidden},
        {"cookie from another port's page by its site",
         main_view("bridge"),
         {{"Cookie", main_cookie}, {"Origin", origin_of(port)}, {"Sec-Fetch-Site", "same-site"}},
         http::status::forbidden},
        {"no cookie", main_view("bridge"), {{"Origin", origin_of(port)}}, http::status::not_found},
        {"another web view's cookie",
         files_view("bridge"),
         {{"Cookie", main_cookie}, {"Origin", origin_of(port)}},
         http::status::not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient ws(port, c.target, c.headers);
        // This error means that the server answered with something other than a protocol switch.
        // The reason is then in the status of the kept response.
        EXPECT_EQ(ws.handshake_error(), websocket::error::upgrade_declined);
        EXPECT_EQ(ws.handshake_response().result(), c.status);
    }
    EXPECT_EQ(host.invoke_calls.load(), 0);
}

TEST_F(BridgeTest, MalformedFramesGetErrorFramesAndTheSocketStaysOpen) {
    WsClient ws(port, k_main_token);
    ASSERT_FALSE(ws.handshake_error());
    struct Case {
        std::string frame;
        std::string reply;
    };
    // The error carries an id only when the frame had a usable one, so a page can tell which call
    // failed. A frame with only the number 7 as its id is answered with id 7; one with the string
    // "7" is answered without any.
    const Case cases[] = {
        {"not json",
         R"({"error":"invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"})"},
        {"[1]", R"({"error":"invalid frame: invalid type: sequence, expected a map"})"},
        {R"({"cmd":"echo"})", R"({"error":"invalid frame: missing field `id`"})"},
        {R"({"id":"7","cmd":"echo"})", R"({"error":"invalid frame: invalid type: string \"7\", expected u64"})"},
        {R"({"id":7})", R"({"id":7,"error":"invalid frame: missing field `cmd`"})"},
        {R"({"id":9,"cmd":"echo","arg":{}})",
         R"({"id":9,"error":"invalid frame: unknown field `arg`, expected one of `id`, `cmd`, `args`"})"},
        {R"({"event":"hello","payload":1})",
         R"({"error":"invalid frame: unknown field `event`, expected one of `id`, `cmd`, `args`"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        ws.send(c.frame);
        EXPECT_EQ(ws.receive(), c.reply);
    }
    ws.send_binary("\x01\x02");
    EXPECT_EQ(ws.receive(), R"({"error":"binary frames are not supported"})");
    EXPECT_EQ(ws.call(20, "whoami"), Json::parse(R"({"id":20,"ok":{"window":"main","webview":"main"}})"));
    // Of all these frames only the closing "whoami" reached the host.
    EXPECT_EQ(host.invoke_calls.load(), 1);
}

TEST_F(BridgeTest, PushesReachOnlyTheSocketsOfTheirWebView) {
    WsClient main_a(port, k_main_token);
    WsClient main_b(port, k_main_token);
    WsClient files(port, k_files_token);
    for (auto* ws : {&main_a, &main_b, &files}) {
        ASSERT_FALSE(ws->handshake_error());
        ws->call(1, "whoami");
    }

    // A push returns the number of sockets that were to get the message: two for main's two
    // sockets, and 0 further down for a label without any.
    EXPECT_EQ(bridge.push_event("main", "ping", Json{{"n", 1}}), 2u);
    EXPECT_EQ(main_a.receive(), R"({"event":"ping","payload":{"n":1}})");
    EXPECT_EQ(main_b.receive(), R"({"event":"ping","payload":{"n":1}})");

    EXPECT_EQ(bridge.push_channel("files", 7, "chunk"), 1u);
    EXPECT_EQ(bridge.push_event("files", "pong", nullptr), 1u);
    // Nothing of main's reached files before its own messages.
    EXPECT_EQ(files.receive(), R"({"channel":7,"data":"chunk"})");
    EXPECT_EQ(files.receive(), R"({"event":"pong","payload":null})");

    EXPECT_EQ(bridge.push_event_all("all", 3), 3u);
    for (auto* ws : {&main_a, &main_b, &files}) EXPECT_EQ(ws->receive(), R"({"event":"all","payload":3})");

    EXPECT_EQ(bridge.push_event("nobody", "x", 1), 0u);
    EXPECT_EQ(bridge.push_channel("nobody", 1, 1), 0u);
}

TEST_F(BridgeTest, ASocketThatListensGetsOnlyItsNamesAndOneThatNeverDidGetsEverything) {
    WsClient listening(port, k_main_token);
    WsClient everything(port, k_main_token);
    WsClient files(port, k_files_token);
    ASSERT_FALSE(listening.handshake_error());
    ASSERT_FALSE(everything.handshake_error());
    ASSERT_FALSE(files.handshake_error());
    // The first listen frame changes what this socket gets: before it, every event of its web
    // view, and from then on only the names it asked for.
    listening.send(R"({"listen":"a"})");
    listening.send(R"({"listen":"b"})");
    // Listen frames get no answer; a call behind them shows they were read.
    listening.call(1, "whoami");
    everything.call(1, "whoami");
    files.send(R"({"listen":"b"})");
    files.call(1, "whoami");

    // Only the socket that never sent a listen frame wants "c". For "a" both of main's sockets
    // count, and no read of "c" from the listening one precedes its "a".
    EXPECT_EQ(bridge.push_event("main", "c", 1), 1u);
    EXPECT_EQ(bridge.push_event("main", "a", 2), 2u);
    EXPECT_EQ(everything.receive(), R"({"event":"c","payload":1})");
    EXPECT_EQ(everything.receive(), R"({"event":"a","payload":2})");
    EXPECT_EQ(listening.receive(), R"({"event":"a","payload":2})");

    // "b" is still listened for, so the socket does not go back to getting everything: the next
    // "a" counts one socket, not two.
    listening.send(R"({"unlisten":"a"})");
    listening.call(2, "whoami");
    EXPECT_EQ(bridge.push_event("main", "a", 3), 1u);
    EXPECT_EQ(everything.receive(), R"({"event":"a","payload":3})");

    // One emission, several web views: its frame is written once and is the
    // same text everywhere.
    const Json payload{{"id", "t1"}, {"percent", 50.0}};
    // The message object is shared by the pushes below and writes its JSON when a socket first
    // wants it; written() tells whether that has happened.
    const EventMessage b("b", payload);
    EXPECT_EQ(bridge.push_event("main", b), 2u);
    EXPECT_EQ(bridge.push_event("files", b), 1u);
    EXPECT_TRUE(b.written());
    const std::string expected = R"({"event":"b","payload":{"id":"t1","percent":50.0}})";
    EXPECT_EQ(listening.receive(), expected);
    EXPECT_EQ(everything.receive(), expected);
    EXPECT_EQ(files.receive(), expected);

    // Nobody wants it: nothing is written at all.
    const EventMessage unwanted("a", payload);
    // The files socket listens for "b" only, so "a" finds nobody there and the payload is not
    // turned into text.
    EXPECT_EQ(bridge.push_event("files", unwanted), 0u);
    EXPECT_FALSE(unwanted.written());

    // The unlistened socket still answers and still gets its own names.
    EXPECT_EQ(bridge.push_event("main", "b", 4), 2u);
    EXPECT_EQ(listening.receive(), R"({"event":"b","payload":4})");
}

TEST_F(BridgeTest, ListenFramesThatCannotBeKeptAreRefusedAndTheSocketWorksOn) {
    WsClient ws(port, k_main_token);
    ASSERT_FALSE(ws.handshake_error());
    struct Case {
        std::string frame;
        const char* reply;
    };
    // The answer names the verb that was refused, "listen" or "unlisten". A space, a dot, a value
    // that is not a string and a length of 257 are turned down; a name of 256 characters is
    // accepted below.
    const Case refused[] = {
        {R"({"listen":5})", R"({"error":"listen: not an event name"})"},
        {R"({"listen":null})", R"({"error":"listen: not an event name"})"},
        {R"({"listen":"a b"})", R"({"error":"listen: not an event name"})"},
        {R"({"listen":"a.b"})", R"({"error":"listen: not an event name"})"},
        {R"({"listen":")" + std::string(257, 'n') + R"("})", R"({"error":"listen: not an event name"})"},
        {R"({"unlisten":["a"]})", R"({"error":"unlisten: not an event name"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.frame.substr(0, 40));
        ws.send(c.frame);
        EXPECT_EQ(ws.receive(), c.reply);
    }

    // 512 names are kept (the longest allowed among them); the 513th is
    // refused, while a name already kept can be sent again.
    ws.send(R"({"listen":")" + std::string(256, 'n') + R"("})");
    // The long name is the first and these are 511 more, which makes 512. The doubled braces are
    // fmt's way of writing a single one.
    for (int i = 1; i < 512; ++i) ws.send(fmt::format(R"({{"listen":"name-{}"}})", i));
    ws.send(R"({"listen":"one-too-many"})");
    EXPECT_EQ(ws.receive(), R"({"error":"listen: at most 512 event names"})");
    // A refusal would arrive ahead of the reply to the next call, so getting that reply first
    // shows that the repeated name was accepted without an answer.
    ws.send(R"({"listen":"name-7"})");
    EXPECT_EQ(ws.call(3, "whoami"), Json::parse(R"({"id":3,"ok":{"window":"main","webview":"main"}})"));

    // The refused name was not kept, so nobody wants its event, while the longest name and the
    // last accepted one both work.
    EXPECT_EQ(bridge.push_event("main", "one-too-many", 1), 0u);
    EXPECT_EQ(bridge.push_event("main", std::string(256, 'n'), 2), 1u);
    EXPECT_EQ(bridge.push_event("main", "name-511", 3), 1u);
    EXPECT_EQ(ws.receive(), R"({"event":")" + std::string(256, 'n') + R"(","payload":2})");
    EXPECT_EQ(ws.receive(), R"({"event":"name-511","payload":3})");
}

TEST_F(BridgeTest, EventsPushedByACommandArriveBeforeItsReply) {
    WsClient ws(port, k_main_token);
    ASSERT_FALSE(ws.handshake_error());
    // The host pushes the event from inside the command and replies after it. The bridge has to
    // keep that order, so a page sees the progress before its call is settled.
    ws.send(R"({"id":1,"cmd":"emit","args":{"event":"progress","payload":50}})");
    EXPECT_EQ(ws.receive(), R"({"event":"progress","payload":50})");
    EXPECT_EQ(ws.receive(), R"({"id":1,"ok":null})");
}

TEST_F(BridgeTest, SlowSocketIsDisconnectedWithoutHoldingUpOthers) {
    WsClient fast(port, k_files_token);
    ASSERT_FALSE(fast.handshake_error());
    fast.call(1, "whoami");
    // A page that stops reading, with a small receive window.
    WsClient slow(port, k_main_token, std::nullopt, 4096);
    ASSERT_FALSE(slow.handshake_error());
    slow.call(1, "whoami");

    // 32 pushes of 256 KiB are 8 MiB, far beyond the 1 MiB that may wait for one socket and the
    // little that the small receive window takes in.
    const Json big = std::string(256 * 1024, 'x');
    constexpr int k_pushes = 32;
    for (int i = 0; i < k_pushes; ++i) bridge.push_event("main", "big", big);
    // Pushed after the flood and to another web view, so it arrives only if the full socket did
    // not block the pushing thread or the other socket.
    bridge.push_event("files", "still-here", true);
    EXPECT_EQ(fast.receive(), R"({"event":"still-here","payload":true})");

    int received = 0;
    beast::error_code ec;
    // Reads what was already on its way until the closed connection gives an error. Only whole
    // messages are counted.
    while (!ec) {
        beast::flat_buffer buffer;
        slow.stream().read(buffer, ec);
        if (!ec) ++received;
    }
    EXPECT_LT(received, k_pushes);
    EXPECT_NE(ec, net::error::would_block) << "the slow socket was never closed";
    EXPECT_NE(ec, net::error::try_again) << "the slow socket was never closed";
    // The closed socket is no longer counted for its web view, so a page that fell behind does not
    // go on collecting messages.
    EXPECT_EQ(bridge.push_event("main", "after", 1), 0u);
}

TEST_F(BridgeTest, BinaryMessagesReachOnlyTheConnectionThatAskedAndReportTheirWrite) {
    WsClient asking(port, k_main_token);
    WsClient sibling(port, k_main_token);
    WsClient http_like(port, k_files_token);
    // The numbers come from the "connection" command. The two sockets of the same web view must
    // have different ones, or a message could not be addressed to just one of them.
    const std::uint64_t asking_id = asking.call(1, "connection")["ok"].get<std::uint64_t>();
    const std::uint64_t sibling_id = sibling.call(1, "connection")["ok"].get<std::uint64_t>();
    const std::uint64_t files_id = http_like.call(1, "connection")["ok"].get<std::uint64_t>();
    EXPECT_NE(asking_id, 0u);
    EXPECT_NE(asking_id, sibling_id);
    // Calls over HTTP have no connection.
    EXPECT_EQ(post(port, main_path("invoke/connection"), "{}").body(), R"({"ok":0})");

    std::promise<bool> written;
    auto header = wire::tab_frame_header({"card-1", 640, 480, 7});
    ASSERT_TRUE(header);
    // Held by a shared pointer to constant bytes, so one message can be passed to several pushes
    // and stay alive while a write is going on.
    const auto message = std::make_shared<const std::string>(*header + std::string("\xFF\xD8jpeg\xFF\xD9"));
    // The callback runs on the bridge's side and refers to a local promise, so the test waits for
    // it below before it returns. set_value throws on a second call, so the promise takes only one
    // report.
    ASSERT_TRUE(bridge.push_binary("main", asking_id, message, [&written](bool ok) { written.set_value(ok); }));
    // Another web view's connection number never reaches it.
    EXPECT_FALSE(bridge.push_binary("files", asking_id, message, [](bool) { ADD_FAILURE(); }));
    EXPECT_FALSE(bridge.push_binary("main", files_id, message, [](bool) { ADD_FAILURE(); }));

    beast::flat_buffer buffer;
    asking.stream().read(buffer);
    EXPECT_TRUE(asking.stream().got_binary());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), *message);
    auto done = written.get_future();
    ASSERT_EQ(done.wait_for(k_guard), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // The sibling got nothing: its next message is its own reply.
    EXPECT_EQ(sibling.call(2, "whoami"), Json::parse(R"({"id":2,"ok":{"window":"main","webview":"main"}})"));
    EXPECT_TRUE(bridge.has_connection("main", asking_id));
    EXPECT_FALSE(bridge.has_connection("files", asking_id));
}

TEST_F(BridgeTest, ATabFrameGoesOutInTheBridgesBinaryFormAndABadHeaderQueuesNothing) {
    WsClient ws(port, k_main_token);
    const std::uint64_t connection = ws.call(1, "connection")["ok"].get<std::uint64_t>();
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end: 2 + 5 + 1 + 5 + 2 = 15. The literal is split because the letters f and b right after a
    // hex escape would be read as part of it.
    const std::string jpeg(
        "\xFF\xD8"
        "frame"
        "\x00"
        "bytes"
        "\xFF\xD9",
        15);
    struct Refused {
        const char* name;
        std::string tab_id;
    };
    // The id has to be between 1 and 255 bytes long. The empty one and the one of 256 lie just
    // outside, and for both the push returns false without calling back.
    for (const Refused& c : {Refused{"empty id", ""}, Refused{"id over 255 bytes", std::string(256, 'a')}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(bridge.push_tab_frame("main", connection, {c.tab_id, 1, 1, 0}, jpeg,
                                           [](bool) { ADD_FAILURE() << "done called for a refused frame"; }));
    }
    EXPECT_FALSE(bridge.push_tab_frame("files", connection, {"card-1", 1, 1, 0}, jpeg,
                                       [](bool) { ADD_FAILURE() << "done called for another web view"; }));

    std::promise<bool> written;
    ASSERT_TRUE(bridge.push_tab_frame("main", connection, {"card-1", 640, 480, 7}, jpeg,
                                      [&written](bool ok) { written.set_value(ok); }));
    beast::flat_buffer buffer;
    ws.stream().read(buffer);
    EXPECT_TRUE(ws.stream().got_binary());
    const std::string message = beast::buffers_to_string(buffer.data());
    // Reads the message back with the wire code and compares the fields, which shows that the zero
    // byte inside the picture's bytes did not cut the message short.
    auto read = wire::read_binary_message(message);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->kind, wire::BinaryKind::TabFrame);
    EXPECT_EQ(read->frame, (wire::TabFrameHeader{"card-1", 640, 480, 7}));
    EXPECT_EQ(read->bytes, jpeg);
    auto done = written.get_future();
    ASSERT_EQ(done.wait_for(k_guard), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST_F(BridgeTest, ABinaryMessageForAClosedConnectionIsRefusedOrReportedDropped) {
    std::uint64_t id = 0;
    {
        WsClient ws(port, k_main_token);
        id = ws.call(1, "connection")["ok"].get<std::uint64_t>();
        EXPECT_TRUE(bridge.has_connection("main", id));
        ws.stream().close(websocket::close_code::normal);
    }
    // Until the bridge has seen the close, a message may still be taken; it
    // is then reported dropped. Afterwards it is refused outright.
    const auto deadline = std::chrono::steady_clock::now() + k_guard;
    // The bridge notices the close on its own threads, so the test asks again every 5 ms until the
    // connection is gone or the guard time is over.
    while (bridge.has_connection("main", id) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(bridge.has_connection("main", id));
    EXPECT_FALSE(bridge.push_binary("main", id, std::make_shared<const std::string>("\x02"),
                                    [](bool) { ADD_FAILURE() << "done called for a refused message"; }));
}

TEST_F(BridgeTest, EveryBinaryMessageIsReportedOnceWrittenOrDroppedWhenItsSlowSocketIsClosed) {
    WsClient slow(port, k_main_token, std::nullopt, 4096);
    ASSERT_FALSE(slow.handshake_error());
    const std::uint64_t id = slow.call(1, "connection")["ok"].get<std::uint64_t>();
    constexpr int k_pushes = 32;
    // Guards written and dropped, which the callbacks change on the bridge's side while the test
    // thread waits on them.
    std::mutex mutex;
    std::condition_variable reported;
    int written = 0;
    int dropped = 0;
    const auto message = std::make_shared<const std::string>(std::string(256 * 1024, '\x02'));
    int queued = 0;
    for (int i = 0; i < k_pushes; ++i) {
        const bool taken = bridge.push_binary("main", id, message, [&](bool ok) {
            std::lock_guard lock(mutex);
            // The conditional gives one of the two counters itself and not a copy, so the
            // increment reaches the variable.
            ++(ok ? written : dropped);
            reported.notify_all();
        });
        // A push that is refused is not reported through its callback, so only the accepted ones
        // are expected to report.
        if (taken) ++queued;
    }
    {
        std::unique_lock lock(mutex);
        // Waits for one report per accepted message, and a lost report would run into the guard
        // time. The callbacks refer to locals of this test, so they have to be done before it
        // returns.
        ASSERT_TRUE(reported.wait_for(lock, k_guard, [&] { return written + dropped == queued; }))
            << written << " written and " << dropped << " dropped of " << queued;
    }
    // Past its bounds the socket was closed: what it still held was dropped.
    EXPECT_GT(dropped, 0);
    EXPECT_LT(written, k_pushes);
    EXPECT_FALSE(bridge.has_connection("main", id));
}

TEST_F(BridgeTest, DisconnectingAWebViewClosesItsSocketsWithGoingAway) {
    WsClient main_ws(port, k_main_token);
    WsClient files(port, k_files_token);
    main_ws.call(1, "whoami");
    files.call(1, "whoami");
    // Returns the number of sockets it closed, here main's single one. The files socket answers a
    // call afterwards, so it was left alone.
    EXPECT_EQ(bridge.disconnect_webview("main"), 1u);
    beast::flat_buffer buffer;
    beast::error_code ec;
    main_ws.stream().read(buffer, ec);
    // This error means that the peer sent a proper close frame, whose code is then in reason(). A
    // connection that was merely cut would give another error.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(main_ws.stream().reason().code, websocket::close_code::going_away);
    EXPECT_EQ(files.call(2, "whoami"), Json::parse(R"({"id":2,"ok":{"window":"files","webview":"files"}})"));
}

// A host that, while the bridge looks up the "panel/x" page's token for its
// socket, has a binary message written to another socket whose write report
// holds the bridge's one I/O thread: it runs after the page's handshake answer
// is written and before the bridge's own next step, so the test publishes in
// that moment.
class HoldsTheAnswerHost : public FakeHost {
public:
    // The connection that receives the "hold" message. The test sets it from the holder socket's
    // "connection" reply before it calls arm().
    std::uint64_t holder_connection = 0;

    std::optional<WebviewIdentity> identity_for_token(std::string_view token) override {
        // exchange() makes this a single shot: the first lookup of the panel token after arm()
        // sets the trap, and later ones pass straight through.
        if (token == k_panel_token && m_armed.exchange(false)) {
            const auto message = std::make_shared<const std::string>("hold");
            const bool queued = bridge->push_binary("main", holder_connection, message, [this](bool) {
                std::unique_lock lock(m_mutex);
                m_holding = true;
                m_changed.notify_all();
                // Blocks the I/O thread inside the write report until release(). The guard time
                // lets the thread go even if the test fails before it gets there.
                m_changed.wait_for(lock, k_guard, [&] { return m_released; });
            });
            EXPECT_TRUE(queued);
        }
        return FakeHost::identity_for_token(token);
    }

    // Called once per case, before the page connects. The flags of the previous round are cleared
    // first, so wait_until_holding() cannot return because of an old hold.
    void arm() {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        m_released = false;
        m_armed = true;
    }
    // False means that the thread was not caught within the guard time. The publishing step would
    // then prove nothing, so the test asserts on it.
    bool wait_until_holding() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_guard, [&] { return m_holding; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_armed{false};
    // Separate from the mutex and condition variable of the same names in FakeHost, which are
    // private there and guard the held replies.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
};

TEST(Bridge, WhatIsPublishedRightAfterAPageHasItsHandshakeAnswerReachesThePage) {
    HoldsTheAnswerHost host;
    BridgeOptions options = test_options();
    // With a second I/O thread the bridge could carry on while the first is held, and the moment
    // under test would be gone.
    options.io_threads = 1;
    Bridge bridge(options);
    host.bridge = &bridge;
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value());
    WsClient holder(*port, k_main_token);
    host.holder_connection = holder.call(1, "connection")["ok"].get<std::uint64_t>();

    struct Case {
        std::string_view name;
        std::function<std::size_t()> publish;
        std::string_view first_message;  // empty: the socket closes with "going away"
    };
    const std::vector<Case> cases = {
        {"an event", [&] { return bridge.push_event("panel/x", "hello", 1); }, R"({"event":"hello","payload":1})"},
        {"a channel's data", [&] { return bridge.push_channel("panel/x", 4, "chunk"); },
         R"({"channel":4,"data":"chunk"})"},
        {"a disconnect", [&] { return bridge.disconnect_webview("panel/x"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the page connects, because the token is looked up during its
        // handshake.
        host.arm();
        WsClient page(*port, k_panel_token);
        ASSERT_FALSE(page.handshake_error());
        ASSERT_TRUE(host.wait_until_holding());
        // The page already has its handshake answer while the bridge's thread stands still. The
        // count of 1 shows that the bridge knows the socket by then.
        EXPECT_EQ(c.publish(), 1u);
        host.release();
        beast::flat_buffer held;
        // Takes the "hold" message off the holder's socket, so that the next case reads its own
        // message and not this one.
        holder.stream().read(held);
        EXPECT_EQ(beast::buffers_to_string(held.data()), "hold");
        if (c.first_message.empty()) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            page.stream().read(buffer, ec);
            EXPECT_EQ(ec, websocket::error::closed) << ec.message();
            EXPECT_EQ(page.stream().reason().code, websocket::close_code::going_away);
            continue;
        }
        // Had the push been dropped, the reply would come first.
        page.send(R"({"id":2,"cmd":"whoami","args":{}})");
        EXPECT_EQ(page.receive(), c.first_message);
        EXPECT_EQ(page.receive_json(), Json::parse(R"({"id":2,"ok":{"window":"main","webview":"panel/x"}})"));
    }
}

TEST(Bridge, SocketsThatStopAnsweringAreClosedAndLiveOnesArePinged) {
    FakeHost host;
    BridgeOptions options = test_options();
    // The live page is kept for 700 ms, more than three of these periods, before something is
    // pushed to it.
    options.socket_idle_timeout = std::chrono::milliseconds(200);
    Bridge bridge(options);
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value());

    // A page that reads answers the pings and stays, well past the idle time.
    WsClient live(*port, k_main_token);
    live.call(1, "whoami");
    // The push comes from another thread because the page has to be inside a read all the while:
    // Beast answers pings only while a read is in progress.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        bridge.push_event("main", "still-open", true);
    });
    // receive() throws if the socket was closed. The exception is caught so that later is joined
    // in any case; leaving with the thread still joinable would end the process.
    try {
        EXPECT_EQ(live.receive(), R"({"event":"still-open","payload":true})");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    later.join();

    // A page that never reads again never answers a ping: it is dropped.
    WsClient dead(*port, k_files_token);
    dead.call(1, "whoami");
    // Watches the bare socket for the other side's close instead of reading from it, since a read
    // through Beast would answer the pings and keep the connection alive.
    pollfd watch{dead.stream().next_layer().native_handle(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(k_guard).count())), 1);
    EXPECT_TRUE(watch.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

TEST(Bridge, StopReturnsWithOpenConnectionsAndDropsLateReplies) {
    FakeHost host;
    Bridge bridge(test_options());
    host.bridge = &bridge;
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value());

    WsClient ws(*port, k_main_token);
    ASSERT_FALSE(ws.handshake_error());
    ws.call(1, "whoami");
    ws.send(R"({"id":2,"cmd":"hold","args":{}})");
    // fetch throws when the connection closes without a response. The code is caught and returned,
    // so an empty code would mean that the POST was answered after all.
    auto pending_post = std::async(std::launch::async, [&] {
        beast::error_code ec;
        try {
            post(*port, main_path("invoke/hold"), "{}");
        } catch (const beast::system_error& e) {
            ec = e.code();
        }
        return ec;
    });
    // One call is held over the socket and one over POST, so both kinds are open when the bridge
    // stops.
    host.wait_for_held(2);
    net::io_context io;
    tcp::socket idle(io);
    // A third connection that sends nothing, so the stop also has to end a session that is still
    // waiting for its first request.
    idle.connect(tcp::endpoint(net::ip::address_v4::loopback(), *port));
    guard_reads(idle);

    // Has to return although two commands have not replied, and nobody will release them before it
    // does.
    bridge.stop();

    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.stream().read(buffer, ec);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, net::error::would_block);
    ASSERT_EQ(pending_post.wait_for(k_guard), std::future_status::ready);
    EXPECT_TRUE(pending_post.get());
    std::array<char, 16> scratch{};
    idle.read_some(net::buffer(scratch), ec);
    // Closed after it was accepted, or reset while still in the backlog.
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();

    // Replies after the stop go nowhere.
    host.release_held({true, 1});
    host.release_held({true, 2});
    EXPECT_EQ(bridge.push_event("main", "x", 1), 0u);
}

TEST(Bridge, ClosesConnectionsThatDoNotSendAHeaderInTime) {
    FakeHost host;
    BridgeOptions options;
    options.header_timeout = std::chrono::milliseconds(200);
    Bridge bridge(options);
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value());

    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), *port));
    guard_reads(socket);
    // Part of a request line and nothing more, so the header is never complete and only the 200 ms
    // limit can end the connection.
    net::write(socket, net::buffer(std::string_view("GET /w/")));
    std::array<char, 16> scratch{};
    beast::error_code ec;
    socket.read_some(net::buffer(scratch), ec);
    // The end of the stream without any bytes before it: the connection is closed with no HTTP
    // answer. The unfinished path did not lead to a token lookup either.
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_EQ(host.identity_calls.load(), 0);
}

// ---- secrets do not stay in the read buffers ----------------------------------------

// What the sessions' read buffers held right after each wipe, by kind.
class BufferLooks {
public:
    // The probe is one global hook that refers to this object, so only one BufferLooks should
    // exist at a time, and it cannot be copied. It has to be in place before the traffic a test
    // wants to look at.
    BufferLooks() {
        testing::set_read_buffer_probe([this](testing::ReadBufferKind kind, std::string_view storage) {
            std::lock_guard lock(m_mutex);
            // Copies the bytes, because the view points into a read buffer that the session goes
            // on using.
            m_looks.emplace_back(kind, std::string(storage));
        });
    }
    // Takes the hook away before the members it uses are destroyed.
    ~BufferLooks() { testing::set_read_buffer_probe(nullptr); }
    BufferLooks(const BufferLooks&) = delete;
    BufferLooks& operator=(const BufferLooks&) = delete;

    // Gives copies in the order of the wipes, so front() belongs to the first message and back()
    // to the last.
    std::vector<std::string> of(testing::ReadBufferKind kind) const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& [k, storage] : m_looks) {
            if (k == kind) found.push_back(storage);
        }
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<testing::ReadBufferKind, std::string>> m_looks;
};

// Also true for an empty view, so the tests check the size of what they saw as well.
bool only_zeros(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// A text that would not turn up in a buffer by chance, so finding it means that bytes of the
// request were left behind.
constexpr std::string_view k_secret = "sk-SECRET-7f3a9c1e5b2d8f4a6c0e";

// The request as it goes over the wire, so that two of them can be joined and sent in a single
// write.
std::string invoke_text(std::uint16_t port, std::string_view body) {
    http::request<http::string_body> req{http::verb::post, main_path("invoke/echo"), 11};
    req.set(http::field::host, host_of(port));
    req.body() = std::string(body);
    req.prepare_payload();
    std::ostringstream text;
    text << req;
    return text.str();
}

// Two invokes written at once on one connection, the first carrying a
// secret: while the first is wiped, the second's bytes wait in the same
// buffer and must come through whole.
TEST_F(BridgeTest, AnInvokesBodyIsWipedFromTheReadBufferAndAPipelinedOneKept) {
    const BufferLooks looks;
    const std::string first = invoke_text(port, R"({"key":")" + std::string(k_secret) + R"("})");
    const std::string second = invoke_text(port, R"({"i":2})");
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    guard_reads(socket);
    net::write(socket, net::buffer(first + second));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    // The secret came back in the echo, so it really passed through the buffer that is examined
    // below.
    EXPECT_EQ(res.body(), R"({"ok":{"webview":"main","args":{"key":")" + std::string(k_secret) + R"("}}})");
    http::response<http::string_body> res2;
    http::read(socket, buffer, res2);
    EXPECT_EQ(res2.body(), R"({"ok":{"webview":"main","args":{"i":2}}})");

    const auto seen = looks.of(testing::ReadBufferKind::Http);
    // One look per request. The first must not contain the secret but may still hold the second
    // request, so only the last is required to be all zeros.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& storage : seen) {
        // The storage seen is at least as long as the first request, so it covers the place where
        // the secret stood and not just the unread rest.
        EXPECT_GE(storage.size(), first.size());
        EXPECT_EQ(storage.find(k_secret), std::string::npos);
    }
    // After the second, nothing of either is left.
    EXPECT_TRUE(only_zeros(seen.back()));
}

// A message carrying a secret, short (read through the stream's own frame
// buffer), longer than that buffer, or past the inline size (read on a
// worker), alone or with the next message sent before the answer: afterwards
// both buffers hold zeros, and the message sent ahead comes through whole.
TEST(BridgeSecrets, AMessagesBytesAreWipedFromTheSocketsBuffers) {
    struct Case {
        const char* name;
        std::size_t padding;
        bool sent_ahead;
    };
    const Case cases[] = {
        {"short", 0, false},
        {"short, next sent ahead", 0, true},
        {"longer than the frame buffer", 4'000, false},
        {"longer than the frame buffer, next sent ahead", 4'000, true},
        {"read on a worker", 20'000, false},
        {"read on a worker, next sent ahead", 20'000, true},
    };
    FakeHost host;
    BridgeOptions options = test_options();
    // Messages with 0 or 4,000 bytes of padding stay below this size, and those with 20,000 go
    // beyond it.
    options.inline_frame_bytes = 10'000;
    Bridge bridge(options);
    host.bridge = &bridge;
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value()) << port.error().to_string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each case, so the counts below concern just this case's two messages.
        const BufferLooks looks;
        WsClient ws(*port, k_main_token);
        ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
        const Json args{{"key", std::string(k_secret)}, {"pad", std::string(c.padding, 'p')}};
        const std::string frame = json::dump(Json{{"id", 1}, {"cmd", "echo"}, {"args", args}});
        const std::string next = R"({"id":2,"cmd":"echo","args":{"i":2}})";
        // Corked, both messages go out in one segment and are read at once.
        const int fd = ws.stream().next_layer().native_handle();
        int cork = c.sent_ahead ? 1 : 0;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
        ws.send(frame);
        if (c.sent_ahead) ws.send(next);
        // Taking the cork out sends what was held back. Without sent_ahead the cork was never in,
        // and this changes nothing.
        cork = 0;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
        EXPECT_EQ(ws.receive_json(), (Json{{"id", 1}, {"ok", Json{{"webview", "main"}, {"args", args}}}}));
        // Sent only after the first answer, so in these cases the buffers hold nothing but the
        // first message when they are wiped.
        if (!c.sent_ahead) ws.send(next);
        EXPECT_EQ(ws.receive_json(), Json::parse(R"({"id":2,"ok":{"webview":"main","args":{"i":2}}})"));

        const auto messages = looks.of(testing::ReadBufferKind::Socket);
        const auto frames = looks.of(testing::ReadBufferKind::SocketFrames);
        // One look for each message, in either buffer.
        ASSERT_EQ(messages.size(), 2u);
        ASSERT_EQ(frames.size(), 2u);
        // The first look has to cover at least the whole frame, secret included; zeros in a
        // shorter piece would prove nothing.
        EXPECT_GE(messages.front().size(), frame.size());
        EXPECT_GT(frames.front().size(), 0u);
        // A message has this buffer to itself, so it has to be all zeros after each one, also when
        // the next message was sent ahead.
        for (const auto& storage : messages) EXPECT_TRUE(only_zeros(storage));
        // The frame buffer may hold the next message's start after the
        // first; after the last it holds nothing.
        EXPECT_TRUE(only_zeros(frames.back()));
    }
    bridge.stop();
}

// ---- the page's bridge script, run by a real JavaScript engine ----------------------

TEST_F(BridgeTest, BridgeScriptInvokesListensAndReconnectsInNode) {
    const std::string node = BC_NODE_PROGRAM;
    // CMake leaves a value ending in NOTFOUND when it does not find a program. The test is then
    // skipped and not failed.
    if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed";
    // The driver starts from the address with the token, like a browser that was given the printed
    // one. Its error output is joined to the normal output, so a failure message shows both.
    const std::string command = node + " " + BC_NODE_FLAGS + " --no-warnings " + BC_BRIDGE_JS_DRIVER + " " +
                                bridge.page_url(k_main_token) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    // Waits for the driver to end and gives its exit status. It comes after the output was read to
    // the end, since a driver blocked on a full pipe would not finish.
    const int status = ::pclose(pipe);
    ASSERT_EQ(status, 0) << output;
    // The driver's verdict is its last line.
    std::string last_line;
    std::istringstream lines(output);
    // Keeps the last line that starts with a brace, so other output before the verdict does no
    // harm.
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("{")) last_line = line;
    }
    const auto result = json::parse(last_line);
    ASSERT_TRUE(result.has_value()) << output;
    // The page ends up at its address without the token, so the cookie exchange worked for the
    // script as well. The transitions record a connection that was made, lost and made again, and
    // the calls and pushes after that succeed.
    EXPECT_EQ(*result, Json::parse(R"({
        "page": "/v/main/index.html",
        "init": "main",
        "echo": {"webview": "main", "args": {"x": 1}},
        "fail": {"code": 500, "message": "it failed"},
        "event": {"event": "ping", "payload": {"n": 7}},
        "unlistened": 1,
        "reached": [1, 0, 0],
        "drop": "the bridge connection closed",
        "after": {"webview": "main", "args": {"y": 2}},
        "reachedAfterReconnect": [1, 0],
        "connected": true,
        "transitions": [true, false, true],
        "listeners": 0,
        "empty": "invoke needs a command name"
    })"))
        << output;
}

}  // namespace
}  // namespace bc::platform::shell::bridge
