/*
 * Runs a poll loop on one thread that accepts local connections, gathers each request head and
 * picks an answer from it. `start` opens the sockets and fills Impl before it launches the thread,
 * so the loop reads those fields without a lock; after that the owner and the loop meet only
 * through two atomic flags and the eventfd. Readable bytes go from `run` through `serve` to
 * `judge`, whose verdict selects the answer. A Callback verdict, a stop or a failing poll ends the
 * loop, and the teardown order then matters: socket closed, `serving` cleared, handler last.
 */
#include "plugins/auth/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/thread_name.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::auth {
namespace {

constexpr std::string_view listener_target = "brindlecourt_lib::plugins::auth::callback_server";

std::string errno_message(int code) { return std::error_code(code, std::generic_category()).message(); }

bool ieq_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, so bytes above 127 have to pass through
        // unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether the target's query names state, code or error.
bool is_callback_target(std::string_view target) {
    // For "/cb?x=1&code=c1#f" the query becomes "x=1&code=c1"; the first round reads the name "x",
    // the second "code", and the result is true. "/code" has no '?' and gives false.
    const auto question = target.find('?');
    if (question == std::string_view::npos) return false;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        // A pair without '=' keeps its whole text as the name, so a bare "?code" counts as well.
        // Names are compared as sent, without percent-decoding and with case.
        const std::string_view name = pair.substr(0, pair.find('='));
        if (name == "state" || name == "code" || name == "error") return true;
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return false;
}

// One accepted client. `head` grows over several reads until the blank line arrives. The deadline
// is fixed at accept and later bytes do not move it, so a client that trickles its request still
// runs out of time.
struct Connection {
    util::UniqueFd fd;
    std::string head;
    std::chrono::steady_clock::time_point deadline;
};

// What to do with a connection after a read. NeedMore alone keeps it open; Drop closes it without
// an answer, and the rest are answered first.
enum class Verdict { NeedMore, Drop, Page, BadHost, TooLarge, Callback };

}  // namespace

struct LoopbackListener::Impl {
    util::UniqueFd listen_fd;
    util::UniqueFd wake_fd;
    std::string page;
    Handler handler;
    LoopbackListenerOptions options;
    std::uint16_t port = 0;
    // True from construction until run() has closed the listening socket, so a reader that sees
    // false knows that the port has been given up.
    std::atomic<bool> serving{true};
    // Set once, by the stop() call that wins. run() reads it again just before the handler, so a
    // stop that lands between the callback's arrival and the end of the teardown still suppresses
    // the call.
    std::atomic<bool> stop_requested{false};
    std::thread thread;

