// The bridge's sockets. This is the library's only file with Asio and Beast in
// it (they cost half a minute of compile time per file).

#include "platform/shell/bridge/bridge.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/shell/bridge/bridge_script.hpp"
#include "platform/shell/bridge/read_buffer_probe.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::shell::bridge {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::string_view k_log_target = "brindlecourt_lib::platform::shell::bridge";
constexpr std::uint32_t k_header_limit = 16 * 1024;
// Bytes read ahead of the parser: a header, or a chunk line or trailer, that
// does not fit is refused instead of growing the buffer without end.
constexpr std::size_t k_read_buffer_limit = 64 * 1024;
// A refused connection is read (and discarded) for at most this long before
// it is closed.
constexpr auto k_drain_time = std::chrono::seconds(2);
constexpr std::string_view k_server_name = "brindlecourt-bridge";
constexpr std::string_view k_no_reply = "the command ended without a reply";
// Each read may hold a file of up to the host's cap in memory.
constexpr std::size_t k_local_reads_in_flight = 4;
// Event names one socket may listen to.
constexpr std::size_t k_max_listened_events = 512;
// Bytes of a page's command name that a log line repeats.
constexpr std::size_t k_max_logged_name = 200;
// Session cookies of one request that are looked up, at most: a page of
// another loopback port may set cookies of that name too.
constexpr std::size_t k_max_session_cookies = 16;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Requests may carry a secret (a keychain write, a provider key), so the
// memory that holds their bytes is zeroed before it goes back.
template <class T>
struct WipeOnRelease {
    using value_type = T;
    WipeOnRelease() noexcept = default;
    template <class U>
    WipeOnRelease(const WipeOnRelease<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        ::explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const WipeOnRelease&, const WipeOnRelease&) noexcept { return true; }
};

using RequestText = std::basic_string<char, std::char_traits<char>, WipeOnRelease<char>>;
using RequestBody = http::basic_string_body<char, std::char_traits<char>, WipeOnRelease<char>>;
using Request = http::request<RequestBody>;

// Where a read buffer's storage lies and how far reads have written into it
// since it was last wiped.
struct StorageMark {
    char* base = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
};

// Storage that starts zeroed (so a look at it shows only what reads wrote)
// and is wiped whole when it is released, grown or not.
template <class T>
class MarkedAllocator {
public:
    using value_type = T;
    explicit MarkedAllocator(StorageMark* mark) noexcept : m_mark(mark) {}
    template <class U>
    MarkedAllocator(const MarkedAllocator<U>& other) noexcept : m_mark(other.mark()) {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>().allocate(n);
        std::memset(static_cast<void*>(p), 0, n * sizeof(T));
        *m_mark = StorageMark{reinterpret_cast<char*>(p), n * sizeof(T), 0};
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        ::explicit_bzero(p, n * sizeof(T));
        if (reinterpret_cast<char*>(p) == m_mark->base) *m_mark = StorageMark{};
        std::allocator<T>().deallocate(p, n);
    }
    StorageMark* mark() const noexcept { return m_mark; }
    friend bool operator==(const MarkedAllocator& a, const MarkedAllocator& b) noexcept { return a.m_mark == b.m_mark; }

private:
    StorageMark* m_mark;
};

struct StorageMarkHolder {
    StorageMark m_mark;
};

// A session's read buffer. After a request it wipes what reads wrote into it,
// only that far, and never the bytes of a request that follows and is not
// yet read (pipelined or sent ahead).
class ReadBuffer : private StorageMarkHolder, public beast::basic_flat_buffer<MarkedAllocator<char>> {
    using Base = beast::basic_flat_buffer<MarkedAllocator<char>>;

public:
    ReadBuffer() : Base(MarkedAllocator<char>(&m_mark)) {}
    explicit ReadBuffer(std::size_t limit) : Base(limit, MarkedAllocator<char>(&m_mark)) {}

    // Hides the base's commit (Beast's reads call it on this type) to follow
    // how far the storage has been written.
    void commit(std::size_t n) noexcept {
        Base::commit(n);
        const auto readable = Base::data();
        if (readable.size() == 0 || m_mark.base == nullptr) return;
        const char* const last = static_cast<const char*>(readable.data()) + readable.size();
        const auto end = static_cast<std::size_t>(last - m_mark.base);
        m_mark.used = std::max(m_mark.used, end);
    }

    void wipe_read() noexcept {
        if (m_mark.base == nullptr || m_mark.used == 0) return;
        const auto readable = Base::data();
        char* const base = m_mark.base;
        if (readable.size() == 0) {
            ::explicit_bzero(base, m_mark.used);
            m_mark.used = 0;
            return;
        }
        char* const first = static_cast<char*>(readable.data());
        const std::size_t begin = static_cast<std::size_t>(first - base);
        const std::size_t end = begin + readable.size();
        ::explicit_bzero(base, begin);
        if (m_mark.used > end) ::explicit_bzero(base + end, m_mark.used - end);
        m_mark.used = end;
    }

    std::string_view storage() const noexcept { return {m_mark.base, m_mark.size}; }
};

using WebSocket = websocket::stream<beast::tcp_stream>;

// Beast reads a message's frames through a small buffer of its own first,
// the payload masked with a key that sits beside it, so a short message's
// secret would stay readable there. The stream does not expose the buffer;
// an explicit instantiation may name the private member.
template <auto Member>
struct StreamImplAccess {
    friend auto& stream_impl(WebSocket& ws) { return ws.*Member; }
};
auto& stream_impl(WebSocket& ws);
template struct StreamImplAccess<&WebSocket::impl_>;

// Wipes the bytes of Beast's frame buffer that are already consumed (a
// frame sent ahead stays). Only between reads.
void wipe_frame_buffer(WebSocket& ws) noexcept {
    auto& impl = stream_impl(ws);
    if (!impl) return;
    auto& frames = impl->rd_buf;
    for (const auto b : beast::buffers_range(frames.prepare(frames.capacity() - frames.size()))) {
        ::explicit_bzero(b.data(), b.size());
    }
}

// The frame buffer's whole storage: what it holds and its free space,
// which together cover it.
std::string_view frame_buffer_storage(WebSocket& ws) noexcept {
    auto& impl = stream_impl(ws);
    if (!impl) return {};
    auto& frames = impl->rd_buf;
    const char* low = nullptr;
    const char* high = nullptr;
    const auto take = [&](const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers)) {
            const char* p = static_cast<const char*>(b.data());
            if (b.size() == 0) continue;
            if (low == nullptr || p < low) low = p;
            if (high == nullptr || p + b.size() > high) high = p + b.size();
        }
    };
    take(frames.data());
    take(frames.prepare(frames.capacity() - frames.size()));
    if (low == nullptr) return {};
    return {low, static_cast<std::size_t>(high - low)};
}

std::mutex probe_mutex;
std::function<void(testing::ReadBufferKind, std::string_view)> read_buffer_probe;  // guarded by probe_mutex
std::atomic<bool> probe_set{false};

