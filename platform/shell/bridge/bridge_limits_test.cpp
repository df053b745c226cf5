// The bridge under hostile connections: idle sockets, too few descriptors,
// smuggling-prone framing and bytes that are not UTF-8. Plain POSIX sockets,
// so that every byte on the wire is the test's own.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "util/log_capture.hpp"
#include "util/text.hpp"

namespace bc::platform::shell::bridge::limits_test {
namespace {

constexpr std::string_view k_token = "limitsTOKEN0123456789abcdefghijklmnopqrstu";

// One web view; "echo" answers with its arguments.
class EchoHost : public BridgeHost {
public:
    std::atomic<int> invokes{0};

    std::optional<WebviewIdentity> identity_for_token(std::string_view token) override {
        if (token == k_token) return WebviewIdentity{"main", "main"};
        return std::nullopt;
    }
    void invoke(const WebviewIdentity&, std::string command, Json args,
                std::function<void(InvokeReply)> reply) override {
        ++invokes;
        if (command == "echo") {
            reply({true, std::move(args)});
        } else {
            reply({false, Json("Command " + command + " not found")});
        }
    }
    std::optional<Asset> asset(const WebviewIdentity&, std::string_view) override { return std::nullopt; }
    std::string init_script(const WebviewIdentity&) override { return ""; }
};

// A client socket; reads and writes give up after `guard` instead of hanging.
class Client {
public:
    explicit Client(std::chrono::seconds guard = std::chrono::seconds(10))
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{};
        tv.tv_sec = guard.count();
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Client(Client&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return m_fd; }

    bool connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything until the peer closes; nothing when the guard ran out first.
    std::optional<std::string> read_until_closed() {
        std::string received;
        char chunk[4096];
        while (true) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n == 0) return received;
            if (n < 0) return errno == ECONNRESET ? std::optional(received) : std::nullopt;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Whether the peer closed (or reset) within the time.
    bool closed_within(std::chrono::milliseconds time) {
        pollfd watch{m_fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&watch, 1, static_cast<int>(time.count())) == 1 &&
               (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    int m_fd;
};

std::string invoke_path(std::string_view command) {
    return "/w/" + std::string(k_token) + "/invoke/" + std::string(command);
}

std::string post_head(std::uint16_t port, std::string_view extra_headers, std::string_view version = "HTTP/1.1") {
    return "POST " + invoke_path("echo") + " " + std::string(version) + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + std::string(extra_headers) + "\r\n";
}

// A complete invoke that asks for the connection to be closed after it.
std::string echo_request(std::uint16_t port, std::string_view body) {
    return post_head(port, "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           std::string(body);
}

struct Reply {
    std::string status_line;
    std::string body;
    int responses = 0;
};

Reply parse_replies(const std::string& raw) {
    Reply reply;
    reply.status_line = raw.substr(0, raw.find("\r\n"));
    const std::size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) reply.body = raw.substr(end + 4);
    constexpr std::string_view server = "\r\nServer: brindlecourt-bridge\r\n";
    for (std::size_t at = raw.find(server); at != std::string::npos; at = raw.find(server, at + 1)) {
        ++reply.responses;
    }
    return reply;
}

// Restores this process's open-file limits when the test ends.
class OpenFileLimitGuard {
public:
    OpenFileLimitGuard() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~OpenFileLimitGuard() { restore(); }
    OpenFileLimitGuard(const OpenFileLimitGuard&) = delete;
    OpenFileLimitGuard& operator=(const OpenFileLimitGuard&) = delete;

    const rlimit& saved() const { return m_saved; }

    // Leaves exactly `spare` descriptors free: holes below the highest one
    // are filled first, so the next allocations are the only ones possible.
    void leave_spare(unsigned spare) {
        int highest = -1;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
            }
            ::closedir(dir);
        }
        while (true) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            if (fd > highest) {
                ::close(fd);
                break;
            }
            m_fillers.push_back(fd);
        }
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1) + spare;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }

    void restore() {
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
        for (int fd : m_fillers) ::close(fd);
        m_fillers.clear();
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fillers;
};

// Installs a capturing logger for the test's lifetime.
class CapturedLog {
public:
    CapturedLog() { log::testing::replace_logger(m_logger, log::Level::Trace); }
    ~CapturedLog() { log::testing::replace_logger(nullptr, log::Level::Off); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> messages_starting(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const auto& record : m_logger->records()) {
            if (record.message.starts_with(prefix)) found.push_back(record.message);
        }
        return found;
    }

private:
    std::shared_ptr<log::testing::CaptureLogger> m_logger = std::make_shared<log::testing::CaptureLogger>();
};

TEST(BridgeLimits, StartRaisesTheOpenFileSoftLimitToTheHardLimit) {
    OpenFileLimitGuard guard;
    if (guard.saved().rlim_max < 64) GTEST_SKIP() << "hard open-file limit too low to lower";
    rlimit lowered = guard.saved();
    lowered.rlim_cur = std::min<rlim_t>(lowered.rlim_max / 2, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EchoHost host;
    Bridge bridge;
    ASSERT_TRUE(bridge.start(host).has_value());
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, guard.saved().rlim_max);
    EXPECT_EQ(now.rlim_max, guard.saved().rlim_max);
}

// The reported lock-out: idle connections without a token past the
// descriptors the process has left. The longest waiting ones are closed for
// newcomers, so invokes still get through.
TEST(BridgeLimits, IdleConnectionsPastTheCapAreClosedOldestFirstAndInvokesStillSucceed) {
    constexpr std::size_t cap = 16;
    constexpr std::size_t idle_count = 40;
    constexpr std::size_t invoke_count = 10;
    EchoHost host;
    BridgeOptions options;
    options.max_pending_connections = cap;
    options.header_timeout = std::chrono::seconds(60);
    Bridge bridge(options);
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value());

    // All client sockets exist before the limit is lowered; what is left
    // is the bridge's, far fewer than the idle connections.
    std::vector<Client> idle;
    std::vector<Client> invokers;
    for (std::size_t i = 0; i < idle_count; ++i) idle.emplace_back(std::chrono::seconds(5));
    for (std::size_t i = 0; i < invoke_count; ++i) invokers.emplace_back(std::chrono::seconds(5));
    OpenFileLimitGuard limit;
    limit.leave_spare(cap + 8);

    for (std::size_t i = 0; i < idle_count; ++i) {
        ASSERT_TRUE(idle[i].connect(*port)) << i;
        // Half of them start a request and never finish it.
        if (i % 2 == 1) {
            ASSERT_TRUE(idle[i].send("POST " + invoke_path("echo") + " HTTP/1.1\r\nHost: 127.0.0.1"));
        }
    }
    for (std::size_t i = 0; i < idle_count - cap; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(idle[i].read_until_closed().has_value()) << "an old idle connection is still open";
    }
    // An eviction frees its descriptor on the connection's own thread, so on
    // a loaded machine the acceptor can run out meanwhile and give the next
    // oldest's away too: still oldest first, and most of the newest stay.
    std::size_t first_open = idle_count;
    for (std::size_t i = idle_count - cap; i < idle_count; ++i) {
        const bool closed = idle[i].closed_within(std::chrono::milliseconds(i == idle_count - cap ? 200 : 0));
        if (!closed && first_open == idle_count) first_open = i;
        if (first_open != idle_count) {
            EXPECT_FALSE(closed) << i << " closed after " << first_open << " stayed open";
        }
    }
    EXPECT_LE(first_open, idle_count - cap / 2) << "more than a few newest connections were closed";

