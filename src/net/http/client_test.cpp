#include "net/http/client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/http/testing/peer.hpp"
#include "util/log_capture.hpp"

namespace bc::net::http {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::PeerRequest;
using testing::PeerResponse;

Request get(std::string_view url) {
    Request request{.url = BC_MUST(Url::parse(url))};
    request.total_timeout = 20s;
    return request;
}

std::unique_ptr<Client> client(ClientOptions options = {}) { return BC_MUST(Client::make(std::move(options))); }

TEST(HttpClient, SendsMethodHeadersAndBodyAndAnswersTheResponse) {
    auto peer = Peer::start([](const PeerRequest& request, PeerResponse& response) {
        response.send(201,
                      {{"X-Method", request.method},
                       {"X-Echo", request.header("x-one").value_or("-")},
                       {"Set-Cookie", "a=1"},
                       {"Set-Cookie", "b=2"}},
                      "got:" + request.body);
    });
    auto c = client();
    Request request = get(peer->origin() + "/things?x=1");
    request.method = "PUT";
    request.headers = {{"X-One", "first"}, {"X-Empty", ""}};
    request.body = std::string("a\0b", 3);
    auto response = c->fetch(std::move(request));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->head.status, 201);
    EXPECT_EQ(response->head.status_text, "Status");
    EXPECT_EQ(response->head.http_version, 11);
    EXPECT_EQ(response->head.header("x-method"), "PUT");
    EXPECT_EQ(response->head.header("X-ECHO"), "first");
    const std::vector<Header> cookies = {response->head.headers[2], response->head.headers[3]};
    EXPECT_EQ(cookies, (std::vector<Header>{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
    EXPECT_EQ(response->body, std::string("got:a\0b", 7));
    EXPECT_EQ(peer->seen(), std::vector<std::string>{"PUT /things?x=1"});

    auto head = c->fetch(Request{.method = "HEAD", .url = BC_MUST(Url::parse(peer->origin() + "/h"))});
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->body, "");
}

TEST(HttpClient, NeverFollowsARedirect) {
    auto target = Peer::start([](const PeerRequest&, PeerResponse& response) { response.send(200, {}, "target"); });
    const std::string location = target->origin() + "/landed";
    auto peer = Peer::start([&](const PeerRequest&, PeerResponse& response) {
        response.send(302, {{"Location", location}}, "moved");
    });
    auto response = client()->fetch(get(peer->origin() + "/start"));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->head.status, 302);
    EXPECT_EQ(response->head.status_text, "Found");
    EXPECT_EQ(response->head.header("location"), location);
    EXPECT_EQ(response->body, "moved");
    EXPECT_TRUE(target->seen().empty());
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
    auto peer = Peer::start([](const PeerRequest&, PeerResponse& response) { response.send(200, {}, ""); });
    struct Case {
        std::string method;
        std::vector<Header> headers;
        std::string expected;
    };
    std::vector<Header> many(max_request_headers + 1, Header{"X-A", "1"});
    std::vector<Header> large = {{"X-A", std::string(max_request_header_bytes, 'v')}};
    const Case cases[] = {
        {"G T", {}, "invalid method G T"},
        {"", {}, "invalid method "},
        {"GET", {{"Bad Name", "x"}}, "invalid header name Bad Name"},
        {"GET", {{"X-Split", "a\r\nInjected: 1"}}, "invalid value of header X-Split"},
        {"GET", {{"Host", "elsewhere"}}, "header Host is set by the client"},
        {"POST", {{"content-length", "1"}}, "header content-length is set by the client"},
        {"GET", many, "too many request headers: at most 128"},
        {"GET", large, "request headers exceed 65536 bytes"},
    };
    auto c = client();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.expected);
        Request request = get(peer->origin() + "/");
        request.method = test.method;
        request.headers = test.headers;
        auto started = c->start(std::move(request));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), test.expected);
    }
    EXPECT_TRUE(peer->seen().empty());
}