void probe(testing::ReadBufferKind kind, std::string_view storage) {
    if (!probe_set.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(probe_mutex);
    if (read_buffer_probe) read_buffer_probe(kind, storage);
}

void wipe_read_buffer(ReadBuffer& buffer, testing::ReadBufferKind kind) {
    buffer.wipe_read();
    probe(kind, buffer.storage());
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// How a request's body is framed, judged before any of it is read. Beast
// takes a Transfer-Encoding whose last coding is not chunked as no body at all
// and frames an unknown coding by its Content-Length; both would let a second
// request hide in the first's body, so such requests are refused and closed.
struct FramingRefusal {
    http::status status;
    std::string text;
};

bool is_tchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<FramingRefusal> refuse_framing(const http::request_parser<RequestBody>& parser) {
    const auto& req = parser.get();
    if (req.count(http::field::transfer_encoding) == 0) return std::nullopt;
    const auto bad = [](std::string text) { return FramingRefusal{http::status::bad_request, std::move(text)}; };
    if (req.version() < 11) return bad("Transfer-Encoding in an HTTP/1.0 request");
    if (req.count(http::field::content_length) != 0)
        return bad("request has both Transfer-Encoding and Content-Length");
    std::vector<std::string_view> codings;
    for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
        std::string_view list = sv(it->value());
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            std::string_view item = list.substr(0, comma);
            list.remove_prefix(std::min(comma + 1, list.size()));
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (item.empty()) continue;
            if (!std::all_of(item.begin(), item.end(), is_tchar)) return bad("malformed Transfer-Encoding");
            codings.push_back(item);
        }
    }
    const auto chunked = [](std::string_view coding) { return ascii_iequals(coding, "chunked"); };
    if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) != 1) {
        return bad("chunked must be the final transfer coding, applied once");
    }
    if (codings.size() > 1) {
        return FramingRefusal{http::status::not_implemented,
                              fmt::format("transfer coding \"{}\" is not implemented", codings.front())};
    }
    return std::nullopt;
}

class SocketSession;
class HttpSession;

// What the bridge and all its sessions share. Outlives the I/O context: the
// sessions and any reply still held by the host keep it.
struct Core {
    BridgeHost* host = nullptr;
    BridgeOptions options;
    std::uint16_t port = 0;
    std::string cookie_name;  // wire::session_cookie_name(port)

    // Held shared by whoever posts into the I/O context from outside its
    // handlers, exclusively by stop() while it marks the context as going
    // away, so nothing is posted into a destroyed context.
    std::shared_mutex life;
    bool running = false;  // guarded by `life`

    struct Entry {
        std::string webview_label;
        const SocketSession* key;
        std::weak_ptr<SocketSession> session;
        std::uint64_t connection = 0;
        // Once the page sent a listen frame, the socket gets only the events
        // it listens to; before that, every event.
        bool filtering = false;
        std::set<std::string, std::less<>> listening;

        bool wants(std::string_view event) const { return !filtering || listening.contains(event); }
    };
    std::mutex registry_mutex;
    std::vector<Entry> sockets;  // open WebSockets; guarded by registry_mutex

    // HTTP connections without a complete request, by ticket (so oldest
    // first); guarded by pending_mutex. A session's own ticket belongs to
    // its I/O thread.
    std::mutex pending_mutex;
    std::map<std::uint64_t, std::weak_ptr<HttpSession>> pending;
    std::uint64_t next_ticket = 1;
    std::size_t pending_cap = 1;

    // Local files being read for the asset route.
    std::atomic<std::size_t> local_reads{0};

    // The WebSockets' connection numbers.
    std::atomic<std::uint64_t> next_connection{1};
};

// Runs `f(session)` on the session's I/O thread, unless the session is gone
// or the bridge stops. On that thread already, it runs at once.
template <class Session, class F>
void deliver_to(Core& core, const std::weak_ptr<Session>& weak, F f) {
    std::shared_lock life(core.life);
    if (!core.running) return;
    std::shared_ptr<Session> session = weak.lock();
    if (!session) return;
    auto executor = session->executor();
    net::dispatch(executor, [session = std::move(session), f = std::move(f)]() mutable { f(*session); });
}

// Gives a command's reply to `deliver` exactly once. A reply function that the
// host drops without calling still answers, with the bridge's own error, so
// no caller waits forever.
class ReplyOnce {
public:
    explicit ReplyOnce(std::function<void(InvokeReply)> deliver) : m_deliver(std::move(deliver)) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ~ReplyOnce() {
        if (!m_done.exchange(true)) m_deliver(InvokeReply{false, Json(k_no_reply)});
    }
    void operator()(InvokeReply reply) {
        if (!m_done.exchange(true)) m_deliver(std::move(reply));
    }

private:
    std::atomic<bool> m_done{false};
    std::function<void(InvokeReply)> m_deliver;
};

std::function<void(InvokeReply)> reply_once(std::function<void(InvokeReply)> deliver) {
    auto once = std::make_shared<ReplyOnce>(std::move(deliver));
    return [once = std::move(once)](InvokeReply reply) { (*once)(std::move(reply)); };
}

// ---- WebSocket ------------------------------------------------------------------

// One page's WebSocket. Owned by its pending operations; all of its state
// belongs to the I/O thread of its context.
class SocketSession : public std::enable_shared_from_this<SocketSession> {
public:
    SocketSession(std::shared_ptr<Core> core, tcp::socket socket, WebviewIdentity caller)
        : m_core(std::move(core)), m_ws(std::move(socket)), m_liveness(m_ws.get_executor()),
          m_caller(std::move(caller)) {
        m_caller.connection = m_core->next_connection.fetch_add(1, std::memory_order_relaxed);
    }

    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;

    ~SocketSession() {
        for (auto& entry : m_queue) finish(entry, false);
        if (!m_registered) return;
        std::lock_guard lock(m_core->registry_mutex);
        std::erase_if(m_core->sockets, [this](const Core::Entry& e) { return e.key == this; });
    }

    auto executor() { return m_ws.get_executor(); }

    void start(Request request) {
        m_request = std::move(request);
        beast::get_lowest_layer(m_ws).expires_never();
        // Beast's own idle timeout re-arms a timer on every read, which costs
        // more per message than the rest of the bridge; the liveness check
        // below looks at the clock only a few times a minute.
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(30);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        m_ws.set_option(timeout);
        m_ws.control_callback(
            [this](websocket::frame_type, beast::string_view) { m_last_seen = std::chrono::steady_clock::now(); });
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, k_server_name); }));
        m_ws.read_message_max(m_core->options.max_body_bytes);
        m_ws.auto_fragment(false);
        // Held before the answer goes out: a page may expect an event the
        // moment it has the answer. What comes before the handshake is done
        // waits in the queue.
        {
            std::lock_guard lock(m_core->registry_mutex);
            m_core->sockets.push_back(
                Core::Entry{m_caller.webview_label, this, weak_from_this(), m_caller.connection, false, {}});
        }
        m_registered = true;
        m_ws.async_accept(m_request, beast::bind_front_handler(&SocketSession::on_accept, shared_from_this()));
    }

    // Queues one text message; a socket past its bounds is dropped. A
    // message counted by note_posted when it was posted is not counted again.
    void enqueue(std::shared_ptr<const std::string> message, bool counted = false) {
        enqueue_entry(Outgoing{std::move(message), false, {}, {}}, counted);
    }

    // Queues the reply frame of a ready text: `head`, the text, the tail.
    void enqueue_framed(std::string head, std::shared_ptr<const std::string> text) {
        enqueue_entry(Outgoing{std::move(text), false, {}, std::move(head)}, false);
    }

    // Queues one binary message; `done` learns whether it was written.
    void enqueue_binary(std::shared_ptr<const std::string> message, std::function<void(bool)> done,
                        bool counted = true) {
        enqueue_entry(Outgoing{std::move(message), true, std::move(done), {}}, counted);
    }

    std::uint64_t connection() const { return m_caller.connection; }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> message;
        bool binary = false;
        std::function<void(bool)> done;
        // When not empty, the message is a reply's ready text, sent between
        // this head and wire::reply_frame_tail as one frame.
        std::string head;

        std::size_t size() const { return message->size() + (head.empty() ? 0 : head.size() + 1); }
    };

    static void finish(Outgoing& entry, bool written) {
        if (entry.done) std::exchange(entry.done, {})(written);
    }

    void enqueue_entry(Outgoing entry, bool counted) {
        if (!counted) m_backlog.fetch_add(1, std::memory_order_relaxed);
        if (m_closed) {
            m_backlog.fetch_sub(1, std::memory_order_relaxed);
            finish(entry, false);
            return;
        }
        const std::size_t bytes = entry.size();
        const auto& options = m_core->options;
        if (m_queue.size() >= options.max_queued_messages || m_queued_bytes + bytes > options.max_queued_bytes) {
            log::warn(k_log_target, "closing a WebSocket of web view \"{}\" that does not keep up with its messages",
                      m_caller.webview_label);
            m_backlog.fetch_sub(1, std::memory_order_relaxed);
            finish(entry, false);
            close_now();
            return;
        }
        m_queued_bytes += bytes;
        m_queue.push_back(std::move(entry));
        if (!m_writing && m_accepted) write_next();
    }

