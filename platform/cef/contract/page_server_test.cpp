/*
 * Runs the page server on loopback and checks what it sends, byte for byte where that matters.
 * Complete answers are fetched through the project's HTTP client; broken requests, held responses
 * and cut bodies go through a raw socket that keeps everything it has received. Most tests share a
 * fixture that gives each of them its own server, so the hit recorder and the request list start
 * empty, and within a test their contents follow the order of the requests made. Tests of held
 * responses first wait until the expected bytes or hits have arrived, then stop the server and
 * compare what was received. The closing tests give the server a TLS identity and compare a client
 * that trusts it with one that does not.
 */
#include "platform/cef/contract/page_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http/client.hpp"
#include "net/http/testing/peer.hpp"

namespace bc::platform::cef::contract {
namespace {

namespace web = bc::net::http;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// A client that writes exactly the bytes it is given, for what the real
// client would never send and for responses that never end.
class RawConnection {
public:
    // A constructor cannot return a failure, so the outcome of connecting is kept for connected().
    // With the receive timeout below, a recv() that gets nothing for 20 s returns an error, which
    // ends the read loops without marking the connection as closed.
    explicit RawConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Only against a hang of a broken server; no test waits this long.
        const timeval guard{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        // Zeroed first so that the padding of the structure holds no stray bytes. Port and address
        // are both stored in network byte order: port 8080 (0x1F90) becomes the bytes 1F 90
        // whatever the host's order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Success only means that the kernel finished the TCP handshake from the listening queue;
        // the server may not have accepted the connection yet. A test that counts open connections
        // therefore has to read some response first.
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number had been reused for another socket.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { ::close(m_fd); }

    bool connected() const { return m_connected; }

    // Writes all of `bytes`, going on after a partial write; false once the socket refuses more.
    // MSG_NOSIGNAL matters because the server closes connections in many of these tests: without
    // it, writing to a closed one would raise SIGPIPE and end the whole test program.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until `needle` has arrived (or the connection ends); everything
    // read so far.
    const std::string& read_until(std::string_view needle) {
        // Searches the whole buffer after each read, so a needle split between two reads is still
        // found. The reference returned is to the live buffer, which later reads extend; offsets
        // taken from it stay valid because bytes are only ever appended.
        while (m_received.find(needle) == std::string::npos && read_some()) {}
        return m_received;
    }

    // Reads until `size` bytes have arrived (or the connection ends).
    void read_at_least(std::size_t size) {
        // May overshoot, since one read takes up to 64 KiB. A test that wants to know that nothing
        // more was sent has to compare the size after read_to_end().
        while (m_received.size() < size && read_some()) {}
    }

    // Reads until the server closes; whether it closed (rather than failed).
    bool read_to_end() {
        // A false from read_some() alone does not tell an orderly close from a reset or the
        // receive timeout. m_closed is set only by the former, so a connection the server left
        // hanging gives false here.
        while (read_some()) {}
        return m_closed;
    }

    const std::string& received() const { return m_received; }

private:
    // Appends one chunk. Zero from recv() is the peer's orderly close and is remembered; a
    // negative result is an error or the timeout. Both return false, which is what stops the loops
    // above.
    bool read_some() {
        std::array<char, 64 * 1024> chunk{};
        const ssize_t n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
        if (n == 0) m_closed = true;
        if (n <= 0) return false;
        m_received.append(chunk.data(), static_cast<std::size_t>(n));
        return true;
    }

    int m_fd;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_received;
};

// Every value of the header in the order received, by case-insensitive name. Comparing the whole
// vector checks in one step that the header is there, has the value and is not repeated; an empty
// vector means it is absent. The sizes are compared first because this form of std::equal reads as
// many characters of `name` as `n` has. The casts keep std::tolower defined for bytes above 0x7F.
std::vector<std::string> header_values(const web::ResponseHead& head, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : head.headers) {
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            values.push_back(v);
        }
    }
    return values;
}

// GoogleTest builds a new fixture object for each test, so the member initialisers give each one
// its own server, port and recorder. The client is declared after the server and so is destroyed
// before it.
class PageServerTest : public ::testing::Test {
protected:
    std::unique_ptr<PageServer> server = start_server();
    std::unique_ptr<web::Client> client = make_client();

    static std::unique_ptr<PageServer> start_server() { return BC_MUST(PageServer::start()); }
    static std::unique_ptr<web::Client> make_client() { return BC_MUST(web::Client::make()); }

    // `target` is appended to the origin as it stands, so a caller with special characters encodes
    // them first, usually with local_path(). The total timeout turns a response that never ends
    // into a failed fetch after 30 s.
    web::Request request(std::string_view target, std::string method = "GET", std::vector<web::Header> headers = {},
                         std::string body = {}) {
        web::Request r{.method = std::move(method),
                       .url = BC_MUST(web::Url::parse(server->origin() + std::string(target))),
                       .headers = std::move(headers),
                       .body = std::move(body)};
        r.total_timeout = 30s;
        return r;
    }

