/*
 * Runs the http plugin inside a built App against local peers and checks what a page gets back and
 * what the peers were asked for. A fetch goes through three commands: "fetch" takes the scopes and
 * gives a request id, "fetch_send" trades that id for a reply and a body id, and "fetch_read_body"
 * is repeated until "done". The fixture's helpers wrap one call or the whole sequence, and every
 * call names the window it comes from because ids belong to a web view. Tests of waiting calls use
 * peers that stall on a shared flag until the test sets it.
 */
#include "platform/shell/plugins/http/http_plugin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "net/http/testing/peer.hpp"
#include "platform/shell/app.hpp"

namespace bc::platform::shell {
namespace {

using namespace std::chrono_literals;
using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// The http scopes of the table: 2 for the primary windows, 8 for the URL bar.
constexpr ScopeItemValue scope2_allow[] = {{"url", "https://*"}, {"url", "http://127.0.0.1:*/*"}};
constexpr ScopeItemValue scope8_allow[] = {{"url", "https://*"}};
const PermissionScope scope2{scope2_allow, {}};
const PermissionScope scope8{scope8_allow, {}};
// Not in the table: a deny value wins over an allow value.
constexpr ScopeItemValue private_deny[] = {{"url", "http://127.0.0.1:*/private*"}};
// The allow list is the same as scope2's, so a URL refused here and admitted there can only have
// met the deny value.
const PermissionScope scope2_with_deny{scope2_allow, private_deny};

// A null scope gives an empty CallScopes, the state in which "fetch" refuses every http and https
// URL. The scopes passed in are namespace constants, so the pointers handed over stay valid for
// the whole run.
CallScopes scopes_of(const PermissionScope* scope) {
    CallScopes scopes;
    if (scope != nullptr) {
        EXPECT_TRUE(scopes.add_command_scope(scope));
    }
    return scopes;
}

// Collects six bits per character and emits three bytes for every four characters. It has no error
// path: the input must be standard base64, which is what the plugin's "data" answers are expected
// to hold.
std::string decode64(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        if (++count == 4) {
            // The conversion to char keeps the low eight bits, so no masking is needed after the
            // shifts.
            out += char(bits >> 16);
            out += char(bits >> 8);
            out += char(bits);
            bits = 0;
            count = 0;
        }
    }
    // Two characters left over are 12 bits: one byte and four padding bits. "eA==" gives 30 and 0,
    // so bits is 1920, and 1920 >> 4 is 120, the letter x.
    if (count == 2) out += char(bits >> 4);
    // Three characters left over are 18 bits: two bytes and two padding bits. "YWI=" gives 99720;
    // shifted by 10 that is 97 (a), and the low byte after a shift by 2 is 98 (b).
    if (count == 3) {
        out += char(bits >> 10);
        out += char(bits >> 2);
    }
    return out;
}

// A whole fetch as a page makes it: its reply, or the first refusal.
struct Fetched {
    // Set only when one of the commands did not resolve. Reply and body are then empty, even if
    // the failure came after part of the body had been read.
    std::optional<std::string> error;
    Json reply;
    std::string body;
};

// Gives each test a plain peer, a TLS peer and an app with three windows. The peers start first,
// because the client's options need their ports.
struct HttpPluginTest : ::testing::Test {
    HttpPluginTest() {
        plain = Peer::start([](const PeerRequest& request, PeerResponse& response) {
            response.send(200, {{"X-Peer", "plain"}}, "plain " + request.method + " " + request.target);
        });
        tls = Peer::start(
            [](const PeerRequest& request, PeerResponse& response) {
                response.send(200, {}, "tls " + request.target + " " + request.header("host").value_or("-"));
            },
            &authority);
        HttpPluginOptions options;
        // The TLS peer's certificate comes from this test authority, which the client has to be
        // told of to accept it.
        options.client.extra_ca_pem = authority.ca_pem;
        options.client.connect_to = {fmt::format("127.0.0.1:443:127.0.0.1:{}", tls->port()),
                                     fmt::format("127.0.0.1:80:127.0.0.1:{}", plain->port())};
        Builder builder;
        builder.plugin(http_plugin(std::move(options)));
        app.emplace(std::move(*builder.build({})));
        // Each label gets its own web view, and so its own set of resource ids.
        for (const char* label : {"main", "browser-url", "files"}) {
            WindowConfig config;
            config.label = label;
            config.focus = false;
            EXPECT_TRUE(app->handle().create_window(config));
        }
    }