public:
    // Any thread: the socket is closing or closed.
    bool closing() const { return m_gone.load(std::memory_order_relaxed); }

    // Any thread: a message is on its way to enqueue.
    void note_posted() { m_backlog.fetch_add(1, std::memory_order_relaxed); }
    // Any thread: messages not yet written; 0 once the socket is closing.
    std::size_t backlog() const {
        return m_gone.load(std::memory_order_relaxed) ? 0 : m_backlog.load(std::memory_order_relaxed);
    }

    // Closes with "going away"; messages not yet written are dropped.
    void close_gracefully() {
        if (m_closed) return;
        m_closed = true;
        m_gone.store(true, std::memory_order_relaxed);
        // Closed once the handshake is done, as a close frame needs it.
        if (!m_accepted) return;
        m_ws.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
    }

private:
    void on_accept(beast::error_code ec) {
        m_request = {};
        if (ec) {
            // Failed or dropped meanwhile: what waited is dropped with it.
            m_closed = true;
            m_gone.store(true, std::memory_order_relaxed);
            return;
        }
        m_accepted = true;
        if (m_closed) {
            // Asked to close gracefully meanwhile (a socket dropped at once has no socket left).
            if (beast::get_lowest_layer(m_ws).socket().is_open()) {
                m_ws.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
            }
            return;
        }
        m_last_seen = std::chrono::steady_clock::now();
        watch_liveness();
        read();
        if (!m_queue.empty() && !m_writing) write_next();
    }

    // Every half idle time: a socket quiet for a quarter of it is pinged, one
    // quiet for the whole of it (no pong either) is dropped.
    void watch_liveness() {
        m_liveness.expires_after(m_core->options.socket_idle_timeout / 2);
        m_liveness.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_closed) return;
            const auto quiet = std::chrono::steady_clock::now() - self->m_last_seen;
            const auto idle = self->m_core->options.socket_idle_timeout;
            if (quiet >= idle) {
                log::warn(k_log_target, "closing a WebSocket of web view \"{}\" that stopped answering",
                          self->m_caller.webview_label);
                self->close_now();
                return;
            }
            if (quiet >= idle / 4 && !self->m_pinging) {
                self->m_pinging = true;
                self->m_ws.async_ping({}, [self](beast::error_code) { self->m_pinging = false; });
            }
            self->watch_liveness();
        });
    }

    void read() { m_ws.async_read(m_buffer, beast::bind_front_handler(&SocketSession::on_read, shared_from_this())); }

    void on_read(beast::error_code ec, std::size_t) {
        // Closed, timed out or too big: Beast has answered the peer already.
        if (ec) {
            m_liveness.cancel();
            return;
        }
        m_last_seen = std::chrono::steady_clock::now();
        if (!m_ws.got_text()) {
            done_with_message();
            enqueue(std::make_shared<const std::string>(
                wire::error_frame(wire::FrameError{std::nullopt, "binary frames are not supported"})));
            read();
            return;
        }
        const auto data = m_buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (text.size() <= m_core->options.inline_frame_bytes && !m_reading_frame) {
            // A trip through a worker would wake two more threads per
            // message, which costs more than the rest of the round trip.
            auto frame = wire::parse_page_frame(text);
            done_with_message();
            hand_on(m_core, weak_from_this(), m_caller, std::move(frame));
            read();
            return;
        }
        RequestText copy(text);
        done_with_message();
        if (m_reading_frame) {
            // Frames are read one at a time and in order; reading pauses
            // until the one before has been handed on.
            m_next_frame = std::move(copy);
            return;
        }
        read_frame(std::move(copy));
        read();
    }

    void done_with_message() {
        m_buffer.consume(m_buffer.size());
        wipe_read_buffer(m_buffer, testing::ReadBufferKind::Socket);
        wipe_frame_buffer(m_ws);
        if (probe_set.load(std::memory_order_relaxed)) {
            probe(testing::ReadBufferKind::SocketFrames, frame_buffer_storage(m_ws));
        }
    }

    // Hands a frame to the host; one that could not be read is answered
    // with an error frame.
    static void hand_on(const std::shared_ptr<Core>& core, const std::weak_ptr<SocketSession>& weak,
                        const WebviewIdentity& caller,
                        std::expected<std::variant<wire::InvokeFrame, wire::ListenFrame>, wire::FrameError> frame) {
        if (frame) {
            if (auto* listen = std::get_if<wire::ListenFrame>(&*frame)) {
                deliver_to(*core, weak, [listen = std::move(*listen)](SocketSession& s) { s.apply(listen); });
                return;
            }
            invoke(core, weak, caller, std::get<wire::InvokeFrame>(std::move(*frame)));
            return;
        }
        auto refusal = std::make_shared<const std::string>(wire::error_frame(frame.error()));
        deliver_to(*core, weak,
                   [refusal = std::move(refusal)](SocketSession& s) mutable { s.enqueue(std::move(refusal)); });
    }

    // Parses a large frame and hands it to the host on a runtime worker: a
    // frame of many megabytes must not hold up the other connections of
    // this thread.
    void read_frame(RequestText text) {
        m_reading_frame = true;
        auto task = [core = m_core, weak = weak_from_this(), caller = m_caller, text = std::move(text)]() mutable {
            auto frame = wire::parse_page_frame(text);
            RequestText().swap(text);
            hand_on(core, weak, caller, std::move(frame));
            deliver_to(*core, weak, [](SocketSession& s) { s.frame_read(); });
        };
        if (!runtime::spawn(std::move(task))) {
            m_reading_frame = false;
            enqueue(std::make_shared<const std::string>(
                wire::error_frame(wire::FrameError{std::nullopt, "the application is shutting down"})));
        }
    }

    // Records the page's wish in the registry, where pushes read it.
    void apply(const wire::ListenFrame& frame) {
        bool full = false;
        {
            std::lock_guard lock(m_core->registry_mutex);
            for (auto& entry : m_core->sockets) {
                if (entry.key != this) continue;
                entry.filtering = true;
                if (!frame.listen) {
                    if (auto it = entry.listening.find(frame.name); it != entry.listening.end())
                        entry.listening.erase(it);
                } else if (entry.listening.size() >= k_max_listened_events && !entry.listening.contains(frame.name)) {
                    full = true;
                } else {
                    entry.listening.insert(frame.name);
                }
                break;
            }
        }
        if (full) {
            enqueue(std::make_shared<const std::string>(
                wire::error_frame(wire::FrameError{std::nullopt, "listen: at most 512 event names"})));
        }
    }

    void frame_read() {
        m_reading_frame = false;
        if (!m_next_frame) return;
        RequestText next = std::move(*m_next_frame);
        m_next_frame.reset();
        if (next.size() <= m_core->options.inline_frame_bytes) {
            auto frame = wire::parse_page_frame(next);
            RequestText().swap(next);
            hand_on(m_core, weak_from_this(), m_caller, std::move(frame));
        } else {
            read_frame(std::move(next));
        }
        read();
    }

    // Who a reply was for, to report it when its caller has gone.
    struct ReplyNote {
        std::uint64_t id = 0;
        std::string command;  // at most k_max_logged_name bytes
        std::string webview;

        void report_dropped() const {
            log::info(k_log_target,
                      "command {} (call {} of web view \"{}\") was dropped by its caller: its WebSocket closed "
                      "before the answer",
                      command, id, webview);
        }
    };

    static void invoke(const std::shared_ptr<Core>& core, const std::weak_ptr<SocketSession>& weak,
                       const WebviewIdentity& caller, wire::InvokeFrame frame) {
        ReplyNote note{frame.id, std::string(std::string_view(frame.cmd).substr(0, k_max_logged_name)),
                       caller.webview_label};
        auto deliver = [core, weak, note = std::move(note)](InvokeReply reply) mutable {
            if (reply.bytes) {
                auto message = std::make_shared<const std::string>(wire::call_reply_message(note.id, *reply.bytes));
                std::string().swap(*reply.bytes);
                deliver_reply(core, weak, std::move(note), std::move(message), Delivery::Binary);
                return;
            }
            if (reply.text) {
                // The text goes out as it was written, between the frame's head and tail.
                auto text = std::make_shared<const std::string>(std::move(*reply.text).take());
                std::string head = wire::reply_frame_head(note.id, reply.ok);
                deliver_reply(core, weak, std::move(note), std::move(text), Delivery::Framed, std::move(head));
                return;
            }
            auto message = std::make_shared<const std::string>(wire::reply_frame(note.id, reply));
            deliver_reply(core, weak, std::move(note), std::move(message), Delivery::Text);
        };
        core->host->invoke(caller, std::move(frame.cmd), std::move(frame.args), reply_once(std::move(deliver)));
    }

    // How a reply goes on its socket: a text frame, a binary one, or a ready
    // text sent between its frame's head and tail.
    enum class Delivery : std::uint8_t { Text, Binary, Framed };

    // Queues a reply on its socket. The command runs to its end whatever its
    // caller does, so a socket that closed meanwhile gets nothing and the
    // call is reported dropped; a stopped bridge drops every reply quietly.
    static void deliver_reply(const std::shared_ptr<Core>& core, const std::weak_ptr<SocketSession>& weak,
                              ReplyNote note, std::shared_ptr<const std::string> message, Delivery delivery,
                              std::string head = {}) {
        {
            std::shared_lock life(core->life);
            if (!core->running) return;
            if (std::shared_ptr<SocketSession> session = weak.lock()) {
                auto executor = session->executor();
                net::dispatch(executor, [session = std::move(session), note = std::move(note),
                                         message = std::move(message), delivery, head = std::move(head)]() mutable {
                    if (session->m_closed) {
                        note.report_dropped();
                    } else if (delivery == Delivery::Binary) {
                        session->enqueue_binary(std::move(message), {}, false);
                    } else if (delivery == Delivery::Framed) {
                        session->enqueue_framed(std::move(head), std::move(message));
                    } else {
                        session->enqueue(std::move(message));
                    }
                });
                return;
            }
        }
        note.report_dropped();
    }

    void write_next() {
        m_writing = true;
        const Outgoing& next = m_queue.front();
        m_ws.text(!next.binary);
        auto written = beast::bind_front_handler(&SocketSession::on_write, shared_from_this());
        if (next.head.empty()) {
            m_ws.async_write(net::buffer(*next.message), std::move(written));
            return;
        }
        // The entry stays at the queue's front until the write ends, so its parts live as long.
        const std::array<net::const_buffer, 3> parts{net::buffer(next.head), net::buffer(*next.message),
                                                     net::buffer(wire::reply_frame_tail)};
        m_ws.async_write(parts, std::move(written));
    }

    void on_write(beast::error_code ec, std::size_t) {
        Outgoing written = std::move(m_queue.front());
        m_queue.pop_front();
        m_queued_bytes -= written.size();
        m_backlog.fetch_sub(1, std::memory_order_relaxed);
        if (ec) {
            m_writing = false;
            close_now();
            finish(written, false);
            return;
        }
        // A producer told here may queue its next message at once; the
        // write loop below picks it up.
        m_writing = true;
        finish(written, true);
        m_writing = false;
        if (!m_queue.empty() && !m_closed) write_next();
    }

    // Drops the connection at once (queued messages included); pending
    // operations end with an error and release the session.
    void close_now() {
        m_closed = true;
        m_gone.store(true, std::memory_order_relaxed);
        m_liveness.cancel();
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(m_ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::shared_ptr<Core> m_core;
    WebSocket m_ws;
    net::steady_timer m_liveness;
    std::chrono::steady_clock::time_point m_last_seen{};
    bool m_pinging = false;
    WebviewIdentity m_caller;
    Request m_request;
    ReadBuffer m_buffer;
    std::deque<Outgoing> m_queue;
    std::size_t m_queued_bytes = 0;
    // Read from other threads: what the queue holds plus what is posted to it.
    std::atomic<std::size_t> m_backlog{0};
    std::atomic<bool> m_gone{false};
    bool m_writing = false;
    bool m_closed = false;
    bool m_accepted = false;  // the handshake's answer is written
    bool m_registered = false;
    bool m_reading_frame = false;
    std::optional<RequestText> m_next_frame;
};

// ---- HTTP -----------------------------------------------------------------------

enum class AfterResponse { KeepAlive, Close };

// One HTTP connection, one request at a time. Owned by its pending
// operations; all of its state belongs to the I/O thread of its context.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Core> core, tcp::socket socket)
        : m_core(std::move(core)), m_stream(std::move(socket)), m_wait(m_stream.get_executor()),
          m_buffer(k_read_buffer_limit) {}

    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    ~HttpSession() { leave_pending(); }

    auto executor() { return m_stream.get_executor(); }

    // Counts the connection as waiting for a request (once until it leaves)
    // and closes the longest waiting one past the cap. Called on the
    // session's thread, or by the acceptor before the session starts.
    void enter_pending() {
        if (m_ticket != 0) return;
        std::optional<Evicted> evicted;
        {
            std::lock_guard lock(m_core->pending_mutex);
            m_ticket = m_core->next_ticket++;
            m_core->pending.emplace(m_ticket, weak_from_this());
            if (m_core->pending.size() > m_core->pending_cap) evicted = take_oldest_pending(*m_core);
        }
        if (evicted) close_evicted(*m_core, std::move(*evicted));
    }

    struct Evicted {
        std::uint64_t ticket;
        std::weak_ptr<HttpSession> session;
    };

    // Removes the longest waiting connection from the count; the caller
    // holds pending_mutex and then closes it with close_evicted.
    static std::optional<Evicted> take_oldest_pending(Core& core) {
        if (core.pending.empty()) return std::nullopt;
        auto node = core.pending.extract(core.pending.begin());
        return Evicted{node.key(), std::move(node.mapped())};
    }

    // Closes it on its own thread, unless it has sent its request meanwhile.
    static void close_evicted(Core& core, Evicted evicted) {
        deliver_to(core, evicted.session, [ticket = evicted.ticket](HttpSession& s) {
            if (s.m_ticket != ticket) return;
            s.m_ticket = 0;
            s.close();
        });
    }

    void start() {
        net::dispatch(m_stream.get_executor(),
                      beast::bind_front_handler(&HttpSession::read_header, shared_from_this()));
    }

    void send_reply(std::string body, std::string_view content_type = "application/json") {
        m_wait.cancel();
        http::response<http::string_body> res{http::status::ok, m_version};
        res.set(http::field::content_type, content_type);
        res.body() = std::move(body);
        send(std::move(res), AfterResponse::KeepAlive);
    }

private:
    void leave_pending() {
        if (m_ticket == 0) return;
        std::lock_guard lock(m_core->pending_mutex);
        m_core->pending.erase(m_ticket);
        m_ticket = 0;
    }

    void read_header() {
        enter_pending();
        m_parser.emplace();
        m_parser->header_limit(k_header_limit);
        // The body's size is judged only once the request has been let in.
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_stream.expires_after(m_core->options.header_timeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
    }

    // A header that could not be read: refused with the status its fault
    // calls for, or the connection closed. False when it was read.
    bool refuse_unread_header(beast::error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            m_version = 11;
            m_keep_alive = false;
            refuse(http::status::request_header_fields_too_large, "request header too large");
            return true;
        }
        // Beast stops at a Content-Length beside a Transfer-Encoding, at a
        // second chunked coding and at a bad length.
        if (ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
            ec == http::error::multiple_content_length) {
            m_version = 11;
            m_keep_alive = false;
            const auto& req = m_parser->get();
            // The field in error is not in the header; the one before it is.
            const bool both = ec == http::error::bad_transfer_encoding ? req.count(http::field::content_length) != 0
                              : ec == http::error::bad_content_length  ? req.count(http::field::transfer_encoding) != 0
                                                                       : false;
            if (both) {
                refuse(http::status::bad_request, "request has both Transfer-Encoding and Content-Length");
            } else if (ec == http::error::bad_transfer_encoding) {
                refuse(http::status::bad_request, "chunked must be the final transfer coding, applied once");
            } else {
                refuse(http::status::bad_request, "invalid Content-Length");
            }
            return true;
        }
        if (ec) {
            close();
            return true;
        }
        return false;
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (refuse_unread_header(ec)) return;
        const auto& req = m_parser->get();
        m_version = req.version();
        m_keep_alive = req.keep_alive();
        const std::uint16_t port = m_core->port;

        if (auto refusal = refuse_framing(*m_parser)) {
            refuse(refusal->status, refusal->text);
            return;
        }

        if (req.count(http::field::host) != 1 || !wire::host_allowed(sv(req[http::field::host]), port)) {
            refuse(http::status::forbidden, "forbidden host");
            return;
        }
        // The caller is the web view of the token in the path, or, on a
        // path without one, of the session cookie for that web view.
        const std::string_view raw_target = sv(req.target());
        std::optional<WebviewIdentity> caller;
        std::string rest;
        std::optional<Exchange> exchange;
        auto target = wire::split_target(raw_target);
        const bool by_cookie = !target;
        if (target) {
            caller = m_core->host->identity_for_token(target->token);
            rest = std::move(target->rest);
            exchange = Exchange{std::move(target->token), rest, std::string(wire::target_query(raw_target)), false};
        } else if (auto view = wire::split_view_target(raw_target)) {
            caller = caller_by_cookie(req, view->label);
            rest = std::move(view->rest);
        }
        if (!caller) {
            refuse(http::status::not_found, "not found");
            return;
        }
        const std::size_t origins = req.count(http::field::origin);
        if (origins > 1 || (origins == 1 && !wire::origin_allowed(sv(req[http::field::origin]), port))) {
            refuse(http::status::forbidden, "forbidden origin");
            return;
        }
        // A page of another loopback port is of the same site, so its
        // requests carry the cookie: what the browser says of their origin
        // decides.
        const std::size_t sites = req.count("Sec-Fetch-Site");
        const bool foreign_site = sites > 1 || (sites == 1 && !wire::fetch_site_allowed(sv(req["Sec-Fetch-Site"])));
        if (by_cookie && foreign_site) {
            refuse(http::status::forbidden, "forbidden origin");
            return;
        }
        if (exchange) exchange->from_another_site = foreign_site;
        auto route = wire::route_for(rest);
        if (!route) {
            refuse(http::status::bad_request, route.error().message());
            return;
        }
        // A browser always names the origin of a socket or a POST; one
        // without, that holds the cookie, is not a page of ours.
        if (by_cookie && origins == 0 &&
            (route->kind == wire::RouteKind::Socket || route->kind == wire::RouteKind::Invoke)) {
            refuse(http::status::forbidden, "forbidden origin");
            return;
        }
        switch (route->kind) {
            case wire::RouteKind::Socket: upgrade(std::move(*caller)); return;
            case wire::RouteKind::Invoke: begin_invoke(std::move(*caller), std::move(route->name)); return;
            case wire::RouteKind::Asset: serve_asset(*caller, route->name, exchange); return;
            case wire::RouteKind::LocalFile: serve_local_file(std::move(*caller), std::move(route->name)); return;
        }
    }

    // A page asked by its printed address: the token it is exchanged for,
    // and where the page moves.
    struct Exchange {
        std::string token;
        std::string rest;   // raw, as the request wrote it
        std::string query;  // from "?", or ""
        bool from_another_site = false;
    };

    // The web view `label` when one of the request's session cookies is its
    // token; a cookie of another web view's token is no caller here.
    std::optional<WebviewIdentity> caller_by_cookie(const Request& req, std::string_view label) {
        std::size_t looked_up = 0;
        for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
            if (looked_up >= k_max_session_cookies) break;
            for (const std::string_view value :
                 wire::cookie_values(sv(it->value()), m_core->cookie_name, k_max_session_cookies - looked_up)) {
                ++looked_up;
                if (!wire::token_shaped(value)) continue;
                auto found = m_core->host->identity_for_token(value);
                if (found && found->webview_label == label) return found;
            }
        }
        return std::nullopt;
    }

    void upgrade(WebviewIdentity caller) {
        if (!websocket::is_upgrade(m_parser->get())) {
            http::response<http::string_body> res{http::status::upgrade_required, m_version};
            res.set(http::field::upgrade, "websocket");
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "expected a WebSocket upgrade";
            send(std::move(res), AfterResponse::Close);
            return;
        }
        leave_pending();
        m_stream.expires_never();
        auto session = std::make_shared<SocketSession>(m_core, m_stream.release_socket(), std::move(caller));
        session->start(m_parser->release());
    }

    void begin_invoke(WebviewIdentity caller, std::string command) {
        const auto& req = m_parser->get();
        if (req.method() != http::verb::post) {
            refuse(http::status::method_not_allowed, "method not allowed", "POST");
            return;
        }
        if (const auto length = m_parser->content_length(); length && *length > m_core->options.max_body_bytes) {
            refuse(http::status::payload_too_large, "request body too large");
            return;
        }
        m_parser->body_limit(m_core->options.max_body_bytes);
        m_caller = std::move(caller);
        m_command = std::move(command);
        if (m_parser->is_done()) {
            on_body({}, 0);
            return;
        }
        if (ascii_iequals(sv(req[http::field::expect]), "100-continue")) {
            auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, m_version);
            m_stream.expires_after(m_core->options.body_timeout);
            http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->close();
                    return;
                }
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        m_stream.expires_after(m_core->options.body_timeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&HttpSession::on_body, shared_from_this()));
    }

    void on_body(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) {
            refuse(http::status::payload_too_large, "request body too large");
            return;
        }
        if (ec == http::error::buffer_overflow) {
            refuse(http::status::bad_request, "chunk header or trailer too large");
            return;
        }
        if (ec) {
            close();
            return;
        }
        leave_pending();
        // Parsing and commands may take long; the wait timer keeps this
        // session alive until the reply comes (or the bridge stops).
        m_stream.expires_never();
        m_wait.expires_at(net::steady_timer::time_point::max());
        m_wait.async_wait([self = shared_from_this()](beast::error_code) {});
        // The body is parsed on a runtime worker: a body of many megabytes
        // must not hold up the other connections of this I/O thread.
        RequestText body = std::move(m_parser->get().body());
        wipe_read_buffer(m_buffer, testing::ReadBufferKind::Http);
        auto task = [core = m_core, weak = weak_from_this(), caller = *m_caller, command = std::move(m_command),
                     body = std::move(body)]() mutable {
            auto args = wire::parse_invoke_body(body);
            RequestText().swap(body);
            if (!args) {
                deliver_to(*core, weak, [text = args.error().message()](HttpSession& s) {
                    s.m_wait.cancel();
                    s.refuse(http::status::bad_request, text);
                });
                return;
            }
            auto deliver = [core, weak](InvokeReply reply) {
                if (reply.bytes) {
                    deliver_to(*core, weak, [bytes = std::move(*reply.bytes)](HttpSession& s) mutable {
                        s.send_reply(std::move(bytes), "application/octet-stream");
                    });
                    return;
                }
                std::string reply_text = wire::reply_body(reply);
                deliver_to(*core, weak, [reply_text = std::move(reply_text)](HttpSession& s) mutable {
                    s.send_reply(std::move(reply_text));
                });
            };
            core->host->invoke(caller, std::move(command), std::move(*args), reply_once(std::move(deliver)));
        };
        if (!runtime::spawn(std::move(task))) {
            m_wait.cancel();
            refuse(http::status::service_unavailable, "the application is shutting down");
        }
    }

    void serve_asset(const WebviewIdentity& caller, const std::string& path, const std::optional<Exchange>& exchange) {
        leave_pending();
        if (m_parser->get().method() != http::verb::get) {
            refuse(http::status::method_not_allowed, "method not allowed", "GET");
            return;
        }
        std::optional<Asset> asset = m_core->host->asset(caller, path);
        if (!asset) {
            refuse(http::status::not_found, "not found");
            return;
        }
        // A page, the one thing a person sees the address of, never stays at
        // its token's; scripts, styles and files there are served as they are.
        if (exchange && wire::is_html(asset->mime_type)) {
            auto location = wire::view_location(caller.webview_label, exchange->rest, exchange->query);
            auto cookie = wire::session_cookie(m_core->port, caller.webview_label, exchange->token);
            if (location && cookie) {
                send_exchange(*location, *cookie, exchange->from_another_site);
                return;
            }
        }
        http::response<http::string_body> res{http::status::ok, m_version};
        std::string hash;
        if (wire::is_html(asset->mime_type)) {
            std::string script(bridge_script());
            script += '\n';
            script += m_core->host->init_script(caller);
            std::string inserted;
            res.body() = wire::inject_script(asset->bytes, script, &inserted);
            hash = wire::script_hash_source(inserted);
        } else {
            res.body() = std::move(asset->bytes);
        }
        res.set(http::field::content_type, asset->mime_type);
        for (auto& [name, value] : asset->headers) {
            if (wire::asset_header_refused(name, value)) continue;
            if (ascii_iequals(name, "content-security-policy")) value = wire::csp_allowing_script(value, hash);
            res.insert(name, value);
        }
        res.set("Referrer-Policy", "no-referrer");
        // A GET with a body is not read on: close after answering.
        send(std::move(res), m_parser->is_done() ? AfterResponse::KeepAlive : AfterResponse::Close);
    }

    // The session cookie, and the page's address without the token: a
    // redirect, so that the token's address never enters the history. A
    // navigation that another site began would not carry the cookie to the
    // new address, so it gets a page that goes there itself.
    void send_exchange(const std::string& location, const std::string& cookie, bool from_another_site) {
        http::response<http::string_body> res{from_another_site ? http::status::ok : http::status::found, m_version};
        if (from_another_site) {
            wire::BouncePage page = wire::bounce_page(location);
            res.set(http::field::content_type, "text/html; charset=utf-8");
            res.set("Content-Security-Policy", page.policy);
            res.body() = std::move(page.html);
        } else {
            res.set(http::field::location, location);
        }
        res.set(http::field::set_cookie, cookie);
        res.set("Referrer-Policy", "no-referrer");
        send(std::move(res), m_parser->is_done() ? AfterResponse::KeepAlive : AfterResponse::Close);
    }

    // The host reads the disk on the blocking pool: a large or slow file must
    // not hold up this I/O thread's other connections. At most
    // k_local_reads_in_flight files are read (and held) at once.
    void serve_local_file(WebviewIdentity caller, std::string path) {
        leave_pending();
        if (m_parser->get().method() != http::verb::get) {
            refuse(http::status::method_not_allowed, "method not allowed", "GET");
            return;
        }
        if (m_core->local_reads.fetch_add(1) >= k_local_reads_in_flight) {
            m_core->local_reads.fetch_sub(1);
            refuse(http::status::service_unavailable, "too many file requests at once");
            return;
        }
        m_stream.expires_never();
        m_wait.expires_at(net::steady_timer::time_point::max());
        m_wait.async_wait([self = shared_from_this()](beast::error_code) {});
        // The slot is given back however the task ends, run or dropped by a
        // pool that shuts down (the bridge's stop then closes the session).
        struct ReadSlot {
            std::shared_ptr<Core> core;
            explicit ReadSlot(std::shared_ptr<Core> c) : core(std::move(c)) {}
            ReadSlot(ReadSlot&& other) noexcept : core(std::move(other.core)) {}
            ReadSlot(const ReadSlot&) = delete;
            ReadSlot& operator=(const ReadSlot&) = delete;
            ReadSlot& operator=(ReadSlot&&) = delete;
            ~ReadSlot() {
                if (core) core->local_reads.fetch_sub(1);
            }
        };
        (void)runtime::spawn_blocking([slot = ReadSlot(m_core), weak = weak_from_this(), caller = std::move(caller),
                                       path = std::move(path)]() mutable {
            std::optional<Asset> file = slot.core->host->local_file(caller, path);
            const std::shared_ptr<Core> core = std::move(slot.core);
            core->local_reads.fetch_sub(1);
            deliver_to(*core, weak, [file = std::move(file)](HttpSession& s) mutable {
                s.m_wait.cancel();
                s.send_local_file(std::move(file));
            });
        });
    }

    void send_local_file(std::optional<Asset> file) {
        if (!file) {
            refuse(http::status::not_found, "not found");
            return;
        }
        http::response<http::string_body> res{http::status::ok, m_version};
        res.set(http::field::content_type, file->mime_type);
        res.set("Content-Security-Policy", wire::local_file_policy);
        res.set("Referrer-Policy", "no-referrer");
        res.body() = std::move(file->bytes);
        send(std::move(res), m_parser->is_done() ? AfterResponse::KeepAlive : AfterResponse::Close);
    }

    void refuse(http::status status, std::string_view text, std::string_view allow = {}) {
        http::response<http::string_body> res{status, m_version};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        if (!allow.empty()) res.set(http::field::allow, allow);
        // Parse errors may quote the request's bytes, which need not be UTF-8.
        res.body() = util::text::to_valid_utf8(text);
        send(std::move(res), AfterResponse::Close);
    }

    void send(http::response<http::string_body> res, AfterResponse after) {
        res.set(http::field::server, k_server_name);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(after == AfterResponse::KeepAlive && m_keep_alive);
        res.prepare_payload();
        m_response = std::move(res);
        m_stream.expires_after(m_core->options.body_timeout);
        http::async_write(m_stream, m_response, beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) {
            close();
            return;
        }
        if (!m_response.keep_alive()) {
            drain_and_close();
            return;
        }
        m_response = {};
        read_header();
    }

    // Sends FIN and reads what the peer still sends before closing, so that
    // unread request bytes do not turn the close into a reset that could
    // destroy the response on its way.
    void drain_and_close() {
        beast::error_code ignored;
        if (!m_draining) {
            m_draining = true;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // One deadline for the whole drain: a peer that keeps sending
            // does not keep the connection.
            m_stream.expires_after(k_drain_time);
        }
        m_buffer.clear();
        m_stream.async_read_some(m_buffer.prepare(16 * 1024),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec) {
                                         self->close();
                                         return;
                                     }
                                     self->drain_and_close();
                                 });
    }

    void close() {
        leave_pending();
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    std::shared_ptr<Core> m_core;
    beast::tcp_stream m_stream;
    net::steady_timer m_wait;
    ReadBuffer m_buffer;
    std::optional<http::request_parser<RequestBody>> m_parser;
    http::response<http::string_body> m_response;
    unsigned m_version = 11;
    bool m_keep_alive = false;
    std::optional<WebviewIdentity> m_caller;
    std::string m_command;
    bool m_draining = false;
    std::uint64_t m_ticket = 0;  // in Core::pending while not 0
};

}  // namespace