TEST(HttpClient, TotalTimeoutAndBodyCapEndTheExchange) {
    auto peer = Peer::start([](const PeerRequest& request, PeerResponse& response) {
        if (request.target == "/slow" || request.target == "/silent") {
            std::this_thread::sleep_for(request.target == "/slow" ? 1500ms : 3500ms);
            response.send(200, {}, "late");
        } else if (request.target == "/declared") {
            response.send(200, {}, std::string(11, 'x'));
        } else {
            // No length: the cap is found while the body streams.
            response.send_head(200, {{"Connection", "close"}});
            response.write(std::string(6, 'x'));
            response.write(std::string(6, 'y'));
            response.close();
        }
    });
    auto c = client();

    Request slow = get(peer->origin() + "/slow");
    slow.total_timeout = 200ms;
    auto timed_out = c->fetch(std::move(slow));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().to_string(), "request timed out");
    EXPECT_EQ(timed_out.error().code(), timed_out_code);
    Request stalled = get(peer->origin() + "/silent");
    stalled.total_timeout = 0ms;
    stalled.stall_timeout = 1s;
    auto stalled_out = c->fetch(std::move(stalled));
    ASSERT_FALSE(stalled_out);
    EXPECT_EQ(stalled_out.error().to_string(), "request timed out");
    EXPECT_EQ(stalled_out.error().code(), timed_out_code);

    for (std::string_view path : {"/declared", "/streamed"}) {
        SCOPED_TRACE(path);
        Request capped = get(peer->origin() + std::string(path));
        capped.max_body_bytes = 10;
        auto over = c->fetch(std::move(capped));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().to_string(), "response body exceeds 10 bytes");
        EXPECT_EQ(over.error().code(), body_too_large_code);
    }
    Request exact = get(peer->origin() + "/streamed");
    exact.max_body_bytes = 12;
    auto fits = c->fetch(std::move(exact));
    ASSERT_TRUE(fits) << fits.error().to_string();
    EXPECT_EQ(fits->body, "xxxxxxyyyyyy");
}

TEST(HttpClient, TrustsAnExtraAuthorityOnlyWhenGivenOne) {
    const auto authority = testing::make_test_authority();
    const auto stranger = testing::make_test_authority();
    auto peer =
        Peer::start([](const PeerRequest&, PeerResponse& response) { response.send(200, {}, "secure"); }, &authority);
    const std::string url = peer->origin() + "/";

    // The server's own certificate as the authority is a partial chain,
    // which libcurl's settings accept.
    for (const std::string& extra : {authority.ca_pem, authority.server_cert_pem}) {
        auto trusted = client({.extra_ca_pem = extra})->fetch(get(url));
        ASSERT_TRUE(trusted) << trusted.error().to_string();
        EXPECT_EQ(trusted->body, "secure");
    }

    const std::string refused =
        fmt::format("failed to reach {}: SSL certificate problem: unable to get local issuer certificate",
                    peer->origin());
    for (const std::string& extra : {std::string(), stranger.ca_pem}) {
        SCOPED_TRACE(extra.empty() ? "system authorities" : "another authority");
        auto untrusted = client({.extra_ca_pem = extra})->fetch(get(url));
        ASSERT_FALSE(untrusted);
        EXPECT_EQ(untrusted.error().to_string(), refused);
    }

    const std::pair<std::string, std::string> bad[] = {
        {"not a certificate", "invalid extra CA: it holds no certificate"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "invalid extra CA: a certificate cannot be read"},
    };
    for (const auto& [pem, expected] : bad) {
        SCOPED_TRACE(expected);
        auto made = Client::make({.extra_ca_pem = pem});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().to_string(), expected);
    }
}