    // Hands a command straight to the plugin, with the scopes chosen by the test, and returns
    // without waiting for the answer. The promise is shared with the resolver's callback, which
    // may run after this function has returned; it must answer once only, as a second set_value
    // would throw.
    std::future<InvokeOutcome> start_call(std::string_view label, std::string command, Json args,
                                          CallScopes scopes = {}) {
        auto done = std::make_shared<std::promise<InvokeOutcome>>();
        auto answer = done->get_future();
        Invoke invoke{InvokeMessage{command, std::string("http"), std::move(args), *app->handle().webview(label)},
                      make_resolver(command, [done](InvokeOutcome outcome) { done->set_value(std::move(outcome)); }),
                      scopes};
        EXPECT_TRUE(app->handle().plugin("http")->invoke(std::move(invoke)));
        return answer;
    }

    // The blocking form of start_call. It holds the test's thread until the answer is there, so a
    // test that must act during a call uses start_call or a thread of its own. An answer slower
    // than 60 s is recorded as a failure.
    InvokeOutcome call(std::string_view label, std::string command, Json args, CallScopes scopes = {}) {
        auto answer = start_call(label, std::move(command), std::move(args), scopes);
        EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
        return answer.get();
    }

    // A prepared GET under scope 2: the request id.
    Json prepare_get(std::string_view label, std::string url) {
        // The URL has to be one that scope 2 admits: the outcome's kind is not looked at here, and
        // its value is taken as the id.
        const Json args = {{"method", "GET"}, {"url", std::move(url)}, {"headers", Json::array()}, {"data", nullptr}};
        return call(label, "fetch", args, scopes_of(&scope2)).value;
    }

    // A string is returned bare, so error texts compare without JSON quotes. Other values are
    // dumped, which makes an unexpected success readable in a failure message.
    static std::string text_of(const InvokeOutcome& outcome) {
        return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
    }

    // Stops at the first command that does not resolve, so a refusal by "fetch" and one by
    // "fetch_send" at a later redirect both end up in the error field.
    Fetched fetch(std::string_view label, const CallScopes& scopes, std::string url, std::string method = "GET",
                  Json data = nullptr) {
        Fetched out;
        const auto prepared =
            call(label, "fetch", {{"method", method}, {"url", url}, {"headers", Json::array()}, {"data", data}},
                 scopes);
        if (prepared.kind != InvokeOutcome::Kind::Resolved) return {text_of(prepared), {}, {}};
        // No scopes are passed from here on: the redirect test relies on "fetch_send" using those
        // given to its "fetch".
        const auto sent = call(label, "fetch_send", {{"rid", prepared.value}});
        if (sent.kind != InvokeOutcome::Kind::Resolved) return {text_of(sent), {}, {}};
        out.reply = sent.value;
        for (;;) {
            const auto chunk = call(label, "fetch_read_body", {{"rid", sent.value["rid"]}});
            if (chunk.kind != InvokeOutcome::Kind::Resolved) return {text_of(chunk), {}, {}};
            // The last answer carries "done" in place of "data", so this test has to come before
            // the decoding.
            if (chunk.value.contains("done")) break;
            out.body += decode64(chunk.value["data"].get<std::string>());
        }
        return out;
    }