    // The body is a format argument and not part of the format string, so braces in the page's
    // HTML or CSS are copied as they are.
    std::string response(int status, std::string_view reason, std::string_view body) const {
        return fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
            status, reason, body.size(), body);
    }

    // Reads what is there; decides once the head is complete.
    Verdict judge(Connection& c, std::string& target) const {
        // The size cap applies whether or not the head is complete. With the default of 8192, an
        // unfinished head is refused from 8193 bytes on, and a finished one passes while `end` is
        // at most 8188, as the blank line's four bytes count too.
        const auto end = c.head.find("\r\n\r\n");
        if (end == std::string::npos)
            return c.head.size() > options.max_head_bytes ? Verdict::TooLarge : Verdict::NeedMore;
        if (end + 4 > options.max_head_bytes) return Verdict::TooLarge;
        const std::string_view head(c.head.data(), end);
        const auto line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        const auto first_space = line.find(' ');
        // With no first space this takes over npos, so the single check below covers both a
        // missing first and a missing second space.
        const auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
        if (second_space == std::string_view::npos) return Verdict::Drop;
        const std::string_view method = line.substr(0, first_space);
        // For "GET /cb?code=1 HTTP/1.1" the spaces are at 3 and 14, so the target is the 10
        // characters from position 4.
        const std::string_view request_target = line.substr(first_space + 1, second_space - first_space - 1);
        const std::string_view version = line.substr(second_space + 1);
        // The leading '/' matters beyond syntax: serve() puts the target directly behind the port
        // number, and the slash is what ends the port there.
        if (!version.starts_with("HTTP/1.") || request_target.empty() || request_target.front() != '/')
            return Verdict::Drop;
        // Kept optional so that a missing Host differs from an empty one; a second Host is refused
        // even when it repeats the first.
        std::optional<std::string_view> host;
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto next = rest.find("\r\n");
            const std::string_view header = rest.substr(0, next);
            const auto colon = header.find(':');
            if (colon != std::string_view::npos && ieq_text(header.substr(0, colon), "host")) {
                if (host) return Verdict::BadHost;  // two Host headers
                host = trim_spaces(header.substr(colon + 1));
            }
            // The view ends before the blank line, so the last header has no line break after it;
            // going on with npos + 2 would wrap around.
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 2);
        }
        // A comparison of text, so a Host without the port or with "localhost" fails although it
        // reaches this socket. It comes before the query is looked at, so such a request cannot
        // become the callback.
        if (!host || *host != fmt::format("127.0.0.1:{}", port)) return Verdict::BadHost;
        if (method == "GET" && is_callback_target(request_target)) {
            target = std::string(request_target);
            return Verdict::Callback;
        }
        return Verdict::Page;
    }

    // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE, which by default ends the
    // process, and MSG_DONTWAIT keeps one client from blocking the thread that serves them all.
    void answer(Connection& c, const std::string& bytes) const {
        // A small answer fits the socket's buffer; a client that does not
        // read it loses it.
        (void)::send(c.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // Until the nearest connection's read limit; none when no connection is open.
    static int poll_timeout(const std::vector<Connection>& connections, std::chrono::steady_clock::time_point now) {
        int timeout_ms = -1;
        for (const auto& c : connections) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
            // The cast to milliseconds cuts fractions off, so one is added: with 4.7 ms left,
            // waiting 4 would wake too early and spin, while 5 wakes past the deadline. A deadline
            // already passed gives 0. The 60-second cap just means an extra wake-up.
            const int capped = static_cast<int>(std::max<long long>(0, std::min<long long>(left + 1, 60'000)));
            timeout_ms = timeout_ms < 0 ? capped : std::min(timeout_ms, capped);
        }
        return timeout_ms;
    }

    // Reads what a readable connection sent and answers once its head is
    // judged; true when the connection is done. The callback's address is
    // kept in `callback`.
    bool serve(Connection& c, std::optional<std::string>& callback) const {
        char buffer[2048];
        // One read per round is enough, because poll reports the socket again while bytes remain.
        const ssize_t got = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero means that the client closed its side. The three tolerated errors fall through to
        // judge() with an unchanged head, which normally yields NeedMore.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        if (got > 0) c.head.append(buffer, static_cast<std::size_t>(got));
        std::string target;
        switch (judge(c, target)) {
            case Verdict::NeedMore: return false;
            case Verdict::Drop: return true;
            case Verdict::TooLarge: answer(c, response(431, "Request Header Fields Too Large", "")); return true;
            case Verdict::BadHost: answer(c, response(400, "Bad Request", "")); return true;
            case Verdict::Page: answer(c, response(200, "OK", page)); return true;
            case Verdict::Callback:
                answer(c, response(200, "OK", page));
                callback = fmt::format("http://127.0.0.1:{}{}", port, target);
                return true;
        }
        return false;
    }

    // Takes one client per round; others waiting make poll report the listening socket again. At
    // the connection cap the client is still accepted and then closed, since leaving it in the
    // queue would keep poll returning at once.
    void accept_one(std::vector<Connection>& connections, std::chrono::steady_clock::time_point now) {
        const int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                log::error(listener_target, "[auth] OAuth callback listener accept failed: {}", errno_message(errno));
            }
        } else if (connections.size() >= options.max_connections) {
            ::close(fd);
        } else {
            connections.push_back(Connection{util::UniqueFd(fd), {}, now + options.read_limit});
        }
    }

    void run() {
        std::vector<Connection> connections;
        std::optional<std::string> callback;
        while (!callback && !stop_requested.load()) {
            // Rebuilt each round so that positions match: 0 is the wake descriptor, 1 the
            // listening socket, and connection i sits at i + 2.
            std::vector<pollfd> fds;
            fds.push_back({wake_fd.get(), POLLIN, 0});
            fds.push_back({listen_fd.get(), POLLIN, 0});
            for (const auto& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
            auto now = std::chrono::steady_clock::now();
            const int ready = ::poll(fds.data(), fds.size(), poll_timeout(connections, now));
            if (ready < 0) {
                if (errno == EINTR) continue;
                log::error(listener_target, "[auth] OAuth callback listener poll failed: {}", errno_message(errno));
                break;
            }
            if (fds[0].revents != 0) break;
            // Read again because poll may have waited a long time; the deadlines are judged by
            // this later time.
            now = std::chrono::steady_clock::now();
            std::vector<bool> closing(connections.size(), false);
            // Stops at the first callback, so another one that is ready in the same round cannot
            // overwrite it.
            for (std::size_t i = 0; i < connections.size() && !callback; ++i) {
                Connection& c = connections[i];
                // Any event counts, not just POLLIN: after a hang-up or an error, recv() is what
                // tells that the connection is over.
                if (fds[i + 2].revents != 0) closing[i] = serve(c, callback);
                if (!closing[i] && now >= c.deadline) closing[i] = true;  // the read limit
            }
            // Closed connections are removed only after the loop, since erasing inside it would
            // shift indexes against `fds`.
            std::vector<Connection> kept;
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (!closing[i]) kept.push_back(std::move(connections[i]));
            }
            connections = std::move(kept);
            if (callback) break;
            // Accepting comes last because a new connection has no entry in `fds` yet, and by now
            // the dropped ones have freed their places under the cap.
            if (fds[1].revents & POLLIN) accept_one(connections, now);
        }
        // One use: the socket closes before the handler runs.
        listen_fd.reset();
        connections.clear();
        serving.store(false);
        // Inside the handler `serving` is already false, so stop() called there reports a listener
        // that has ended. A loop left through a poll error arrives here without a callback and
        // calls nothing.
        if (callback && !stop_requested.load()) handler(std::move(*callback));
    }
};

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::start(std::string page, Handler handler,
                                                                  LoopbackListenerOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->listen_fd = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (impl->listen_fd.get() < 0) return fail(errno_message(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options.port);
    if (::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl->listen_fd.get(), 16) != 0) {
        return fail(errno_message(errno));
    }
    socklen_t length = sizeof address;
    // With port 0 the system picks the number at bind, so it has to be read back; judge() compares
    // the Host header against it.
    if (::getsockname(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(errno_message(errno));
    }
    impl->port = ntohs(address.sin_port);
    impl->wake_fd = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl->wake_fd.get() < 0) return fail(errno_message(errno));
    impl->page = std::move(page);
    impl->handler = std::move(handler);
    impl->options = options;
    // Launched last: the fields written above are visible to the new thread without a lock. It
    // holds a raw pointer and no share of the ownership, so Impl has to outlive run().
    impl->thread = std::thread([raw = impl.get()] {
        // Otherwise it would carry the name of whichever thread started it.
        runtime::set_current_thread_name("oauth-callback");
        raw->run();
    });
    // Read before the call below, where moving `impl` into one argument could otherwise leave it
    // null while the other is evaluated.
    const auto port = impl->port;
    return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(impl), port));
}