void testing::set_read_buffer_probe(std::function<void(ReadBufferKind, std::string_view)> probe) {
    std::lock_guard lock(probe_mutex);
    probe_set = static_cast<bool>(probe);
    read_buffer_probe = std::move(probe);
}

// ---- the bridge -----------------------------------------------------------------

struct Bridge::Impl {
    // Owned by the owner's thread (start/stop); read by I/O threads only
    // while they run.
    BridgeOptions options;
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::atomic<std::uint16_t> port{0};
    bool started = false;
    // One context per I/O thread; a connection stays on the context it was
    // accepted into, so its handlers never hop between threads (with several
    // threads on one context, every socket event would wake a second thread,
    // which costs more than the bridge's own work on a message). The
    // listener and its timer live on the first.
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::size_t next_io = 0;  // owned by the first context's thread
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> retry;
    std::vector<runtime::NamedThread> threads;

    // Accept failures not yet logged; owned by the first context's thread.
    struct AcceptFailures {
        std::size_t unreported = 0;
        std::string last_error;
        std::optional<std::chrono::steady_clock::time_point> last_report;
        bool report_armed = false;
    } accept_failures;
    std::unique_ptr<net::steady_timer> report_timer;

    void accept() {
        net::io_context& target = *ios[next_io++ % ios.size()];
        try {
            accept_into(target);
        } catch (const boost::system::system_error& e) {
            // Starting an accept may itself need a descriptor.
            note_accept_failure(e.code());
            accept_later();
        }
    }