    // Members are destroyed in reverse order: the app goes first, while both peers still exist.
    net::http::testing::TestAuthority authority = net::http::testing::make_test_authority();
    std::unique_ptr<Peer> plain;
    std::unique_ptr<Peer> tls;
    std::optional<App> app;
};

TEST_F(HttpPluginTest, TheScopesOfTheTableAdmitAndRefuseAsTheyRead) {
    const std::string p = std::to_string(plain->port());
    const std::string t = std::to_string(tls->port());
    // The case table holds pointers to these four, so they must outlive it.
    const CallScopes main = scopes_of(&scope2);
    const CallScopes url_bar = scopes_of(&scope8);
    const CallScopes none = scopes_of(nullptr);
    const CallScopes denying = scopes_of(&scope2_with_deny);
    auto refused = [](std::string url) { return "url not allowed on the configured scope: " + url; };
    struct Case {
        std::string label;
        const CallScopes* scopes;
        std::string url;
        std::string expected;  // the body, or the refusal
        bool admitted;
    };
    const Case cases[] = {
        {"main", &main, "http://127.0.0.1:" + p + "/a/b?c=1", "plain GET /a/b?c=1", true},
        {"main", &main, "http://127.0.0.1/no-port", "plain GET /no-port", true},
        {"main", &main, "http://localhost:" + p + "/", refused("http://localhost:" + p + "/"), false},
        {"main", &main, "http://example.com/", refused("http://example.com/"), false},
        {"main", &main, "https://127.0.0.1/secure", "tls /secure 127.0.0.1", true},
        {"main", &main, "https://127.0.0.1:" + t + "/", refused("https://127.0.0.1:" + t + "/"), false},
        {"browser-url", &url_bar, "https://127.0.0.1:443/explicit", "tls /explicit 127.0.0.1", true},
        {"browser-url", &url_bar, "HTTPS://127.0.0.1/Caps?q#h", "tls /Caps?q 127.0.0.1", true},
        {"browser-url", &url_bar, "https://127.0.0.1:" + t + "/", refused("https://127.0.0.1:" + t + "/"), false},
        {"browser-url", &url_bar, "http://127.0.0.1:" + p + "/", refused("http://127.0.0.1:" + p + "/"), false},
        {"browser-url", &url_bar, "data:text/plain;base64,aGVsbG8=", "hello", true},
        {"browser-url", &url_bar, "DATA:,a%20b", "a b", true},
        {"browser-url", &url_bar, "ftp://127.0.0.1/", "scheme ftp not supported", false},
        {"main", &none, "http://127.0.0.1:" + p + "/", refused("http://127.0.0.1:" + p + "/"), false},
        {"main", &denying, "http://127.0.0.1:" + p + "/private/x", refused("http://127.0.0.1:" + p + "/private/x"),
         false},
        {"main", &denying, "http://127.0.0.1:" + p + "/public", "plain GET /public", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + " " + c.url);
        const Fetched fetched = fetch(c.label, *c.scopes, c.url);
        if (c.admitted) {
            ASSERT_FALSE(fetched.error) << *fetched.error;
            EXPECT_EQ(fetched.reply["status"], 200);
            EXPECT_EQ(fetched.body, c.expected);
        } else {
            EXPECT_EQ(fetched.error, c.expected);
        }
    }
    // A refused URL is never contacted.
    EXPECT_EQ(plain->seen(), (std::vector<std::string>{"GET /a/b?c=1", "GET /no-port", "GET /public"}));
    // The cases run one after another, so the order is the table's. The two refused https URLs
    // name this peer's own port; a contact would have added an entry here.
    EXPECT_EQ(tls->seen(), (std::vector<std::string>{"GET /secure", "GET /explicit", "GET /Caps?q"}));

    const Fetched data = fetch("browser-url", url_bar, "data:text/plain;base64,aGVsbG8=");
    // The whole reply is compared, so an extra or missing key fails too. No peer is involved:
    // status and text are made up by the plugin and the content type comes from the URL. The id
    // cannot be predicted and is compared with itself.
    EXPECT_EQ(data.reply, (Json{{"status", 200},
                                {"statusText", "OK"},
                                {"headers", Json::array({Json::array({"content-type", "text/plain"})})},
                                {"url", "data:text/plain;base64,aGVsbG8="},
                                {"rid", data.reply["rid"]}}));
    const Fetched answered = fetch("main", main, "http://127.0.0.1:" + p + "/head");
    EXPECT_EQ(answered.reply["statusText"], "OK");
    EXPECT_EQ(answered.reply["url"], "http://127.0.0.1:" + p + "/head");
    EXPECT_EQ(answered.reply["headers"][0], Json::array({"X-Peer", "plain"}));
}

// Uses one peer that redirects and a second one that records whether it was reached.
TEST_F(HttpPluginTest, EveryRedirectHopIsTestedBeforeItIsContacted) {
    auto elsewhere = Peer::start([](const PeerRequest&, PeerResponse& response) { response.send(200, {}, "reached"); });
    const std::string e = std::to_string(elsewhere->port());
    const std::string t = std::to_string(tls->port());
    auto redirecting = Peer::start([&](const PeerRequest& request, PeerResponse& response) {
        // /to/<url>: a redirect there; /chain/<length>/<n>: n hops of a chain.
        if (request.target.starts_with("/to/")) {
            response.send(302, {{"Location", request.target.substr(4)}}, "");
            return;
        }
        int length = 0;
        int n = 0;
        std::sscanf(request.target.c_str(), "/chain/%d/%d", &length, &n);
        if (n < length) {
            // Even hops answer 307 and odd ones 301, so both are followed within one chain. The
            // Location is a bare path, which the client has to resolve against the URL of the
            // current hop.
            response.send(n % 2 == 0 ? 307 : 301, {{"Location", fmt::format("/chain/{}/{}", length, n + 1)}}, "");
        } else {
            response.send(200, {}, "end of chain");
        }
    });
    const std::string r = "http://127.0.0.1:" + std::to_string(redirecting->port());
    const CallScopes main = scopes_of(&scope2);

    // Peers listen at both targets, so a hop contacted before its test would show up in their seen
    // lists.
    const std::pair<std::string, std::string> out_of_scope[] = {
        {"http://localhost:" + e + "/land", "http://localhost:" + e + "/land"},
        {"https://127.0.0.1:" + t + "/land", "https://127.0.0.1:" + t + "/land"},
    };
    for (const auto& [target, shown] : out_of_scope) {
        SCOPED_TRACE(target);
        // The first URL is in scope and "fetch" accepts it; the refusal comes from "fetch_send"
        // when it meets the redirect.
        const Fetched fetched = fetch("main", main, r + "/to/" + target);
        EXPECT_EQ(fetched.error, "url not allowed on the configured scope: " + shown);
    }
    EXPECT_TRUE(elsewhere->seen().empty());
    EXPECT_TRUE(tls->seen().empty());

    // An in-scope hop is followed, and the answer names the final URL.
    const Fetched followed = fetch("main", main, r + "/to/http://127.0.0.1:" + e + "/in");
    ASSERT_FALSE(followed.error) << *followed.error;
    EXPECT_EQ(followed.body, "reached");
    EXPECT_EQ(followed.reply["url"], "http://127.0.0.1:" + e + "/in");

    // Hops 0 to 9 redirect and hop 10 answers, which is exactly ten redirects, the most that are
    // followed.
    const Fetched ten = fetch("main", main, r + "/chain/10/0");
    ASSERT_FALSE(ten.error) << *ten.error;
    EXPECT_EQ(ten.body, "end of chain");
    EXPECT_EQ(ten.reply["url"], r + "/chain/10/10");

    // The peer's list also holds the earlier fetches, hence the difference. Here hops 0 to 10 are
    // all asked for, eleven requests, and each answers with a redirect; the one from hop 10 is the
    // eleventh and is not followed.
    const std::size_t before = redirecting->seen().size();
    const Fetched eleven = fetch("main", main, r + "/chain/11/0");
    EXPECT_EQ(eleven.error, "too many redirects: at most 10");
    // The eleventh redirect's target is never asked for.
    ASSERT_EQ(redirecting->seen().size(), before + 11);
    EXPECT_EQ(redirecting->seen().back(), "GET /chain/11/10");
}

TEST_F(HttpPluginTest, AHundredMegabyteBodyStreamsWithBoundedBuffering) {
    constexpr std::size_t total = 100 * 1000 * 1000;
    // Atomic because the peer's handler adds to it while the test's thread reads it.
    std::atomic<std::size_t> written{0};
    auto big = Peer::start([&](const PeerRequest&, PeerResponse& response) {
        response.send_head(200, {{"Content-Length", std::to_string(total)}});
        std::string block(64 * 1000, '\0');
        // The letters restart at "a" with every block. As 64000 is not a multiple of 26, byte
        // 64000 of the body is "a" and not "o", which is why the check below takes the offset
        // modulo 64000 before modulo 26.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = char('a' + i % 26);
        while (written < total && response.write(block)) written += block.size();
    });
    const CallScopes main = scopes_of(&scope2);
    const auto prepared = call("main", "fetch",
                               {{"method", "GET"},
                                {"url", fmt::format("http://127.0.0.1:{}/big", big->port())},
                                {"headers", Json::array()},
                                {"data", nullptr}},
                               main);
    ASSERT_EQ(prepared.kind, InvokeOutcome::Kind::Resolved) << prepared.value.dump();
    const auto sent = call("main", "fetch_send", {{"rid", prepared.value}});
    ASSERT_EQ(sent.kind, InvokeOutcome::Kind::Resolved) << sent.value.dump();

    std::size_t read = 0;
    // The largest gap, sampled after each chunk, between what the peer has written and what the
    // test has read. If the client took in the body without waiting for its reader, this would
    // grow towards the body's size.
    std::size_t most_ahead = 0;
    std::size_t chunks = 0;
    bool content_ok = true;
    for (;;) {
        const auto chunk = call("main", "fetch_read_body", {{"rid", sent.value["rid"]}});
        ASSERT_EQ(chunk.kind, InvokeOutcome::Kind::Resolved) << chunk.value.dump();
        if (chunk.value.contains("done")) break;
        const std::string bytes = decode64(chunk.value["data"].get<std::string>());
        ASSERT_LE(bytes.size(), 256u * 1024);
        // Checks a sample, not every byte: a full chunk of 262144 bytes gets 64 probes. The step
        // is no multiple of 26, so successive probes expect different letters.
        for (std::size_t i = 0; i < bytes.size(); i += 4099) {
            content_ok = content_ok && bytes[i] == char('a' + ((read + i) % 64000) % 26);
        }
        read += bytes.size();
        ++chunks;
        most_ahead = std::max(most_ahead, written.load() - std::min(written.load(), read));
    }
    EXPECT_EQ(read, total);
    EXPECT_TRUE(content_ok);
    // 100,000,000 / 262,144 rounds down to 381, so the body must have come in many answers and not
    // in a few large ones.
    EXPECT_GE(chunks, total / (256 * 1024));
    // The peer is never far ahead of the reader: the client's buffer and the
    // sockets' buffers, not the body.
    EXPECT_LT(most_ahead, 24u * 1024 * 1024);
    // Puts the measured gap into the test report, where it can be compared with the limit above.
    RecordProperty("most_bytes_ahead_of_the_reader", std::to_string(most_ahead));
    // The body id ended with the body.
    EXPECT_EQ(text_of(call("main", "fetch_read_body", {{"rid", sent.value["rid"]}})),
              fmt::format("resource id {} is invalid", sent.value["rid"].get<ResourceId>()));
}

TEST_F(HttpPluginTest, CancelEndsARequestOrABodyMidway) {
    // Declared before the peer whose handler reads it by reference, so it is destroyed after that
    // peer.
    std::atomic<bool> release{false};
    auto stalling = Peer::start([&](const PeerRequest& request, PeerResponse& response) {
        if (request.target == "/slow-head") {
            while (!release) std::this_thread::sleep_for(10ms);
            response.send(200, {}, "late");
            return;
        }
        // Announces 1,000,000 bytes but writes 1000, so after the first read the body is still
        // open and the next read has to wait.
        response.send_head(200, {{"Content-Length", "1000000"}});
        response.write(std::string(1000, 'x'));
        while (!release) std::this_thread::sleep_for(10ms);
    });
    auto prepare = [&](std::string path) {
        return prepare_get("main", fmt::format("http://127.0.0.1:{}{}", stalling->port(), path));
    };

    // fetch_cancel while fetch_send waits for the head.
    const Json request = prepare("/slow-head");
    // call() blocks, so it runs on another thread while this one sends the cancel.
    auto sending = std::async(std::launch::async, [&] { return call("main", "fetch_send", {{"rid", request}}); });
    // The timeout is the wanted result: it shows that the send is still waiting, so that the
    // cancel meets a call in progress.
    ASSERT_EQ(sending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(call("main", "fetch_cancel", {{"rid", request}}).kind, InvokeOutcome::Kind::Resolved);
    // The flag is still false here, so the peer cannot have answered; only the cancel can have
    // ended the send.
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(sending.get()), "request cancelled");

    // fetch_cancel_body while a read waits for more of the body.
    const Json body_request = prepare("/body");
    const auto sent = call("main", "fetch_send", {{"rid", body_request}});
    ASSERT_EQ(sent.kind, InvokeOutcome::Kind::Resolved) << sent.value.dump();
    const Json body = sent.value["rid"];
    const auto first = call("main", "fetch_read_body", {{"rid", body}});
    // A read hands over what has arrived and does not wait to fill its 256 KiB.
    EXPECT_EQ(decode64(first.value["data"].get<std::string>()), std::string(1000, 'x'));
    auto reading = std::async(std::launch::async, [&] { return call("main", "fetch_read_body", {{"rid", body}}); });
    ASSERT_EQ(reading.wait_for(300ms), std::future_status::timeout);
    // A request's cancel does not take a body id.
    EXPECT_EQ(text_of(call("main", "fetch_cancel", {{"rid", body}})),
              fmt::format("resource id {} is invalid", body.get<ResourceId>()));
    EXPECT_EQ(call("main", "fetch_cancel_body", {{"rid", body}}).kind, InvokeOutcome::Kind::Resolved);
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    // The read that was waiting learns of the cancel, whereas a read made afterwards finds the id
    // gone.
    EXPECT_EQ(text_of(reading.get()), "request cancelled");
    EXPECT_EQ(text_of(call("main", "fetch_read_body", {{"rid", body}})),
              fmt::format("resource id {} is invalid", body.get<ResourceId>()));
    // Lets the handlers leave their loops before the peer is destroyed at the end of the test.
    release = true;
}

TEST_F(HttpPluginTest, ClosingAWindowEndsItsRequestsAndBodies) {
    std::atomic<bool> release{false};
    auto stalling = Peer::start([&](const PeerRequest& request, PeerResponse& response) {
        // For "/body" one byte of an announced 100 is sent; any other target gets no head at all
        // until the release. That gives one call waiting in a body and one waiting for a head.
        if (request.target == "/body") {
            response.send_head(200, {{"Content-Length", "100"}});
            response.write("x");
        }
        while (!release) std::this_thread::sleep_for(10ms);
        response.send(200, {}, "late");
    });
    auto prepare = [&](std::string path) {
        return prepare_get("files", fmt::format("http://127.0.0.1:{}{}", stalling->port(), path));
    };
    const auto body = call("files", "fetch_send", {{"rid", prepare("/body")}});
    ASSERT_EQ(body.kind, InvokeOutcome::Kind::Resolved) << body.value.dump();
    EXPECT_EQ(decode64(call("files", "fetch_read_body", {{"rid", body.value["rid"]}}).value["data"].get<std::string>()),
              "x");
    // start_call looks up the web view and invokes the plugin before it returns, so both calls are
    // under way before the window is destroyed.
    auto reading = start_call("files", "fetch_read_body", {{"rid", body.value["rid"]}});
    auto sending = start_call("files", "fetch_send", {{"rid", prepare("/head")}});
    ASSERT_EQ(sending.wait_for(300ms), std::future_status::timeout);

    // No cancel command is sent; destroying the window alone has to end both calls.
    ASSERT_TRUE(app->handle().webview("files")->window()->destroy());
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(sending.get()), "request cancelled");
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(reading.get()), "request cancelled");
    release = true;
}