// Each client trusts the system's authorities as the bundle is when it
// connects, and its own extra ones only, while clients with other sets live
// beside it.
TEST(HttpClient, EachClientTrustsTheSystemBundleAsItIsNowAndOnlyItsOwnExtras) {
    const testing::TestAuthority authorities[] = {testing::make_test_authority(), testing::make_test_authority(),
                                                  testing::make_test_authority()};
    std::vector<std::unique_ptr<Peer>> peers;
    for (const auto& authority : authorities) {
        peers.push_back(
            Peer::start([](const PeerRequest&, PeerResponse& response) { response.send(200, {}, "ok"); }, &authority));
    }
    char folder_template[] = "/tmp/bc-http-trust-XXXXXX";
    const std::filesystem::path folder = mkdtemp(folder_template);
    const std::filesystem::path bundle = folder / "bundle.pem";
    // Replaced whole, as the system's tools replace it.
    auto write_bundle = [&](const std::string& pem) {
        std::ofstream(folder / "next.pem") << pem;
        std::filesystem::rename(folder / "next.pem", bundle);
    };
    write_bundle(authorities[0].ca_pem);
    testing::set_system_authorities(bundle.string(), "");
    struct Restore {
        std::filesystem::path folder;
        ~Restore() {
            testing::restore_system_authorities();
            std::filesystem::remove_all(folder);
        }
    } restore{folder};

    auto outcome = [&](Client& c, std::size_t peer) {
        auto response = c.fetch(get(peers[peer]->origin() + "/"));
        if (response) return response->body;
        const std::string refused =
            fmt::format("failed to reach {}: SSL certificate problem: unable to get local issuer certificate",
                        peers[peer]->origin());
        return response.error().to_string() == refused ? std::string("refused") : response.error().to_string();
    };
    auto second = client({.extra_ca_pem = authorities[1].ca_pem});
    auto third = client({.extra_ca_pem = authorities[2].ca_pem});
    auto bare = client();
    struct Case {
        const char* name;
        Client* client;
        std::vector<std::string> expected;  // peers 0, 1, 2
    };
    const Case before[] = {
        {"the second authority's client", second.get(), {"ok", "ok", "refused"}},
        {"the third authority's client", third.get(), {"ok", "refused", "ok"}},
        {"a client without extras", bare.get(), {"ok", "refused", "refused"}},
    };
    for (const auto& c : before) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((std::vector<std::string>{outcome(*c.client, 0), outcome(*c.client, 1), outcome(*c.client, 2)}),
                  c.expected);
    }

    // The live client's next connection reads the new bundle, and so does a new client.
    write_bundle(authorities[1].ca_pem);
    EXPECT_EQ(outcome(*bare, 1), "ok");
    auto fresh = client();
    EXPECT_EQ((std::vector<std::string>{outcome(*fresh, 0), outcome(*fresh, 1), outcome(*fresh, 2)}),
              (std::vector<std::string>{"refused", "ok", "refused"}));

    std::filesystem::remove(bundle);
    auto response = client({.extra_ca_pem = authorities[0].ca_pem})->fetch(get(peers[0]->origin() + "/"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().to_string(), fmt::format("failed to reach {}: error setting certificate file: {}",
                                                        peers[0]->origin(), bundle.string()));
}

TEST(HttpClient, ConnectToKeepsTheUrlOnTheDefaultPort) {
    const auto authority = testing::make_test_authority();
    auto peer =
        Peer::start([](const PeerRequest& request,
                       PeerResponse& response) { response.send(200, {}, request.header("host").value_or("-")); },
                    &authority);
    auto c = client(
        {.extra_ca_pem = authority.ca_pem, .connect_to = {fmt::format("127.0.0.1:443:127.0.0.1:{}", peer->port())}});
    auto response = c->fetch(get("https://127.0.0.1/mapped"));
    ASSERT_TRUE(response) << response.error().to_string();
    // The peer sees the URL's own authority, not its real port.
    EXPECT_EQ(response->body, "127.0.0.1");
    EXPECT_EQ(peer->seen(), std::vector<std::string>{"GET /mapped"});
}