    for (std::size_t i = 0; i < invoke_count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(invokers[i].connect(*port));
        ASSERT_TRUE(invokers[i].send(echo_request(*port, R"({"n":)" + std::to_string(i) + "}")));
        const auto raw = invokers[i].read_until_closed();
        ASSERT_TRUE(raw.has_value());
        const Reply reply = parse_replies(*raw);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.body, R"({"ok":{"n":)" + std::to_string(i) + "}}");
    }
    EXPECT_EQ(host.invokes.load(), static_cast<int>(invoke_count));
}

TEST(BridgeLimits, AcceptFailuresAreLoggedOncePerIntervalWithTheirCount) {
    constexpr auto interval = std::chrono::milliseconds(400);
    CapturedLog captured;
    EchoHost host;
    BridgeOptions options;
    options.accept_failure_log_interval = interval;
    Bridge bridge(options);
    const auto port = bridge.start(host);
    ASSERT_TRUE(port.has_value());

    std::vector<Client> clients(3);
    OpenFileLimitGuard limit;
    limit.leave_spare(0);
    const auto began = std::chrono::steady_clock::now();
    for (auto& client : clients) ASSERT_TRUE(client.connect(*port));
    // The bridge retries about ten times a second meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    limit.restore();

    // Served again once descriptors are back.
    ASSERT_TRUE(clients[0].send(echo_request(*port, "{}")));
    const auto raw = clients[0].read_until_closed();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(parse_replies(*raw).status_line, "HTTP/1.1 200 OK");
    // The failures counted after the last line are reported when the
    // interval has passed.
    std::this_thread::sleep_for(interval + std::chrono::milliseconds(200));
    const auto elapsed = std::chrono::steady_clock::now() - began;

    const auto lines = captured.messages_starting("failed to accept");
    const std::regex form(R"(failed to accept a bridge connection(?: (\d+) times)?: Too many open files)");
    std::size_t failures = 0;
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        failures += match[1].matched ? std::stoul(match[1].str()) : 1;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "failed to accept a bridge connection: Too many open files");
    EXPECT_LE(lines.size(), static_cast<std::size_t>(elapsed / interval) + 1);
    // About fifteen retries in 1.5 s, every one of them counted.
    EXPECT_GE(failures, 8u);
    EXPECT_GT(failures, lines.size());
}

class BridgeFraming : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = bridge.start(host);
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        port = *started;
    }

    // The raw reply to `bytes` on a connection of its own, up to the close.
    std::string exchange(const std::string& bytes) {
        Client client;
        EXPECT_TRUE(client.connect(port));
        EXPECT_TRUE(client.send(bytes));
        auto raw = client.read_until_closed();
        EXPECT_TRUE(raw.has_value()) << "the connection was not closed";
        return raw.value_or("");
    }

    EchoHost host;
    Bridge bridge;
    std::uint16_t port = 0;
};