    // Fetches a whole response. A transport failure is recorded with ADD_FAILURE, because the
    // ASSERT macros cannot be used in a function that returns a value; the caller goes on with an
    // empty response.
    web::Response fetch(std::string_view target, std::string method = "GET", std::vector<web::Header> headers = {},
                        std::string body = {}) {
        auto response = client->fetch(request(target, std::move(method), std::move(headers), std::move(body)));
        if (!response) {
            ADD_FAILURE() << target << ": " << response.error().to_string();
            return {};
        }
        return std::move(*response);
    }
};

TEST_F(PageServerTest, RoutesAnswerWithTheirStatusHeadersAndPages) {
    // `body_part` is the entire body when the status is 400 or 404 and a fragment of it otherwise.
    // The members with defaults come last so that a row can leave them out; an absent header or
    // size is not checked.
    struct Case {
        std::string name;
        std::string target;
        long status;
        std::string body_part;
        std::optional<HeaderPair> header = std::nullopt;
        std::optional<std::size_t> body_size = std::nullopt;
        std::string method = "GET";
    };
    const std::vector<Case> cases = {
        {"plain page padded to a size", "/page?title=Hello&bytes=3000", 200, "<title>Hello</title>",
         HeaderPair{"Content-Type", "text/html; charset=utf-8"}, 3000},
        {"a title with markup, through the query's encoding", local_path("/page", {{"title", "a&b <c> \"d\" ü"}}), 200,
         "<title>a&amp;b &lt;c&gt; &quot;d&quot; ü</title>"},
        {"a delayed page", "/page?delay_ms=20&title=late", 200, "<title>late</title>"},
        {"too long a delay", "/page?delay_ms=10001", 400, "delay_ms must be a whole number from 0 to 10000\n"},
        {"a size that is no number", "/page?bytes=12abc", 400, "bytes must be a whole number from 0 to 16777216\n"},
        {"a broken escape", "/page?title=%zz", 400, "malformed percent escape in the query\n"},
        {"tall", "/tall", 200, "#tall { height: 5000px; }", HeaderPair{"Cache-Control", "no-store"}},
        {"redirect", local_path("/redirect", {{"to", "/page?title=after"}}), 302, "redirecting to /page?title=after",
         HeaderPair{"Location", "/page?title=after"}},
        {"redirect to another host", "/redirect?to=//example.com/", 400, "to must be a local path\n"},
        {"status with a text", "/status?code=418&text=teapot", 418, "<p id=\"text\">teapot</p>"},
        {"the last status", "/status?code=599", 599, "<title>status 599</title>"},
        {"no content", "/status?code=204", 204, "", HeaderPair{"Cache-Control", "no-store"}, 0},
        {"an interim status, then the page", "/status?code=103", 200, "<title>status 103</title>"},
        {"past the last status", "/status?code=600", 400, "code must be a whole number from 100 to 599\n"},
        {"switching protocols", "/status?code=101", 400, "code 101 would switch protocols\n"},
        {"an unknown page", "/nowhere", 404, "no such page\n"},
        {"a page posted to", "/page", 405, "only GET\n", HeaderPair{"Allow", "GET"}, std::nullopt, "POST"},
        {"frame", local_path("/frame", {{"src", "/page?title=kid"}}), 200,
         "<iframe id=\"child\" src=\"/page?title=kid\""},
        {"window.open of another host", "/open?url=https://example.com/", 400, "url must be a local path\n"},
        {"window.open at a call", "/open?when=call", 200, R"("when":"call")"},
        {"bridge", "/bridge?fn=sendToHost&bytes=100", 200,
         "src=\"/bridge/child?fn=sendToHost&amp;bytes=100&amp;when=load\""},
        {"bridge without a function", "/bridge", 400, "fn must be a JavaScript identifier of at most 64 bytes\n"},
        {"bridge with an expression", "/bridge?fn=alert(1)", 400,
         "fn must be a JavaScript identifier of at most 64 bytes\n"},
        {"permissions", "/permissions?names=geolocation,camera", 200, R"("names":["geolocation","camera"])"},
        {"a permission name out of the alphabet", "/permissions?names=geolocation,Camera", 400,
         "names must be 1 to 32 comma-separated names of [a-z-]\n"},
        {"a storage value in a script", local_path("/storage/set", {{"value", "</script><b>"}}), 200,
         R"("value":"\u003c/script\u003e\u003cb\u003e")"},
        {"an attachment's name with a path", "/attachment?filename=../x", 400,
         "filename must be 1 to 100 bytes of [A-Za-z0-9._-], not starting with \".\"\n"},
        // file chooser
        {"a file input",
         local_path("/filechooser/input", {{"accept", ".csv,\"x"}, {"multiple", "1"}, {"directory", "1"}}), 200,
         "<input type=\"file\" id=\"f\" accept=\".csv,&quot;x\" multiple webkitdirectory"},
        {"too long an accept list", local_path("/filechooser/input", {{"accept", std::string(4097, 'a')}}), 400,
         "accept must be at most 4096 bytes\n"},
        {"a file input's icons", local_path("/filechooser/input", {{"icons", "/a.png,,/b\".png"}}), 200,
         "<link rel=\"icon\" href=\"/a.png\"><link rel=\"icon\" href=\"/b&quot;.png\">"},
        {"too many new icons", local_path("/filechooser/input", {{"fresh_icons", "17"}}), 400,
         "fresh_icons must be a whole number from 0 to 16\n"},
        // pop-ups
        {"a chain's link names the next one", "/popups/chain?depth=2&when=call", 200,
         R"("url":"/popups/chain?depth=1\u0026features=width%3D300%2Cheight%3D200","when":"call")"},
        {"a chain's end opens nothing", "/popups/chain?depth=0", 200, "<title>chain 0</title>"},
        {"too deep a chain", "/popups/chain?depth=9", 400, "depth must be a whole number from 0 to 8\n"},
        {"a page that closes itself", "/popups/self-close?title=gone", 200, "window.close();"},
        // TLS port
        {"the TLS page over plain HTTP", "/tls/page?title=plain", 200, "<title>plain</title>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const web::Response response = fetch(c.target, c.method);
        EXPECT_EQ(response.head.status, c.status);
        // Checked for every row, errors and redirects included: one value exactly, since a cached
        // page would let an engine skip the request a test waits for.
        EXPECT_EQ(header_values(response.head, "Cache-Control"), std::vector<std::string>{"no-store"});
        if (c.header) {
            EXPECT_EQ(header_values(response.head, c.header->first), std::vector{c.header->second});
        }
        if (c.status == 400 || c.status == 404) {
            EXPECT_EQ(response.body, c.body_part);
        } else {
            // An empty fragment is found in any body, so for the 204 row it is the size check
            // below that proves the body empty.
            EXPECT_NE(response.body.find(c.body_part), std::string::npos) << response.body;
        }
        if (c.body_size) {
            EXPECT_EQ(response.body.size(), *c.body_size);
        }
    }
    // The path already has a "?", so the query is joined with "&". A space becomes %20 rather than
    // "+", and the slash inside a value is encoded too.
    EXPECT_EQ(local_path("/page?x=1", {{"y", "a b/"}}), "/page?x=1&y=a%20b%2F");
    EXPECT_EQ(server->url("/tall"), "http://127.0.0.1:" + std::to_string(server->port()) + "/tall");
}

TEST_F(PageServerTest, SetsAPersistentAndASessionCookieAndReportsTheCookieHeader) {
    const web::Response set = fetch("/cookies/set?value=abc");
    EXPECT_EQ(set.head.status, 200);
    // Comparing the list fixes both the number of cookies and their order. Only the first has a
    // Max-Age, which is what makes it outlive the browser session.
    EXPECT_EQ(header_values(set.head, "Set-Cookie"),
              (std::vector<std::string>{"persistent=abc; Max-Age=31536000; Path=/; SameSite=Lax",
                                        "session=abc; Path=/; SameSite=Lax"}));

    const web::Response json = fetch("/cookies/read?format=json", "GET", {{"Cookie", "persistent=abc; session=abc"}});
    EXPECT_EQ(header_values(json.head, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(json.body, R"({"cookie":"persistent=abc; session=abc"})");
    // A fatal check, because back() on an empty list is undefined. The lookup that follows uses
    // "cookie" for a header sent as "Cookie", which exercises the case-insensitive search.
    ASSERT_FALSE(server->requests().empty());
    EXPECT_EQ(server->requests().back().header("cookie"), "persistent=abc; session=abc");

    // This request carries no Cookie header, although the first response set two cookies, so the
    // expected null also relies on the client not sending them back by itself. The quotes of the
    // JSON appear as &quot; because it stands in HTML.
    const web::Response page = fetch("/cookies/read");
    EXPECT_NE(page.body.find("<title>{&quot;cookie&quot;:null}</title>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<pre id=\"result\">{&quot;cookie&quot;:null}</pre>"), std::string::npos);

    // %3B decodes to ";", which would end the value inside a Set-Cookie header and start an
    // attribute.
    const web::Response refused = fetch("/cookies/set?value=a%3Bb");
    EXPECT_EQ(refused.head.status, 400);
    EXPECT_EQ(refused.body, "value must be 1 to 256 bytes of a cookie value\n");
}

TEST_F(PageServerTest, StreamsAnAttachmentOfTheLargestSize) {
    // 64 MiB is 67,108,864 bytes, the largest size accepted; the request at the end of the test
    // asks for one byte more.
    constexpr std::uint64_t size = 64 * 1024 * 1024;
    // Started rather than fetched, so that the body is read in pieces of at most 1 MiB and never
    // held whole.
    auto exchange = BC_MUST(
        client->start(request(local_path("/attachment", {{"bytes", std::to_string(size)}, {"filename", "big.bin"}}))));
    const auto head = exchange->head();
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ((*head)->status, 200);
    EXPECT_EQ(header_values(**head, "Content-Disposition"),
              std::vector<std::string>{"attachment; filename=\"big.bin\""});
    EXPECT_EQ(header_values(**head, "Content-Length"), std::vector{std::to_string(size)});
    std::uint64_t received = 0;
    std::uint64_t wrong = 0;
    while (true) {
        auto chunk = exchange->read(1024 * 1024);
        ASSERT_TRUE(chunk) << chunk.error().to_string();
        // Two levels: a failed read is an error, caught by the line above, while a successful read
        // without a chunk marks the end of the body.
        if (!*chunk) break;
        // `received` is both the count and the offset of the byte compared: offsets 0 and 26 must
        // both be 'a'. Mismatches are counted and checked once, as one expectation per byte would
        // mean 67 million of them.
        for (const char c : **chunk) wrong += c != attachment_byte(received++);
    }
    EXPECT_EQ(received, size);
    EXPECT_EQ(wrong, 0u);

    const web::Response over = fetch("/attachment?bytes=67108865");
    EXPECT_EQ(over.head.status, 400);
    EXPECT_EQ(over.body, "bytes must be a whole number from 0 to 67108864\n");
}

TEST_F(PageServerTest, HeldAndDelayedResponsesEndWhenTheServerStops) {
    // Three responses are left unfinished in different states: one has sent nothing yet, one its
    // head and the start of a page, one part of a body of known length. stop() must end all three
    // at once, without waiting out the 10 s delay.
    RawConnection delayed(server->port());
    ASSERT_TRUE(delayed.send("GET /page?delay_ms=10000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    RawConnection never(server->port());
    ASSERT_TRUE(never.send("GET /never?hit=started HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string& start = never.read_until(" -->\n");
    EXPECT_TRUE(start.starts_with("HTTP/1.1 200 OK\r\n")) << start;
    // Cut before the blank line, so the searches below see only header lines and not the page's
    // text. Without a Content-Length, the end of such a body can only be shown by closing, hence
    // "Connection: close".
    const std::string head = start.substr(0, start.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(start.find("<p>This page never finishes.</p>"), std::string::npos);
    EXPECT_EQ(start.find("</html>"), std::string::npos);

    RawConnection download(server->port());
    ASSERT_TRUE(download.send("GET /attachment?bytes=1000000&hold_after=70000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string& part = download.read_until("\r\n\r\n");
    // Four is the length of the blank line's "\r\n\r\n", so this is the offset of the first body
    // byte.
    const std::size_t body_at = part.find("\r\n\r\n") + 4;
    EXPECT_NE(part.find("\r\nContent-Length: 1000000\r\n"), std::string::npos) << part;
    // The hold at 70,000 falls inside the second chunk of 65,520 bytes, after 4,480 bytes of it,
    // so the server has to split a chunk. All of them must have arrived before the stop, or the
    // exact size compared below could depend on timing.
    download.read_at_least(body_at + 70000);
    // Connections are accepted in the order they were made.
    EXPECT_EQ(server->open_connections(), 3u);

    // Remembered to show that stopping adds nothing to the held page: the connection just closes.
    const std::size_t never_before = never.received().size();
    server->stop();
    EXPECT_EQ(server->open_connections(), 0u);
    EXPECT_TRUE(never.read_to_end());
    EXPECT_EQ(never.received().size(), never_before);
    EXPECT_TRUE(download.read_to_end());
    EXPECT_EQ(download.received().size(), body_at + 70000);
    EXPECT_TRUE(delayed.read_to_end());
    EXPECT_EQ(delayed.received(), "");
    // A second stop must do nothing; the fixture's destructor then meets a server that has already
    // stopped.
    server->stop();
}

// The body bytes from `first` up to but not including `end`, as the generator for this seed gives
// them. HTTP ranges include their last byte, so "bytes=10-19" corresponds to download_body(seed,
// 10, 20). `end` must not be below `first`, or the unsigned difference wraps to a huge size.
std::string download_body(std::uint64_t seed, std::uint64_t first, std::uint64_t end) {
    std::string out(end - first, '\0');
    download_bytes(seed, first, std::span(out.data(), out.size()));
    return out;
}

TEST_F(PageServerTest, DownloadsAnswerRangesByTheirETag) {
    constexpr std::uint64_t size = 100'000;
    const std::string base = "/download?size=100000&seed=7";
    const std::string etag = download_etag(7, size);
    struct Case {
        std::string name;
        std::string target;
        std::vector<web::Header> headers;
        long status;
        std::string body;
        std::optional<std::string> content_range = std::nullopt;
        std::optional<std::string> disposition = std::nullopt;
    };
    const std::string whole = download_body(7, 0, size);
    // The order of the rows counts: the hits recorded for the first and the sixth are looked up by
    // index at the end of the test, so new rows belong after those. The last byte of the body is
    // 99,999: a suffix of 5 starts at 100,000 - 5 = 99,995, and a start at 100,000 is already past
    // the end and gives 416.
    const std::vector<Case> cases = {
        {"whole", base, {}, 200, whole},
        {"a range", base, {{"Range", "bytes=10-19"}}, 206, download_body(7, 10, 20), "bytes 10-19/100000"},
        {"a range to the end",
         base,
         {{"Range", "bytes=99990-"}},
         206,
         download_body(7, 99990, size),
         "bytes 99990-99999/100000"},
        {"a range past the end is cut to it",
         base,
         {{"Range", "bytes=99998-200000"}},
         206,
         download_body(7, 99998, size),
         "bytes 99998-99999/100000"},
        {"a suffix", base, {{"Range", "bytes=-5"}}, 206, download_body(7, size - 5, size), "bytes 99995-99999/100000"},
        {"If-Range of the ETag",
         base,
         {{"Range", "bytes=50000-"}, {"If-Range", etag}},
         206,
         download_body(7, 50000, size),
         "bytes 50000-99999/100000"},
        {"If-Range of another ETag", base, {{"Range", "bytes=50000-"}, {"If-Range", "\"other\""}}, 200, whole},
        {"a list of ranges", base, {{"Range", "bytes=0-1,5-6"}}, 200, whole},
        {"a start past the end", base, {{"Range", "bytes=100000-"}}, 416, "range not satisfiable\n", "bytes */100000"},
        {"norange", base + "&norange=1", {{"Range", "bytes=10-19"}}, 200, whole},
        {"chunked", base + "&chunked=1", {}, 200, whole},
        {"another seed", "/download?size=1000&seed=8", {}, 200, download_body(8, 0, 1000)},
        {"an error status",
         base + "&status=500&name=x.bin",
         {},
         500,
         "status 500\n",
         std::nullopt,
         "attachment; filename=\"x.bin\""},
        {"a raw disposition",
         local_path(base, {{"cd", "attachment; filename=\"../\xE2\x80\xAE.bin\""}}),
         {},
         200,
         whole,
         std::nullopt,
         "attachment; filename=\"../\xE2\x80\xAE.bin\""},
        {"a disposition with a line break",
         local_path(base, {{"cd", "a\r\nX: y"}}),
         {},
         400,
         "cd must be at most 4096 bytes without CR, LF or NUL\n"},
        {"a name with a path",
         base + "&name=../x",
         {},
         400,
         "name must be 1 to 100 bytes of [A-Za-z0-9._-], not starting with \".\"\n"},
        {"over 1 GiB", "/download?size=1073741825", {}, 400, "size must be a whole number from 0 to 1073741824\n"},
        {"too slow a rate", base + "&rate=1000", {}, 400, "rate must be 0 or at least 1024 bytes per second\n"},
        {"an empty body", "/download?size=0", {}, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const web::Response response = fetch(c.target, "GET", c.headers);
        EXPECT_EQ(response.head.status, c.status);
        // Compared inside EXPECT_TRUE so that a mismatch reports a size and does not print 100,000
        // bytes of binary data.
        EXPECT_TRUE(response.body == c.body) << response.body.size() << " bytes";
        if (c.content_range) {
            EXPECT_EQ(header_values(response.head, "Content-Range"), std::vector{*c.content_range});
        }
        if (c.disposition) {
            EXPECT_EQ(header_values(response.head, "Content-Disposition"), std::vector{*c.disposition});
        }
        // Limited to good answers for the base file, since `etag` was computed for seed 7 and this
        // size. With norange=1 both headers must be missing, so that a client finds nothing to
        // resume by.
        if (c.target.starts_with(base) && (c.status == 200 || c.status == 206)) {
            const bool ranged = c.target.find("norange") == std::string::npos;
            EXPECT_EQ(header_values(response.head, "ETag"), ranged ? std::vector{etag} : std::vector<std::string>{});
            EXPECT_EQ(header_values(response.head, "Accept-Ranges").size(), ranged ? 1u : 0u);
        }
    }
    // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(download_sha256(7, size).size(), 64u);
    const std::vector<Hit> hits = server->hits();
    ASSERT_GE(hits.size(), 6u);
    // Index 5 is the row "If-Range of the ETag". Both sides are compared as parsed JSON, so the
    // spacing of the recorded text does not matter.
    EXPECT_EQ(Json::parse(hits[5].value), (Json{{"target", base}, {"range", "bytes=50000-"}, {"if_range", etag}}));
    EXPECT_EQ(Json::parse(hits[0].value), (Json{{"target", base}, {"range", nullptr}, {"if_range", nullptr}}));
}

TEST_F(PageServerTest, ADownloadIsCutOnItsFirstRequestOnlyHangsAndKeepsItsRate) {
    // One string for both requests, because the cut applies to the first request for this exact
    // target. Any change to the text, even an added parameter, would count as a new target and be
    // cut again.
    const std::string cut = "/download?size=200000&seed=3&cut=70000";
    RawConnection first(server->port());
    ASSERT_TRUE(first.send("GET " + cut + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(first.read_to_end());
    const std::string& part = first.received();
    const std::size_t body_at = part.find("\r\n\r\n") + 4;
    // The head still promises 200,000 bytes; that the connection closes after 70,000 is how a
    // client notices the loss.
    EXPECT_NE(part.find("\r\nContent-Length: 200000\r\n"), std::string::npos) << part.substr(0, body_at);
    EXPECT_TRUE(part.substr(body_at) == download_body(3, 0, 70000));
    // Resumes where the cut fell and must get the remaining 130,000 bytes in one piece.
    const web::Response again = fetch(cut, "GET", {{"Range", "bytes=70000-"}});
    EXPECT_EQ(again.head.status, 206);
    EXPECT_TRUE(again.body == download_body(3, 70000, 200000));
    // Unlike cut, short=5000 applies to every request and counts from the start of the file, not
    // of the range: a range from 3000 gets 5000 - 3000 = 2000 bytes. Both passes use the same
    // target to show that the second one is shortened too.
    for (const auto& [range, bytes] : {std::pair{"", 5000u}, std::pair{"Range: bytes=3000-\r\n", 2000u}}) {
        RawConnection shorter(server->port());
        ASSERT_TRUE(shorter.send(
            fmt::format("GET /download?size=200000&short=5000 HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", range)));
        EXPECT_TRUE(shorter.read_to_end());
        const std::size_t short_at = shorter.received().find("\r\n\r\n") + 4;
        EXPECT_EQ(shorter.received().size() - short_at, bytes) << range;
    }

    RawConnection before_head(server->port());
    ASSERT_TRUE(before_head.send("GET /download?size=1000&hang=head HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    RawConnection after_bytes(server->port());
    ASSERT_TRUE(after_bytes.send("GET /download?size=100000&hang=1000&seed=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string& held = after_bytes.read_until("\r\n\r\n");
    const std::size_t held_at = held.find("\r\n\r\n") + 4;
    after_bytes.read_at_least(held_at + 1000);

    // At 4,096 bytes per second the body of 4,096 bytes should take about a second; 800 ms leaves
    // room for how the server divides the time.
    const auto started = std::chrono::steady_clock::now();
    const web::Response paced = fetch("/download?size=4096&rate=4096");
    EXPECT_EQ(paced.body.size(), 4096u);
    // A lower bound only: a loaded machine is slower, never faster.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);

    // Seven requests were made: the cut one and its resumption, two short ones, two hanging ones
    // and the paced one. Waiting for all their hits is needed before the stop, because hang=head
    // sends nothing back that would show its request had been handled.
    EXPECT_TRUE(server->wait_for_hits("download", 7, 10s).size() >= 7);
    server->stop();
    EXPECT_TRUE(before_head.read_to_end());
    EXPECT_EQ(before_head.received(), "");
    EXPECT_TRUE(after_bytes.read_to_end());
    EXPECT_TRUE(after_bytes.received().substr(held_at) == download_body(2, 0, 1000));
}

TEST_F(PageServerTest, ARedirectLoopPointsAtItself) {
    // The extra n=2 shows that the Location repeats the whole target, parameters the route does
    // not use included.
    const web::Response response = fetch("/redirect?loop=1&n=2");
    EXPECT_EQ(response.head.status, 302);
    EXPECT_EQ(header_values(response.head, "Location"), std::vector<std::string>{"/redirect?loop=1&n=2"});
}

TEST_F(PageServerTest, RecordsHitsForTheTestToRead) {
    EXPECT_EQ(fetch("/hit?name=a&value=1").head.status, 204);
    EXPECT_EQ(fetch("/hit?name=b", "POST", {{"Content-Type", "text/plain;charset=UTF-8"}}, "from the body").head.status,
              204);
    // With both a value in the query and a body, the query wins.
    EXPECT_EQ(fetch("/hit?name=c&value=query", "POST", {}, "body").head.status, 204);
    EXPECT_EQ(server->hits(), (std::vector<Hit>{{"a", "1"}, {"b", "from the body"}, {"c", "query"}}));
    EXPECT_EQ(server->wait_for_hit("b", 0ms), (Hit{"b", "from the body"}));
    EXPECT_EQ(server->wait_for_hit("none", 20ms), std::nullopt);

    // Hits that come while the test waits.
    std::thread sender([this] {
        // Both come from one thread, each after the answer to the one before, so their arrival
        // order is certain. The main thread leaves the shared client alone until it has joined
        // this one.
        fetch("/hit?name=late&value=2");
        fetch("/hit?name=late&value=3");
    });
    EXPECT_EQ(server->wait_for_hits("late", 2, 60s), (std::vector<Hit>{{"late", "2"}, {"late", "3"}}));
    sender.join();
    // A wait by name gives the earliest such hit, not the latest, even when it was recorded before
    // the call.
    EXPECT_EQ(server->wait_for_hit("late", 0ms), (Hit{"late", "2"}));
    // Only one hit "b" exists, so the wait for two runs out after 20 ms and returns the one there
    // is.
    EXPECT_EQ(server->wait_for_hits("b", 2, 20ms), std::vector<Hit>{(Hit{"b", "from the body"})});

    const web::Response nameless = fetch("/hit?value=1");
    EXPECT_EQ(nameless.head.status, 400);
    EXPECT_EQ(nameless.body, "name must be 1 to 256 bytes\n");
    EXPECT_EQ(fetch("/hit?name=a", "DELETE").head.status, 405);

    server->clear_hits();
    EXPECT_EQ(server->hits(), std::vector<Hit>{});

    // A wait ends with the server, whichever comes first.
    std::thread stopper([this] { server->stop(); });
    EXPECT_EQ(server->wait_for_hit("never sent", 60s), std::nullopt);
    stopper.join();
}

TEST(PageServer, RefusesHitsPastItsBound) {
    // With room for two hits, the third request gets 503, and its one-line text is checked in that
    // round only.
    auto server = BC_MUST(PageServer::start({.max_hits = 2}));
    auto client = BC_MUST(web::Client::make());
    std::vector<long> statuses;
    for (int i = 0; i < 3; ++i) {
        auto response = client->fetch({.url = BC_MUST(web::Url::parse(server->url("/hit?name=n")))});
        ASSERT_TRUE(response) << response.error().to_string();
        statuses.push_back(response->head.status);
        if (i == 2) {
            EXPECT_EQ(response->body, "the hit recorder is full\n");
        }
    }
    EXPECT_EQ(statuses, (std::vector<long>{204, 204, 503}));
}

TEST_F(PageServerTest, RefusesHostileRequestsAndServesOn) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string status_line;
        std::string body;
    };
    // Rows with bytes that are not text use the sv suffix: a literal with a NUL inside would
    // otherwise be cut at it when turned into a std::string. The oversized body is only announced,
    // never sent, so the 413 has to come from the Content-Length of 2,000,000 alone.
    const std::vector<Case> cases = {
        {"a header over the bound", "GET /page HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "request header exceeds 16384 bytes\n"},
        {"a body over the bound", "POST /hit?name=x HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "request body exceeds 1048576 bytes\n"},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n"sv),
         "HTTP/1.1 400 Bad Request", "malformed request: bad method\n"},
        {"a broken chunk", "POST /hit?name=x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request", "malformed request: bad chunk\n"},
        {"a NUL in a header", std::string("GET /page HTTP/1.1\r\nHost: x\0y\r\n\r\n"sv), "HTTP/1.1 400 Bad Request",
         "malformed request: bad value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.connected());
        // The result is not checked, because the server may answer and close before it has taken
        // all the bytes. What counts is the answer read next.
        connection.send(c.bytes);
        EXPECT_TRUE(connection.read_to_end());
        const std::string& response = connection.received();
        EXPECT_TRUE(response.starts_with(c.status_line + "\r\n")) << response;
        // With the blank line in front, this compares the whole body and not just its ending.
        EXPECT_TRUE(response.ends_with("\r\n\r\n" + c.body)) << response;
    }
    EXPECT_EQ(fetch("/page?title=after").head.status, 200);
    // Two of the refused requests were posted to /hit; neither may have left a hit behind.
    EXPECT_EQ(server->hits(), std::vector<Hit>{});
}

TEST(PageServer, RefusesConnectionsPastItsBound) {
    auto server = BC_MUST(PageServer::start({.max_connections = 2}));
    RawConnection first(server->port());
    RawConnection second(server->port());
    // Reading each page to its end proves that both connections have been accepted and counted
    // before the third arrives. They stay open after their response, as HTTP/1.1 connections do by
    // default, so the bound stays reached.
    for (RawConnection* open : {&first, &second}) {
        open->send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_NE(open->read_until("</html>\n").find("HTTP/1.1 200 OK"), std::string::npos);
    }
    RawConnection third(server->port());
    // The newcomer has sent nothing: it is refused for being one too many, before any request.
    EXPECT_TRUE(third.read_to_end());
    EXPECT_TRUE(third.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << third.received();
    EXPECT_TRUE(third.received().ends_with("more than 2 connections\n")) << third.received();
}

// Chromium is not part of these tests; Node at least parses every page's
// scripts, so a slip in one shows here rather than as a silent page.
TEST_F(PageServerTest, EveryPageScriptParses) {
    const std::string node = BC_NODE_PROGRAM;
    // CMake's find_program leaves a value ending in NOTFOUND when it finds no program.
    if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed";
    const std::vector<std::string> pages = {
        "/page?hit=h",
        "/tall",
        "/beforeunload",
        "/open",
        "/frame",
        "/cookies/set",
        "/cookies/read",
        "/storage/set",
        "/storage/read",
        "/permissions",
        "/media",
        "/bridge?fn=f",
        "/bridge/child?fn=f",
        "/status?code=500",
    };
    std::string program;
    int count = 0;
    for (const std::string& page : pages) {
        const std::string html = fetch(page).body;
        // Steps through the page's inline scripts; `at` is moved past the tag (8 characters)
        // first, or the next search would find the same one again. A script tag with attributes is
        // not matched.
        for (std::size_t at = html.find("<script>"); at != std::string::npos; at = html.find("<script>", at)) {
            at += 8;
            const std::size_t end = html.find("</script>", at);
            ASSERT_NE(end, std::string::npos) << page;
            // Each script gets a function of its own, so that equal names declared by different
            // pages do not clash in the one file. The page is named in a comment for finding a
            // reported error, and the line break after it keeps the script out of that comment.
            program += fmt::format("function script{}() {{ // {}\n{}\n}}\n", ++count, page, html.substr(at, end - at));
        }
    }
    // The held page's start, from a raw connection.
    RawConnection never(server->port());
    // The client's fetch would wait for an end that never comes, so the page's start is read up to
    // the end of its first script.
    never.send("GET /never?hit=h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string& start = never.read_until("</script>");
    const std::size_t at = start.find("<script>") + 8;
    program += fmt::format("function script{}() {{ // /never\n{}\n}}\n", ++count,
                           start.substr(at, start.find("</script>", at) - at));
    // If the search stopped matching, the file would be nearly empty and would still parse; the
    // minimum count makes that a failure.
    EXPECT_GE(count, 16);

    // The process id keeps test runs that share a temporary folder from overwriting each other's
    // file.
    const auto file = std::filesystem::temp_directory_path() / fmt::format("page_scripts_{}.js", ::getpid());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // node opens the file. --check parses the file without running it, and its messages on stderr
    // are merged into the pipe.
    std::ofstream(file) << program;
    const std::string command = node + " --check " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    // Called after the output has been read to its end, so node is never blocked on a full pipe.
    // The result is a wait status, which is 0 only when node exited normally with code 0. The file
    // is removed after that, when node no longer needs it.
    const int status = ::pclose(pipe);
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace bc::platform::cef::contract

// ---- TLS port

namespace bc::platform::cef::contract {
namespace {

TEST(PageServerTls, ServesPagesToAClientThatTrustsItsAuthorityAndCountsTheHandshakesOthersRefuse) {
    const auto authority = bc::net::http::testing::make_test_authority();
    PageServerLimits limits;
    // The chain starts with the server's own certificate and its issuer follows, the order TLS
    // sends them in.
    limits.tls = TlsIdentity{authority.server_cert_pem + authority.ca_pem, authority.server_key_pem};
    auto server = BC_MUST(PageServer::start(std::move(limits)));
    ASSERT_NE(server->tls_port(), 0);
    ASSERT_NE(server->tls_port(), server->port());
    EXPECT_EQ(server->tls_origin(), fmt::format("https://127.0.0.1:{}", server->tls_port()));

    // Shared by both clients, so that the same request differs only in which authorities are
    // trusted.
    const auto get = [&](web::Client& client) {
        web::Request request{.url = BC_MUST(web::Url::parse(server->tls_url("/tls/page", {{"title", "over tls"}})))};
        request.total_timeout = 30s;
        return client.fetch(std::move(request));
    };
    auto trusting = BC_MUST(web::Client::make({.extra_ca_pem = authority.ca_pem}));
    const auto page = get(*trusting);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->head.status, 200);
    EXPECT_NE(page->body.find("<title>over tls</title>"), std::string::npos) << page->body;
    ASSERT_FALSE(server->requests().empty());
    // The target is recorded as it was sent, still percent-encoded, while the page's title shows
    // it decoded.
    EXPECT_EQ(server->requests().back().target, "/tls/page?title=over%20tls");
    EXPECT_EQ(server->failed_handshakes(), 0u);

    // A client with only the system's authorities gives up in the handshake.
    auto doubting = BC_MUST(web::Client::make());
    // Taken before the refused attempt, to show afterwards that a failed handshake adds no
    // request.
    const std::size_t requests = server->requests().size();
    EXPECT_FALSE(get(*doubting));
    // The client can give up before the server's thread has noticed and counted it, so the counter
    // is polled for up to 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && server->failed_handshakes() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->failed_handshakes(), 1u);
    EXPECT_EQ(server->requests().size(), requests);
}

TEST(PageServerTls, AnIdentityThatIsNoCertificateAndKeyIsRefusedAtStart) {
    PageServerLimits limits;
    limits.tls = TlsIdentity{"not a certificate", "not a key"};
    // The identity is checked when the server starts, so bad PEM text shows up here and not as
    // failing handshakes later.
    const auto server = PageServer::start(std::move(limits));
    ASSERT_FALSE(server);
    EXPECT_TRUE(server.error().to_string().starts_with("invalid TLS identity: ")) << server.error().to_string();
}

}  // namespace
}  // namespace bc::platform::cef::contract