TEST(HttpClient, ReadIntoAppendsToTheCallersTextAndAFailureAddsNothing) {
    std::promise<void> head_seen;
    auto body_wanted = head_seen.get_future().share();
    auto peer = Peer::start([body_wanted](const PeerRequest& request, PeerResponse& response) {
        if (request.target == "/whole") {
            response.send_head(200, {{"Content-Length", "26"}});
            for (char letter = 'a'; letter <= 'z'; ++letter) response.write(std::string(1, letter));
            return;
        }
        // Ended by the close; sent once the reader is likely waiting for it.
        response.send_head(200, {});
        body_wanted.wait_for(20s);
        std::this_thread::sleep_for(50ms);
        response.write(std::string(20000, 'x'));
        response.close();
    });
    auto c = client();

    auto whole = BC_MUST(c->start(get(peer->origin() + "/whole")));
    ASSERT_TRUE(whole->head());
    std::string text = "prefix:";
    for (;;) {
        auto length = whole->read_into(text, 7);
        ASSERT_TRUE(length) << length.error().to_string();
        if (*length == 0) break;
        EXPECT_LE(*length, 7u);
    }
    EXPECT_EQ(text, "prefix:abcdefghijklmnopqrstuvwxyz");

    // The first 16 KiB land in the reader's text before the rest breaks the
    // cap in the same round: they leave with the failure.
    Request over = get(peer->origin() + "/over");
    over.max_body_bytes = 16 * 1024 + 100;
    auto capped = BC_MUST(c->start(std::move(over)));
    ASSERT_TRUE(capped->head());
    head_seen.set_value();
    std::string kept = "kept";
    for (;;) {
        const std::string before = kept;
        auto length = capped->read_into(kept, 1024 * 1024);
        if (!length) {
            EXPECT_EQ(length.error().to_string(), "response body exceeds 16484 bytes");
            EXPECT_EQ(kept, before);
            break;
        }
        ASSERT_NE(*length, 0u);
    }
    EXPECT_EQ(kept, "kept");
}

TEST(HttpClient, ReadyTellsWhetherAReadWouldWait) {
    std::promise<void> send_body;
    auto body_wanted = send_body.get_future().share();
    auto peer = Peer::start([body_wanted](const PeerRequest&, PeerResponse& response) {
        response.send_head(200, {});
        body_wanted.wait_for(20s);
        response.write("abc");
        response.close();
    });
    auto c = client();
    const auto until_ready = [](Exchange& exchange) {
        for (int i = 0; i < 2000 && !exchange.ready(); ++i) std::this_thread::sleep_for(10ms);
        return exchange.ready();
    };

    auto exchange = BC_MUST(c->start(get(peer->origin() + "/")));
    ASSERT_TRUE(exchange->head());
    EXPECT_FALSE(exchange->ready()) << "no byte of the body was sent";
    send_body.set_value();
    ASSERT_TRUE(until_ready(*exchange));
    std::string body;
    while (exchange->ready()) {
        auto length = exchange->read_into(body, 64);
        ASSERT_TRUE(length) << length.error().to_string();
        if (*length == 0) break;
    }
    EXPECT_EQ(body, "abc");
    // The peer's close can come after its bytes (a loaded machine): once it
    // has, the end is there to read without waiting.
    EXPECT_TRUE(until_ready(*exchange)) << "the end is there to read";
    EXPECT_EQ(BC_MUST(exchange->read_into(body, 64)), 0u);

    std::promise<void> never;
    auto held = never.get_future().share();
    auto silent = Peer::start([held](const PeerRequest&, PeerResponse& response) {
        response.send_head(200, {});
        held.wait_for(20s);
    });
    auto cancelled = BC_MUST(c->start(get(silent->origin() + "/")));
    ASSERT_TRUE(cancelled->head());
    EXPECT_FALSE(cancelled->ready());
    cancelled->cancel();
    EXPECT_TRUE(cancelled->ready());
    EXPECT_EQ(cancelled->read(64).error().to_string(), "request cancelled");
    never.set_value();
}

// Bytes a peer has handed to its socket so far.
struct StreamingPeer {
    static constexpr std::size_t total = 64 * 1024 * 1024;
    std::atomic<std::size_t> written{0};
    std::atomic<bool> stall{false};
    std::unique_ptr<Peer> peer = Peer::start([this](const PeerRequest&, PeerResponse& response) {
        response.send_head(200, {{"Content-Length", std::to_string(total)}});
        const std::string block(64 * 1024, 'b');
        while (written < total) {
            if (stall) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (!response.write(block)) return;
            written += block.size();
        }
    });
};