    void accept_later() {
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code wait_ec) {
            if (!wait_ec) accept();
        });
    }

    void accept_into(net::io_context& target) {
        acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) return;
            if (ec) {
                note_accept_failure(ec);
                // Out of descriptors: the connection waiting longest gives
                // its descriptor to the next one.
                if (ec == net::error::no_descriptors || ec == std::errc::too_many_files_open_in_system) {
                    std::optional<HttpSession::Evicted> evicted;
                    {
                        std::lock_guard lock(core->pending_mutex);
                        evicted = HttpSession::take_oldest_pending(*core);
                    }
                    if (evicted) HttpSession::close_evicted(*core, std::move(*evicted));
                }
                // Wait a little instead of spinning.
                accept_later();
                return;
            }
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<HttpSession>(core, std::move(socket));
            // Counted here, in the order of arrival, before its thread runs it.
            session->enter_pending();
            session->start();
            accept();
        });
    }

    // At most one line per interval: the first failure at once, later ones
    // counted and reported when the interval has passed.
    void note_accept_failure(const beast::error_code& ec) {
        AcceptFailures& f = accept_failures;
        ++f.unreported;
        f.last_error = ec.message();
        if (f.report_armed) return;
        const auto now = std::chrono::steady_clock::now();
        const auto interval = options.accept_failure_log_interval;
        if (!f.last_report || now - *f.last_report >= interval) {
            report_accept_failures(now);
            return;
        }
        f.report_armed = true;
        report_timer->expires_at(*f.last_report + interval);
        report_timer->async_wait([this](beast::error_code wait_ec) {
            if (wait_ec) return;
            accept_failures.report_armed = false;
            if (accept_failures.unreported != 0) report_accept_failures(std::chrono::steady_clock::now());
        });
    }

    void report_accept_failures(std::chrono::steady_clock::time_point now) {
        AcceptFailures& f = accept_failures;
        if (f.unreported == 1) {
            log::warn(k_log_target, "failed to accept a bridge connection: {}", f.last_error);
        } else {
            log::warn(k_log_target, "failed to accept a bridge connection {} times: {}", f.unreported, f.last_error);
        }
        f.unreported = 0;
        f.last_report = now;
    }

    // The live sockets of the web view (or of all), and of those only the
    // ones that want `event` when it is given. Called under `life`.
    std::vector<std::shared_ptr<SocketSession>> sockets_for(std::optional<std::string_view> webview_label,
                                                            std::optional<std::string_view> event = std::nullopt) {
        std::vector<std::shared_ptr<SocketSession>> targets;
        std::lock_guard lock(core->registry_mutex);
        for (const auto& entry : core->sockets) {
            if (webview_label && entry.webview_label != *webview_label) continue;
            if (event && !entry.wants(*event)) continue;
            if (auto session = entry.session.lock()) targets.push_back(std::move(session));
        }
        return targets;
    }

    // One hand-off per I/O thread, not per socket: a push to many sockets
    // wakes each thread once. From a session's own thread (a command pushing
    // before it replies) this runs at once, so the page sees the push before
    // the reply.
    template <class Action>
    static std::size_t dispatch_to(std::vector<std::shared_ptr<SocketSession>> targets, const Action& action,
                                   bool carries_message) {
        const std::size_t count = targets.size();
        while (!targets.empty()) {
            auto executor = targets.front()->executor();
            std::vector<std::shared_ptr<SocketSession>> group;
            std::erase_if(targets, [&](std::shared_ptr<SocketSession>& session) {
                if (session->executor() != executor) return false;
                if (carries_message) session->note_posted();
                group.push_back(std::move(session));
                return true;
            });
            net::dispatch(executor, [group = std::move(group), action] {
                for (const auto& session : group) action(*session);
            });
        }
        return count;
    }

    std::size_t post_to_sockets(std::optional<std::string_view> webview_label,
                                const std::function<void(SocketSession&)>& action, bool carries_message = false) {
        std::shared_lock life(core->life);
        if (!core->running) return 0;
        return dispatch_to(sockets_for(webview_label), action, carries_message);
    }

    // An event to the sockets that want it; written only when one does.
    std::size_t post_event(std::optional<std::string_view> webview_label, const EventMessage& message) {
        std::shared_lock life(core->life);
        if (!core->running) return 0;
        auto targets = sockets_for(webview_label, message.name());
        if (targets.empty()) return 0;
        return dispatch_to(
            std::move(targets), [frame = message.frame()](SocketSession& s) { s.enqueue(frame, true); }, true);
    }

    void stop() {
        if (ios.empty()) return;
        {
            std::unique_lock life(core->life);
            core->running = false;
        }
        for (auto& io : ios) io->stop();
        for (auto& thread : threads) thread.join();
        threads.clear();
        retry.reset();
        report_timer.reset();
        acceptor.reset();
        {
            std::lock_guard lock(core->registry_mutex);
            core->sockets.clear();
        }
        // Destroys every pending handler and with them the sessions and
        // their sockets; the first context first, since a finished accept
        // may hold a socket of another.
        for (auto& io : ios) io.reset();
        ios.clear();
        log::info(k_log_target, "bridge stopped");
    }
};

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::warn(k_log_target, "failed to read the open-file limit: {}", std::strerror(errno));
        return 1024;
    }
    if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::warn(k_log_target, "failed to raise the open-file limit from {} to {}: {}", before, limit.rlim_max,
                  std::strerror(errno));
        return before;
    }
    log::debug(k_log_target, "raised the open-file limit from {} to {}", before, limit.rlim_max);
    return limit.rlim_max;
}