LoopbackListener::LoopbackListener(std::shared_ptr<Impl> impl, std::uint16_t port)
    : m_impl(std::move(impl)), m_port(port) {}

LoopbackListener::~LoopbackListener() {
    (void)stop();  // already stopped is fine here
    if (m_impl->thread.joinable()) {
        if (m_impl->thread.get_id() == std::this_thread::get_id()) {
            m_impl->thread.detach();  // dropped from its own handler
        } else {
            // Waits for a handler that is still running, and has to finish before `m_impl` is
            // released, as run() works on it.
            m_impl->thread.join();
        }
    }
}

// Returns once the loop has been told to end, not once it has ended, so serving() may stay true
// for a moment. Of two concurrent calls one succeeds and the other gets the error.
Result<void> LoopbackListener::stop() {
    if (!m_impl->serving.load() || m_impl->stop_requested.exchange(true))
        return fail("the listener has already stopped");
    const std::uint64_t one = 1;
    // The flag is set before this write. A loop between two polls sees the flag, and one blocked
    // in poll is woken; the counter is not read back, so the wake-up cannot be lost.
    if (::write(m_impl->wake_fd.get(), &one, sizeof one) != sizeof one) return fail(errno_message(errno));
    return {};
}

bool LoopbackListener::serving() const { return m_impl->serving.load(); }

}  // namespace bc::plugins::auth