TEST(HttpClient, ASlowReaderHoldsTheTransferBack) {
    StreamingPeer streaming;
    auto c = client({.buffer_bytes = 256 * 1024});
    Request request = get(streaming.peer->origin() + "/big");
    // A reader slower than the stall bound does not make the transfer stalled.
    request.stall_timeout = 1s;
    auto exchange = BC_MUST(c->start(std::move(request)));
    ASSERT_TRUE(exchange->head());
    auto first = exchange->read(1024);
    ASSERT_TRUE(first && *first);
    std::this_thread::sleep_for(2500ms);
    // Only the client's buffer and the sockets' buffers are filled: the
    // transfer is paused, not reading everything into memory.
    EXPECT_LT(streaming.written.load(), StreamingPeer::total / 4);

    std::size_t read = (*first)->size();
    for (;;) {
        auto chunk = exchange->read(1024 * 1024);
        ASSERT_TRUE(chunk) << chunk.error().to_string();
        if (!*chunk) break;
        ASSERT_LE((*chunk)->size(), 256u * 1024 + 64 * 1024);
        read += (*chunk)->size();
    }
    EXPECT_EQ(read, StreamingPeer::total);
}

// Byte i of a body that tells a lost or reordered piece from a right one.
char pattern_byte(std::size_t i) { return static_cast<char>((i * 131) >> 7); }

TEST(HttpClient, AStreamedBodyReachesTheSinkWholeInOrderAndItsFailureEndsTheExchange) {
    constexpr std::size_t total = 8 * 1024 * 1024;
    auto peer = Peer::start([](const PeerRequest&, PeerResponse& response) {
        response.send_head(200, {{"Content-Length", std::to_string(total)}});
        std::string block(64 * 1024, '\0');
        for (std::size_t at = 0; at < total; at += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_byte(at + i);
            if (!response.write(block)) return;
        }
    });
    auto c = client({.buffer_bytes = 256 * 1024});

    // Read a little, let the transfer fill its buffer and pause, then stream
    // the rest: what was buffered comes first, and the transfer resumes.
    auto exchange = BC_MUST(c->start(get(peer->origin() + "/whole")));
    ASSERT_TRUE(exchange->head());
    std::string body = BC_MUST(exchange->read(1000)).value();
    std::this_thread::sleep_for(300ms);
    const auto caller = std::this_thread::get_id();
    bool on_another_thread = false;
    auto streamed = exchange->stream_to([&](std::string_view piece) -> Result<void> {
        body.append(piece);
        on_another_thread = on_another_thread || std::this_thread::get_id() != caller;
        return {};
    });
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    ASSERT_EQ(body.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
        if (body[i] != pattern_byte(i)) FAIL() << "byte " << i;
    }
    EXPECT_TRUE(on_another_thread);
    EXPECT_EQ(BC_MUST(exchange->read(1)), std::nullopt);

    // The sink's failure is the exchange's, and nothing more reaches it.
    auto refused = BC_MUST(c->start(get(peer->origin() + "/refused")));
    ASSERT_TRUE(refused->head());
    std::size_t taken = 0;
    std::size_t calls_after = 0;
    bool failed = false;
    auto out = refused->stream_to([&](std::string_view piece) -> Result<void> {
        if (failed) ++calls_after;
        if (taken + piece.size() > 1024 * 1024) {
            failed = true;
            return fail("no room for {} bytes", piece.size());
        }
        taken += piece.size();
        return {};
    });
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().to_string().starts_with("no room for ")) << out.error().to_string();
    EXPECT_EQ(calls_after, 0u);
    auto after = refused->read(1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), out.error().to_string());
    for (int i = 0; i < 500 && peer->open_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer->open_connections(), 0u);
}