// A request body must have one framing; anything else is refused and the
// connection closed, so no second request hides in a first one's body.
TEST_F(BridgeFraming, AnswersTransferCodingsAsHttpOneOneRequires) {
    const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
    const std::string final_once = "chunked must be the final transfer coding, applied once";
    const std::string both = "request has both Transfer-Encoding and Content-Length";
    struct Case {
        std::string name;
        std::string version;
        std::string headers;
        std::string body;
        std::string status_line;  // with the version as answered
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"chunked then identity", "HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", chunked_body,
         "HTTP/1.1 400 Bad Request", final_once},
        {"not chunked at all", "HTTP/1.1", "Transfer-Encoding: gzip\r\n", "{}", "HTTP/1.1 400 Bad Request", final_once},
        {"chunked twice", "HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", chunked_body,
         "HTTP/1.1 400 Bad Request", final_once},
        {"chunked then a second field", "HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
         chunked_body, "HTTP/1.1 400 Bad Request", final_once},
        {"unknown coding with a length", "HTTP/1.1", "Transfer-Encoding: x-custom\r\nContent-Length: 2\r\n", "{}",
         "HTTP/1.1 400 Bad Request", both},
        {"chunked then a length", "HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 14\r\n", chunked_body,
         "HTTP/1.1 400 Bad Request", both},
        {"a length then chunked", "HTTP/1.1", "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n", chunked_body,
         "HTTP/1.1 400 Bad Request", both},
        {"unknown coding before chunked", "HTTP/1.1", "Transfer-Encoding: x-custom, chunked\r\n", chunked_body,
         "HTTP/1.1 501 Not Implemented", R"(transfer coding "x-custom" is not implemented)"},
        {"coding with parameters", "HTTP/1.1", "Transfer-Encoding: chunked;q=1\r\n", chunked_body,
         "HTTP/1.1 400 Bad Request", "malformed Transfer-Encoding"},
        {"HTTP/1.0", "HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunked_body, "HTTP/1.0 400 Bad Request",
         "Transfer-Encoding in an HTTP/1.0 request"},
        {"two different lengths", "HTTP/1.1", "Content-Length: 2\r\nContent-Length: 3\r\n", "{}",
         "HTTP/1.1 400 Bad Request", "invalid Content-Length"},
    };
    // Would be a request of its own if the bridge read past the body.
    const std::string smuggled = echo_request(port, R"({"smuggled":true})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int invokes_before = host.invokes.load();
        const Reply reply = parse_replies(exchange(post_head(port, c.headers, c.version) + c.body + smuggled));
        EXPECT_EQ(reply.status_line, c.status_line);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.responses, 1);
        EXPECT_EQ(host.invokes.load(), invokes_before);
    }

    // The sound forms still work, chunked in any letter case.
    struct Good {
        std::string headers;
        std::string body;
    };
    const std::vector<Good> good = {
        {"Transfer-Encoding: Chunked\r\n", "7\r\n{\"a\":1}\r\n0\r\n\r\n"},
        {"Transfer-Encoding: , chunked\r\n", "7\r\n{\"a\":1}\r\n0\r\n\r\n"},
        {"Content-Length: 7\r\n", "{\"a\":1}"},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.headers);
        const Reply reply = parse_replies(exchange(post_head(port, "Connection: close\r\n" + g.headers) + g.body));
        EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.body, R"({"ok":{"a":1}})");
    }
}

TEST_F(BridgeFraming, RefusesChunkLinesTooLargeToBuffer) {
    const std::string extension = ";x=" + std::string(200 * 1024, 'a');
    const Reply reply = parse_replies(exchange(post_head(port, "Connection: close\r\nTransfer-Encoding: chunked\r\n") +
                                               "2" + extension + "\r\n{}\r\n0\r\n\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply.body, "chunk header or trailer too large");
    EXPECT_EQ(host.invokes.load(), 0);
}

TEST_F(BridgeFraming, BadRequestRepliesCarryInvalidUtf8Replaced) {
    const std::string body = "{\"a\": \"\xff\xfe\"}";
    const auto refused = wire::parse_invoke_body(body);
    ASSERT_FALSE(refused.has_value());
    // The reader quotes the bytes it stopped at.
    ASSERT_FALSE(util::text::is_valid_utf8(refused.error().message())) << refused.error().message();

    const std::string raw = exchange(echo_request(port, body));
    const Reply reply = parse_replies(raw);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_NE(raw.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << raw;
    EXPECT_EQ(reply.body, util::text::to_valid_utf8(refused.error().message()));
    EXPECT_TRUE(util::text::is_valid_utf8(reply.body));
    EXPECT_NE(reply.body.find("\xEF\xBF\xBD"), std::string::npos) << reply.body;
}

// A refused connection is drained before it is closed, but a peer that keeps
// sending does not keep it open.
TEST_F(BridgeFraming, DrainingARefusedConnectionEndsWhileThePeerKeepsSending) {
    Client client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"));
    const auto began = std::chrono::steady_clock::now();
    bool closed = false;
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(8)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!client.send("x")) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed) << "the bridge still reads from a refused connection after 8 s";
}

}  // namespace
}  // namespace bc::platform::shell::bridge::limits_test