Bridge::Bridge(BridgeOptions options) : m_impl(std::make_unique<Impl>()) {
    options.io_threads = std::clamp(options.io_threads, 1, 2);
    m_impl->options = options;
}

Bridge::~Bridge() { stop(); }

Result<std::uint16_t> Bridge::start(BridgeHost& host) {
    Impl& impl = *m_impl;
    if (impl.started) return fail("the bridge was already started");
    impl.started = true;

    for (int i = 0; i < impl.options.io_threads; ++i) {
        impl.ios.push_back(std::make_unique<net::io_context>(1));
        // A context sets up its socket machinery (descriptors of its own) on
        // first use; done now, it cannot fail later for want of descriptors.
        tcp::socket warm_up(*impl.ios.back());
    }
    impl.acceptor = std::make_unique<tcp::acceptor>(*impl.ios.front());
    impl.retry = std::make_unique<net::steady_timer>(*impl.ios.front());
    impl.report_timer = std::make_unique<net::steady_timer>(*impl.ios.front());
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    impl.acceptor->open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor->bind(endpoint, ec);
    if (!ec) impl.acceptor->listen(net::socket_base::max_listen_connections, ec);
    std::uint16_t port = 0;
    if (!ec) port = impl.acceptor->local_endpoint(ec).port();
    if (ec) {
        impl.acceptor.reset();
        impl.retry.reset();
        impl.report_timer.reset();
        impl.ios.clear();
        return fail("failed to listen on 127.0.0.1: {}", ec.message());
    }

    const std::uint64_t open_file_limit = raise_open_file_limit();
    impl.core->host = &host;
    impl.core->options = impl.options;
    impl.core->port = port;
    impl.core->cookie_name = wire::session_cookie_name(port);
    host.on_serving(fmt::format("http://127.0.0.1:{}", port));
    impl.core->pending_cap = std::max<std::size_t>(
        std::min<std::uint64_t>(impl.options.max_pending_connections, std::max<std::uint64_t>(open_file_limit / 4, 16)),
        1);
    {
        std::unique_lock life(impl.core->life);
        impl.core->running = true;
    }
    impl.port = port;
    impl.accept();

    for (int i = 0; i < impl.options.io_threads; ++i) {
        net::io_context* io = impl.ios[static_cast<std::size_t>(i)].get();
        auto thread = runtime::spawn_named_thread(fmt::format("bridge-io-{}", i + 1), [io] {
            // Small messages reach the host here; commands that may wait go elsewhere.
            runtime::mark_current_thread_serves_io();
            auto work = net::make_work_guard(*io);
            while (true) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    log::error(k_log_target, "a bridge I/O handler failed: {}", e.what());
                }
            }
        });
        if (!thread) {
            impl.stop();
            impl.port = 0;
            Failure failure = std::move(thread).error();
            failure.context("failed to start the bridge's I/O threads");
            return fail(std::move(failure));
        }
        impl.threads.push_back(std::move(*thread));
    }
    log::info(k_log_target, "bridge listening on 127.0.0.1:{}", port);
    return port;
}