TEST(HttpClient, ACancelDuringASinkCallReturnsOnlyOnceTheSinkIsLeft) {
    StreamingPeer streaming;
    auto c = client();
    auto exchange = BC_MUST(c->start(get(streaming.peer->origin() + "/big")));
    ASSERT_TRUE(exchange->head());
    std::promise<void> entered;
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    auto stream = std::async(std::launch::async, [&] {
        const auto caller = std::this_thread::get_id();
        return exchange->stream_to([&](std::string_view) -> Result<void> {
            // The first piece taken on the client's thread, not one buffered before.
            if (std::this_thread::get_id() != caller && calls++ == 0) {
                inside = 1;
                entered.set_value();
                // A slow piece: the cancel comes while it is being taken.
                std::this_thread::sleep_for(300ms);
                inside = 0;
            }
            return {};
        });
    });
    entered.get_future().wait();
    std::thread([&] { exchange->cancel(); }).join();
    auto result = stream.get();
    EXPECT_EQ(inside.load(), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "request cancelled");
    const int seen = calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), seen);
}

TEST(HttpClient, CancelFromAnotherThreadEndsAWaitingRead) {
    StreamingPeer streaming;
    streaming.stall = true;
    auto c = client();
    auto exchange = BC_MUST(c->start(get(streaming.peer->origin() + "/big")));
    ASSERT_TRUE(exchange->head());
    auto reader = std::async(std::launch::async, [&] { return exchange->read(1024); });
    ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    std::thread([&] { exchange->cancel(); }).join();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    auto result = reader.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "request cancelled");
    auto after = exchange->read(1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "request cancelled");
    // The connection is closed, not left open: the peer's next writes fail.
    streaming.stall = false;
    for (int i = 0; i < 500 && streaming.peer->open_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(streaming.peer->open_connections(), 0u);
}

// A cancel ends a wait for the head whenever it comes: before the client's
// thread has taken the request up, or while the server holds the head back.
TEST(HttpClient, ACancelAtAnyPointBeforeTheHeadEndsTheWaitAsCancelled) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto peer = Peer::start([released](const PeerRequest&, PeerResponse& response) {
        released.wait_for(20s);  // held until the test ends
        response.send(200, {}, "late");
    });
    struct Case {
        const char* name;
        std::chrono::milliseconds after;
    };
    for (const Case& c : {Case{"at once", 0ms}, Case{"while the head is held", 200ms}}) {
        SCOPED_TRACE(c.name);
        auto owner = client();
        auto exchange = BC_MUST(owner->start(get(peer->origin() + "/held")));
        std::thread canceller([&] {
            std::this_thread::sleep_for(c.after);
            exchange->cancel();
        });
        auto head = exchange->head();
        canceller.join();
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().to_string(), "request cancelled");
    }
    release.set_value();
}

// Node's http2 server over TLS on 127.0.0.1, for the HTTP/2 path.
class NodeHttp2Peer {
public:
    explicit NodeHttp2Peer(const testing::TestAuthority& authority) {
        char folder_template[] = "/tmp/bc-http2-XXXXXX";
        m_folder = mkdtemp(folder_template);
        std::ofstream(m_folder / "cert.pem") << authority.server_cert_pem;
        std::ofstream(m_folder / "key.pem") << authority.server_key_pem;
        const std::string script =
            "const fs = require('fs'); const http2 = require('http2');"
            "const server = http2.createSecureServer({key: fs.readFileSync(process.argv[1] + '/key.pem'),"
            "  cert: fs.readFileSync(process.argv[1] + '/cert.pem')});"
            "server.on('stream', (stream, headers) => {"
            "  stream.respond({':status': 200, 'x-path': headers[':path']});"
            "  stream.end('over h2'); });"
            "server.listen(0, '127.0.0.1', () => console.log(server.address().port));";
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(BC_NODE_PROGRAM, "node", "-e", script.c_str(), m_folder.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        m_port = static_cast<unsigned>(std::atoi(line.c_str()));
    }
    ~NodeHttp2Peer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    unsigned port() const { return m_port; }

private:
    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    unsigned m_port = 0;
};

TEST(HttpClient, SpeaksHttp2OverTls) {
    if (std::string_view(BC_NODE_PROGRAM).ends_with("NOTFOUND")) GTEST_SKIP() << "no node here";
    const auto authority = testing::make_test_authority();
    NodeHttp2Peer peer(authority);
    ASSERT_NE(peer.port(), 0u);
    auto response = client({.extra_ca_pem = authority.ca_pem})
                        ->fetch(get(fmt::format("https://127.0.0.1:{}/two?x=1", peer.port())));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->head.http_version, 20);
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->head.status_text, "");
    EXPECT_EQ(response->head.header("x-path"), "/two?x=1");
    EXPECT_EQ(response->body, "over h2");
}