TEST_F(HttpPluginTest, CallsWaitingOnTheNetworkAreBounded) {
    std::atomic<bool> release{false};
    auto stalling = Peer::start([&](const PeerRequest&, PeerResponse& response) {
        while (!release) std::this_thread::sleep_for(10ms);
        response.send(200, {}, "late");
    });
    const CallScopes main = scopes_of(&scope2);
    const Json args = {{"method", "GET"},
                       {"url", fmt::format("http://127.0.0.1:{}/wait", stalling->port())},
                       {"headers", Json::array()},
                       {"data", nullptr}};
    std::vector<Json> requests;
    // One request more than the limit. Each "fetch" is answered before the next is made, so
    // preparing them never fills the 128 places.
    for (int i = 0; i < 129; ++i) requests.push_back(call("main", "fetch", args, main).value);
    std::vector<std::future<InvokeOutcome>> sends;
    for (int i = 0; i < 128; ++i) sends.push_back(start_call("main", "fetch_send", {{"rid", requests[i]}}));
    // Waits up to 5 s (500 times 10 ms) for all 128 sends to reach the peer. Only then is it
    // certain that they run at the same time and that the next call meets a full count.
    for (int i = 0; i < 500 && stalling->open_connections() < 128; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(text_of(call("main", "fetch_send", {{"rid", requests[128]}})),
              "too many http calls waiting at once: at most 128");
    // Other web views go on meanwhile.
    EXPECT_EQ(fetch("files", main, fmt::format("http://127.0.0.1:{}/quick", plain->port())).body, "plain GET /quick");
    release = true;
    // All 128 must still succeed: the refused call may not have disturbed those already waiting.
    for (auto& send : sends) {
        ASSERT_EQ(send.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(send.get().kind, InvokeOutcome::Kind::Resolved);
    }
}

TEST_F(HttpPluginTest, AnotherWebviewsIdsAreRefused) {
    const CallScopes main = scopes_of(&scope2);
    const Json args = {{"method", "GET"},
                       {"url", fmt::format("http://127.0.0.1:{}/mine", plain->port())},
                       {"headers", Json::array()},
                       {"data", nullptr}};
    const Json request = call("main", "fetch", args, main).value;
    // The same text is expected for another web view's id as for one already used up, so the
    // answer does not reveal that the id exists elsewhere.
    const std::string invalid_request = fmt::format("resource id {} is invalid", request.get<ResourceId>());
    EXPECT_EQ(text_of(call("files", "fetch_send", {{"rid", request}})), invalid_request);
    EXPECT_EQ(text_of(call("files", "fetch_cancel", {{"rid", request}})), invalid_request);
    EXPECT_TRUE(plain->seen().empty());

    // Succeeds only if the attempts from "files" left the request alone, its "fetch_cancel"
    // included.
    const auto sent = call("main", "fetch_send", {{"rid", request}});
    ASSERT_EQ(sent.kind, InvokeOutcome::Kind::Resolved) << sent.value.dump();
    const Json body = sent.value["rid"];
    const std::string invalid_body = fmt::format("resource id {} is invalid", body.get<ResourceId>());
    EXPECT_EQ(text_of(call("files", "fetch_read_body", {{"rid", body}})), invalid_body);
    EXPECT_EQ(text_of(call("files", "fetch_cancel_body", {{"rid", body}})), invalid_body);
    // The owner still reads it; the request id was used up by the send.
    EXPECT_EQ(decode64(call("main", "fetch_read_body", {{"rid", body}}).value["data"].get<std::string>()),
              "plain GET /mine");
    EXPECT_EQ(text_of(call("main", "fetch_send", {{"rid", request}})), invalid_request);
}

TEST_F(HttpPluginTest, SendsMethodHeadersAndBodyAndRefusesBadArguments) {
    auto echo = Peer::start([](const PeerRequest& request, PeerResponse& response) {
        response.send(200, {}, request.method + "|" + request.header("x-token").value_or("-") + "|" + request.body);
    });
    const CallScopes main = scopes_of(&scope2);
    const std::string url = fmt::format("http://127.0.0.1:{}/echo", echo->port());
    // Given in lower case; the echo below shows that the peer receives "POST".
    const Json base = {{"method", "post"},
                       {"url", url},
                       {"headers", Json::array({Json::array({"X-Token", "t1"})})},
                       {"data", "aGVsbG8="},
                       {"timeout_ms", 10000}};
    const Json request = call("main", "fetch", base, main).value;
    const auto sent = call("main", "fetch_send", {{"rid", request}});
    ASSERT_EQ(sent.kind, InvokeOutcome::Kind::Resolved) << sent.value.dump();
    // The body is a few bytes long, so a single read is expected to hold all of it.
    EXPECT_EQ(decode64(call("main", "fetch_read_body", {{"rid", sent.value["rid"]}}).value["data"].get<std::string>()),
              "POST|t1|hello");

    // Copies the valid arguments and replaces one, so each refusal below can only be due to that
    // one value.
    auto with = [&](std::string key, Json value) {
        Json args = base;
        args[key] = std::move(value);
        return args;
    };
    // All of these are refused by "fetch" itself, before a request id exists. CONNECT is well
    // formed but not allowed, while "G ET" is no method name at all, and each has its own message.
    const std::pair<Json, std::string> bad[] = {
        {with("method", "CONNECT"), "method CONNECT is not allowed"},
        {with("method", "G ET"), "invalid method G ET"},
        {with("headers", Json::array({"X-Token"})),
         "invalid args `headers` for command `fetch`: expected an array of [name, value] pairs"},
        {with("headers", Json::array({Json::array({"Bad Name", "x"})})), "invalid header name Bad Name"},
        {with("data", "***"), "invalid args `data` for command `fetch`: expected base64 or null"},
        {with("url", "data:text/plain;base64"), "invalid data URL: it has no \",\""},
        {with("url", "http://"), "invalid URL http://: No host part in the URL"},
    };
    for (const auto& [args, expected] : bad) {
        SCOPED_TRACE(args.dump());
        const auto prepared = call("main", "fetch", args, main);
        EXPECT_EQ(prepared.kind, InvokeOutcome::Kind::Rejected);
        EXPECT_EQ(text_of(prepared), expected);
    }
    // The single entry is the valid POST; no bad call reached the peer.
    EXPECT_EQ(echo->seen().size(), 1u);
}

}  // namespace
}  // namespace bc::platform::shell