void Bridge::stop() { m_impl->stop(); }

std::uint16_t Bridge::port() const { return m_impl->port.load(); }

std::string Bridge::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string Bridge::page_url(std::string_view token, std::string_view path) const {
    return fmt::format("{}/w/{}/{}", base_url(), token, path);
}

std::optional<Bridge::PageSession> Bridge::page_session(std::string_view label, std::string_view token,
                                                        std::string_view path) const {
    auto location = wire::view_location(label, path, "");
    auto folder = wire::view_folder(label);
    if (!location || !folder) return std::nullopt;
    return PageSession{base_url() + *location, wire::session_cookie_name(port()), std::string(token),
                       std::move(*folder)};
}

std::size_t Bridge::push_event(std::string_view webview_label, std::string_view event_name, const Json& payload) {
    const EventMessage message(event_name, payload);
    return m_impl->post_event(webview_label, message);
}

std::size_t Bridge::push_event(std::string_view webview_label, const EventMessage& message) {
    return m_impl->post_event(webview_label, message);
}

bool Bridge::wants_event(std::string_view event_name) const {
    std::lock_guard lock(m_impl->core->registry_mutex);
    return std::any_of(m_impl->core->sockets.begin(), m_impl->core->sockets.end(),
                       [&](const Core::Entry& entry) { return entry.wants(event_name); });
}