TEST(HttpClient, SensitiveHeadersNeverReachTheLog) {
    // The process logger is installed once, also when the test repeats.
    static const auto capture = [] {
        auto logger = std::make_shared<log::testing::CaptureLogger>();
        EXPECT_TRUE(log::install_logger(logger));
        return logger;
    }();
    log::set_max_level(log::Level::Trace);
    capture->take();
    auto peer = Peer::start([](const PeerRequest&, PeerResponse& response) { response.send(200, {}, ""); });
    Request request = get("http://user:hunter2@127.0.0.1:" + std::to_string(peer->port()) + "/p?q=1");
    request.headers = {{"Authorization", "Bearer s3cret"},
                       {"cookie", "sid=s3cret"},
                       {"Proxy-Authorization", "Basic s3cret"},
                       {"X-Plain", "visible"}};
    ASSERT_TRUE(client()->fetch(std::move(request)));
    const auto lines = capture->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("DEBUG brindlecourt_lib::net::http GET http://127.0.0.1:{}/p?q=1 "
                                    "[Authorization: [redacted], cookie: [redacted], Proxy-Authorization: "
                                    "[redacted], X-Plain: visible]",
                                    peer->port()));
    EXPECT_TRUE(is_sensitive_header("SET-COOKIE"));

    Request marked = get("http://127.0.0.1:" + std::to_string(peer->port()) + "/m");
    marked.headers = {{"X-Client-Secret", "s3cret"}, {"X-Plain", "visible"}};
    marked.sensitive_headers = {"x-client-secret"};
    ASSERT_TRUE(client()->fetch(std::move(marked)));
    EXPECT_EQ(capture->take(),
              std::vector<std::string>{fmt::format("DEBUG brindlecourt_lib::net::http GET http://127.0.0.1:{}/m "
                                                   "[X-Client-Secret: [redacted], X-Plain: visible]",
                                                   peer->port())});
}

TEST(HttpClient, ClassifiedFetchTellsNoAnswerFromOversizedAndTheClientLimitApplies) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto peer = Peer::start([released](const PeerRequest& request, PeerResponse& response) {
        if (request.target == "/big") {
            response.send(503, {}, std::string(100, 'x'));
        } else if (request.target == "/hang") {
            response.send_head(200, {{"Content-Length", "10"}});
            released.wait_for(20s);  // held until the test ends: the client's limit ends the exchange
        } else {
            response.send(404, {{"Content-Type", "text/html"}}, "<p>no</p>");
        }
    });
    auto limited = client({.total_timeout = 300ms});
    const auto base = "http://127.0.0.1:" + std::to_string(peer->port());

    auto answered = limited->fetch_classified(get(base + "/other"));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->head.status, 404);

    Request big = get(base + "/big");
    big.max_body_bytes = 10;
    auto oversized = limited->fetch_classified(std::move(big));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().kind, FetchFailureKind::Oversized);
    EXPECT_EQ(oversized.error().failure.to_string(), "response body exceeds 10 bytes");

    Request hang = get(base + "/hang");
    hang.total_timeout = 0ms;  // the client's 300 ms decide
    auto timed_out = limited->fetch_classified(std::move(hang));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, FetchFailureKind::NoAnswer);
    EXPECT_EQ(timed_out.error().failure.to_string(), "request timed out");

    auto closed = limited->fetch_classified(get("http://127.0.0.1:1/"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, FetchFailureKind::NoAnswer);

    Request bad = get(base + "/");
    bad.method = "G T";
    auto refused = limited->fetch_classified(std::move(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FetchFailureKind::Refused);
    release.set_value();
}

}  // namespace
}  // namespace bc::net::http