std::size_t Bridge::push_event_all(std::string_view event_name, const Json& payload) {
    const EventMessage message(event_name, payload);
    return m_impl->post_event(std::nullopt, message);
}

std::size_t Bridge::push_channel(std::string_view webview_label, std::uint64_t channel_id, const Json& data) {
    auto message = std::make_shared<const std::string>(wire::channel_frame(channel_id, data));
    return m_impl->post_to_sockets(
        webview_label, [message](SocketSession& s) { s.enqueue(message, true); }, true);
}

std::size_t Bridge::queued_messages(std::string_view webview_label) const {
    // The sessions are released after the lock: the last owner's destructor
    // takes it.
    std::vector<std::shared_ptr<SocketSession>> sessions;
    {
        std::lock_guard lock(m_impl->core->registry_mutex);
        for (const auto& entry : m_impl->core->sockets) {
            if (entry.webview_label != webview_label) continue;
            if (auto session = entry.session.lock()) sessions.push_back(std::move(session));
        }
    }
    std::size_t most = 0;
    for (const auto& session : sessions) most = std::max(most, session->backlog());
    return most;
}

// The one open WebSocket `connection` of the web view, or null. The session
// is released after the lock: the last owner's destructor takes it.
static std::shared_ptr<SocketSession> find_connection(Core& core, std::string_view webview_label,
                                                      std::uint64_t connection) {
    std::shared_ptr<SocketSession> found;
    {
        std::lock_guard lock(core.registry_mutex);
        for (const auto& entry : core.sockets) {
            if (entry.connection == connection && entry.webview_label == webview_label) {
                found = entry.session.lock();
                break;
            }
        }
    }
    if (found && found->closing()) found.reset();
    return found;
}

bool Bridge::push_binary(std::string_view webview_label, std::uint64_t connection,
                         std::shared_ptr<const std::string> message, std::function<void(bool written)> done) {
    std::shared_lock life(m_impl->core->life);
    if (!m_impl->core->running) return false;
    auto target = find_connection(*m_impl->core, webview_label, connection);
    if (!target) return false;
    target->note_posted();
    auto executor = target->executor();
    net::dispatch(executor, [target, message = std::move(message), done = std::move(done)]() mutable {
        target->enqueue_binary(std::move(message), std::move(done));
    });
    return true;
}

bool Bridge::push_tab_frame(std::string_view webview_label, std::uint64_t connection,
                            const wire::TabFrameHeader& header, std::string_view image,
                            std::function<void(bool written)> done) {
    auto frame = wire::TabFrameMessage::for_tab(header.tab_id);
    if (!frame) return false;
    frame->buffer().append(image);
    return push_tab_frame(webview_label, connection, header, std::move(*frame), std::move(done));
}

bool Bridge::push_tab_frame(std::string_view webview_label, std::uint64_t connection,
                            const wire::TabFrameHeader& header, wire::TabFrameMessage&& frame,
                            std::function<void(bool written)> done) {
    auto message = std::move(frame).finish(header);
    if (!message) return false;
    return push_binary(webview_label, connection, std::make_shared<const std::string>(std::move(*message)),
                       std::move(done));
}

bool Bridge::has_connection(std::string_view webview_label, std::uint64_t connection) const {
    return find_connection(*m_impl->core, webview_label, connection) != nullptr;
}

std::size_t Bridge::max_queued_messages() const { return m_impl->options.max_queued_messages; }

std::size_t Bridge::disconnect_webview(std::string_view webview_label) {
    return m_impl->post_to_sockets(webview_label, [](SocketSession& s) { s.close_gracefully(); });
}

}  // namespace bc::platform::shell::bridge
