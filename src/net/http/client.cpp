/*
 * Runs HTTP transfers through libcurl's multi interface on one thread per client, while callers
 * read the answers from their own threads. A started request becomes a shared state held by the
 * caller's handle, by queued commands and by the table of running transfers, so it lives until the
 * last of them lets go. Callers post commands to add, resume or remove a transfer; libcurl's
 * callbacks fill the state under its mutex and wake the reader. A full buffer pauses the transfer
 * until the reader has drained at least half of it. The first failure recorded is the one callers
 * see.
 */
#include "net/http/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <string.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "net/http/trust.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::net::http {

namespace {

constexpr std::string_view http_target = "brindlecourt_lib::net::http";
// Buffered body bytes that wake a waiting reader at once.
constexpr std::size_t stream_wake_bytes = 64 * 1024;
std::once_flag g_http_curl_once;

// Folds ASCII letters only and ignores the locale, so header names compare the same everywhere:
// "Content-Type" equals "content-type", while bytes outside A to Z must match exactly.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The characters HTTP allows in a method or header name. Empty text is refused, and so are spaces,
// colons and control characters, which would otherwise end the name early on the wire.
bool is_token(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Line ends are cut only from the back, where libcurl leaves them on a header line: "
// text/html\r\n" becomes "text/html", and a bare "\r\n" becomes empty, which is how on_header
// recognises the end of the headers.
std::string_view trim_http_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Headers the client itself frames; a caller's value would desynchronise the
// message or the connection.
bool is_framing_header(std::string_view name) {
    for (std::string_view framing : {"host", "content-length", "transfer-encoding", "connection", "upgrade", "te",
                                     "expect", "keep-alive", "proxy-connection"}) {
        if (ieq(name, framing)) return true;
    }
    return false;
}

}  // namespace

namespace detail {

// Counts live exchange states rather than caller handles: a cancelled exchange still counts until
// the client's thread has dropped it. Relaxed order is enough because no other data is published
// through the number.
std::atomic<std::size_t>& open_count() {
    static std::atomic<std::size_t> count{0};
    return count;
}

// What the caller and the client's thread share about one request. libcurl keeps plain pointers
// into it (URL, body, header list, error buffer, callback data), so it must neither move nor die
// while its handle is in the multi handle; the engine's table of running transfers holds a
// reference for that time.
struct ExchangeState : std::enable_shared_from_this<ExchangeState> {
    ExchangeState() { open_count().fetch_add(1, std::memory_order_relaxed); }
    ExchangeState(const ExchangeState&) = delete;
    ExchangeState& operator=(const ExchangeState&) = delete;
    ~ExchangeState() {
        open_count().fetch_sub(1, std::memory_order_relaxed);
        // The easy handle goes first, while the header list, URL and body it points to still
        // exist; those are freed below or as members after this destructor's body.
        if (easy != nullptr) curl_easy_cleanup(easy);
        // The lines may hold credentials: nothing of them stays in freed memory.
        for (curl_slist* node = header_list; node != nullptr; node = node->next) {
            // A plain memset before a free may be optimised away; explicit_bzero may not.
            explicit_bzero(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(header_list);
    }

    // Set before the transfer starts, then read by the client's thread only.
    std::weak_ptr<Engine> engine;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::optional<Url> url;  // owns the CURLU the transfer reads
    std::string body;
    std::optional<std::uint64_t> max_body_bytes;
    // Body bytes that may wait before the transfer is paused. Client::start keeps it at 1 or more:
    // with 0 an empty buffer would already count as full, and a direct read would have no room.
    std::size_t buffer_limit = 0;
    char error_text[CURL_ERROR_SIZE] = {};
    // The client's thread only: the readers are woken once per round of
    // transfers, not per callback.
    Engine* owner = nullptr;
    // Set while the state is on the engine's woken list, so many callbacks in one round add it
    // only once.
    bool wake_queued = false;

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    std::vector<Header> pending_headers;
    // Size of the current response's header lines so far, including folded lines and lines without
    // a colon. A new status line sets it back to zero.
    std::size_t pending_header_bytes = 0;
    std::string pending_status_text;
    int pending_version = 0;
    ResponseHead head;
    // Once true, head no longer changes, which lets head() hand out a pointer that is read without
    // the mutex.
    bool head_ready = false;
    std::string buffer;
    // Start of the unread part of buffer. Reading advances it instead of erasing, and on_body
    // removes the consumed front later.
    std::size_t buffer_offset = 0;
    // A reader waiting in read_into with nothing buffered: the transfer
    // appends to its string in place, at most `direct_room` bytes.
    std::string* direct = nullptr;
    std::size_t direct_room = 0;
    std::size_t direct_taken = 0;
    std::uint64_t received = 0;
    // Set by stream_to() once nothing is buffered; from then on the
    // transfer hands every piece to it, outside the mutex.
    std::function<Result<void>(std::string_view)> sink;
    // True while a sink runs without the mutex held. The destructor and stream_to() wait for it to
    // clear, so what the sink refers to stays valid for the whole call.
    bool in_sink = false;
    bool paused = false;
    // A Resume command is on its way. It keeps several reads in a row from queuing one each; the
    // engine clears it when it handles the command.
    bool resume_posted = false;
    // The transfer has ended and left the multi handle. No failure is recorded after this, so a
    // late cancel cannot spoil a complete answer.
    bool finished = false;
    std::optional<Failure> failure;
    // The failure is a broken limit of an answer, not a missing answer.
    bool oversized = false;

    // Unread bytes only: with 100 bytes held and an offset of 60, this is 40.
    std::size_t buffered() const { return buffer.size() - buffer_offset; }
    // Needs the mutex held. The first failure stays: when a limit is broken and libcurl then
    // reports a write error, the caller still reads about the limit. Waiters are woken even if
    // nothing new was recorded.
    void fail_locked(Failure f) {
        if (!failure && !finished) failure = std::move(f);
        changed.notify_all();
    }
    // From the client's thread, with mutex held.
    void wake_later();
};

// Owns the multi handle and the thread that drives it. The engine's mutex guards the command queue
// and the stop flag, a state's mutex guards that exchange, and no thread holds both at once, so
// the two cannot deadlock.
struct Engine : std::enable_shared_from_this<Engine> {
    enum class Op : std::uint8_t { Add, Resume, Remove };
    struct Command {
        Op op;
        std::shared_ptr<ExchangeState> state;
    };

    // The thread was joined by stop() before this, and run() took its transfers out of the multi
    // handle on its way out.
    ~Engine() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(connect_to);
    }

    // Queues a command for the client's thread, starting it on first use.
    bool post(Op op, std::shared_ptr<ExchangeState> state) {
        std::lock_guard lock(mutex);
        // After stop() nothing may be queued, since no thread would handle it. Callers get false
        // and treat the request as cancelled or already ended.
        if (stopping) return false;
        if (!thread.joinable()) {
            thread = std::thread([self = this] { self->run(); });
        }
        commands.push_back({op, std::move(state)});
        // The one multi call that other threads may make. A wake-up sent before the thread reaches
        // curl_multi_poll still makes that poll return at once, so a command does not sit out the
        // poll's timeout.
        curl_multi_wakeup(multi);
        return true;
    }

    // Fails whatever is still open and waits for the thread. With the flag set under the mutex,
    // post() can no longer start a thread, so the handle can be examined without the lock
    // afterwards.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            if (multi != nullptr) curl_multi_wakeup(multi);
        }
        if (thread.joinable()) thread.join();
        std::vector<Command> left;
        {
            std::lock_guard lock(mutex);
            left.swap(commands);
        }
        for (auto& command : left) {
            // An Add the thread never took has a caller who may be waiting, so it must fail here.
            // Left-over Resume and Remove commands need nothing: run() has already removed and
            // failed every running transfer.
            if (command.op == Op::Add) {
                std::lock_guard lock(command.state->mutex);
                command.state->fail_locked(Failure("request cancelled"));
            }
        }
    }

    // Each round applies the queued commands, lets libcurl move data, collects the finished
    // transfers, wakes the readers and then sleeps until there is socket activity, a wake-up or
    // one second has passed.
    void run() {
        runtime::set_current_thread_name("http-client");
        int still_running = 0;
        for (;;) {
            std::vector<Command> batch;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                // The queue is swapped out so that commands run without the engine's mutex;
                // callers can go on posting meanwhile, and commands keep the order they were
                // posted in.
                batch.swap(commands);
            }
            for (auto& command : batch) apply(command);
            curl_multi_perform(multi, &still_running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
            }
            wake_readers();
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Handles leave the multi handle before running.clear() may drop the last reference,
        // because destroying a state cleans up its easy handle.
        for (auto& [easy, state] : running) {
            curl_multi_remove_handle(multi, easy);
            std::lock_guard lock(state->mutex);
            state->fail_locked(Failure("request cancelled"));
        }
        running.clear();
        wake_readers();
    }

    // The state changes were made under each state's mutex, so waking
    // outside it loses no wake-up.
    void wake_readers() {
        // The list holds shared references, so a state whose caller has let go meanwhile still
        // exists when it is notified.
        for (auto& state : woken) {
            state->wake_queued = false;
            state->changed.notify_all();
        }
        woken.clear();
    }

    void apply(Command& command) {
        ExchangeState& state = *command.state;
        switch (command.op) {
            case Op::Add:
                // A handle that could not be added never enters running, so a later Remove or
                // Resume for it does nothing.
                if (curl_multi_add_handle(multi, state.easy) != CURLM_OK) {
                    std::lock_guard lock(state.mutex);
                    state.fail_locked(Failure("failed to start the request"));
                    return;
                }
                running.emplace(state.easy, command.state);
                return;
            case Op::Resume: {
                // The transfer may have finished or been removed between the post and now; its
                // handle must not be resumed then.
                if (!running.contains(state.easy)) return;
                {
                    std::lock_guard lock(state.mutex);
                    state.resume_posted = false;
                    // Clearing resume_posted first lets a later pause ask for a resume again, even
                    // when this one finds nothing to do.
                    if (!state.paused) return;
                    state.paused = false;
                }
                // Outside the lock: libcurl may deliver the held data right here.
                curl_easy_pause(state.easy, CURLPAUSE_CONT);
                return;
            }
            case Op::Remove:
                // Erasing first makes a second Remove harmless, for example when cancel() runs
                // more than once or the transfer ended on its own. The command still holds a
                // reference, so the easy handle exists for the call after it.
                if (running.erase(state.easy) != 0) curl_multi_remove_handle(multi, state.easy);
                return;
        }
    }

    void finish(CURL* easy, CURLcode code) {
        auto found = running.find(easy);
        if (found == running.end()) return;
        // A copy, because erasing the table entry may drop the last other reference. It is
        // declared before the lock, so the mutex is released before the state can be destroyed.
        std::shared_ptr<ExchangeState> state = found->second;
        running.erase(found);
        curl_multi_remove_handle(multi, easy);
        std::lock_guard lock(state->mutex);
        // A failure already recorded by a callback, the trust set-up or cancel() explains the end
        // better than libcurl's code, so it is kept.
        if (code != CURLE_OK && !state->failure) {
            if (code == CURLE_OPERATION_TIMEDOUT) {
                state->failure = Failure("request timed out").with_code(std::string(timed_out_code));
            } else {
                // libcurl's error buffer is more specific than the general text for the code, but
                // it may be empty.
                const std::string why = state->error_text[0] != '\0' ? state->error_text : curl_easy_strerror(code);
                state->failure = Failure(fmt::format("failed to reach {}: {}", state->url->origin(), why));
                if (code == CURLE_PARTIAL_FILE) state->failure->with_code(std::string(cut_short_code));
            }
        } else if (!state->head_ready && !state->failure) {
            state->failure = Failure(fmt::format("failed to reach {}: no response", state->url->origin()));
        }
        // Set last and under the same lock as the failure, so a waiter that sees the end also sees
        // its outcome.
        state->finished = true;
        state->wake_later();
    }

    ClientOptions options;
    std::optional<Trust> trust;
    curl_slist* connect_to = nullptr;
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::vector<Command> commands;  // guarded by mutex
    bool stopping = false;          // guarded by mutex
    std::thread thread;
    // The client's thread only.
    std::map<CURL*, std::shared_ptr<ExchangeState>> running;
    std::vector<std::shared_ptr<ExchangeState>> woken;
};

// Runs on the client's thread, which alone touches the woken list, and with the state's mutex
// held. The notification itself follows in wake_readers() after the round.
void ExchangeState::wake_later() {
    if (wake_queued) return;
    wake_queued = true;
    owner->woken.push_back(shared_from_this());
}

}  // namespace detail

namespace {

using detail::ExchangeState;

// libcurl calls this once per complete header line. Lines collect in the pending fields, and the
// blank line that ends a final response publishes them as head in one step, so a reader never sees
// half a head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<ExchangeState*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    std::lock_guard lock(state.mutex);
    if (state.head_ready) {
        return length;  // trailers
    }
    if (line.starts_with("HTTP/")) {
        // A new response (after a 1xx): start over.
        state.pending_headers.clear();
        state.pending_header_bytes = 0;
        const std::string_view status_line = trim_http_space(line);
        // For "HTTP/1.1 404 Not Found" the first space is at 8, which gives version "1.1" (stored
        // as 11), and the second at 12, which gives the text "Not Found". For "HTTP/2 200" there
        // is no second space: version 20 and an empty text.
        const std::size_t first = status_line.find(' ');
        const std::string_view version =
            status_line.substr(5, first == std::string_view::npos ? std::string_view::npos : first - 5);
        state.pending_version = version == "2" ? 20 : version == "1.0" ? 10 : version == "3" ? 30 : 11;
        state.pending_status_text.clear();
        if (first != std::string_view::npos) {
            const std::size_t second = status_line.find(' ', first + 1);
            if (second != std::string_view::npos)
                state.pending_status_text = trim_http_space(status_line.substr(second + 1));
        }
        return length;
    }
    if (trim_http_space(line).empty()) {
        long status = 0;
        curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
        // The blank line closed an interim response. The head stays unset, and the next status
        // line discards what was collected.
        if (status >= 100 && status < 200) return length;
        curl_off_t declared = -1;
        curl_easy_getinfo(state.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        // Refuses an answer by its declared length before any body arrives: with a limit of 1000,
        // a declared 1001 fails and 1000 passes. Without a declared length the value stays at or
        // below zero, and on_body counts instead.
        if (state.max_body_bytes && declared > 0 && static_cast<std::uint64_t>(declared) > *state.max_body_bytes) {
            if (!state.failure) state.oversized = true;
            state.fail_locked(Failure(fmt::format("response body exceeds {} bytes", *state.max_body_bytes))
                                  .with_code(std::string(body_too_large_code)));
            // Returning less than the line's length makes libcurl abort the transfer. finish()
            // then finds the failure set above and keeps it.
            return 0;
        }
        state.head.status = status;
        state.head.status_text = std::move(state.pending_status_text);
        state.head.http_version = state.pending_version;
        state.head.headers = std::move(state.pending_headers);
        state.head_ready = true;
        state.wake_later();
        return length;
    }
    state.pending_header_bytes += length;
    // Checked before the line is stored, so memory stays bounded even when a server keeps sending
    // folded lines, which add no new entry and so escape the count limit further down.
    if (state.pending_header_bytes > max_response_header_bytes) {
        if (!state.failure) state.oversized = true;
        state.fail_locked(Failure(fmt::format("response headers exceed {} bytes", max_response_header_bytes)));
        return 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !state.pending_headers.empty()) {
        // An obsolete folded line continues the previous value.
        state.pending_headers.back().second += " ";
        state.pending_headers.back().second += trim_http_space(line);
        return length;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the answer; its bytes have been
    // counted.
    if (colon == std::string_view::npos) return length;
    if (state.pending_headers.size() >= max_response_headers) {
        if (!state.failure) state.oversized = true;
        state.fail_locked(Failure(fmt::format("too many response headers: at most {}", max_response_headers)));
        return 0;
    }
    // Repeated names are kept as separate entries in the order received; ResponseHead::header()
    // returns the first.
    state.pending_headers.emplace_back(std::string(trim_http_space(line.substr(0, colon))),
                                       std::string(trim_http_space(line.substr(colon + 1))));
    return length;
}

// On the client's thread, as a TLS connection is set up.
CURLcode install_trust(CURL*, void* ssl_ctx, void* user) {
    auto& state = *static_cast<ExchangeState*>(user);
    auto* context = static_cast<SSL_CTX*>(ssl_ctx);
    auto store = state.owner->trust->store(SSL_CTX_get_cert_store(context));
    // Recording the reason here gives the caller the store's own message. The returned code only
    // makes libcurl give up the connection.
    if (!store) {
        std::lock_guard lock(state.mutex);
        state.fail_locked(
            Failure(fmt::format("failed to reach {}: {}", state.url->origin(), store.error().to_string())));
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The set1 form takes its own reference to the store, so the connection's context and the
    // client's trust each release theirs independently.
    SSL_CTX_set1_cert_store(context, *store);
    return CURLE_OK;
}

// Passes body bytes on by one of three routes: to the sink if one is set, straight into the string
// of a waiting reader, or into the buffer. Returning fewer bytes than offered ends the transfer,
// and the pause value holds it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& state = *static_cast<ExchangeState*>(user);
    const std::size_t length = size * count;
    std::unique_lock lock(state.mutex);
    // The exchange was cancelled or has failed since the last piece. Returning 0 ends the transfer
    // even before a Remove command is handled.
    if (state.failure) return 0;
    // Tested before anything is taken: with a limit of 10 and 8 received, a piece of 3 fails
    // whole, while a piece of 2 fits exactly.
    if (state.max_body_bytes && state.received + length > *state.max_body_bytes) {
        state.oversized = true;
        state.fail_locked(Failure(fmt::format("response body exceeds {} bytes", *state.max_body_bytes))
                              .with_code(std::string(body_too_large_code)));
        return 0;
    }
    if (state.sink) {
        state.in_sink = true;
        // The sink may be slow or may call cancel(), which takes this mutex, so it runs unlocked.
        // While it runs, the client's other transfers wait, because they share this thread.
        lock.unlock();
        auto taken = state.sink(std::string_view(data, length));
        lock.lock();
        state.in_sink = false;
        state.received += length;
        if (!taken) state.fail_locked(std::move(taken.error()));
        // A reader that failed meanwhile waits for the sink to be left.
        if (state.failure) {
            state.changed.notify_all();
            return 0;
        }
        return length;
    }
    // A small answer wakes its reader once, at the end of the round; a
    // stream wakes it as soon as a worthwhile piece waits, so reading goes
    // on while the transfer does.
    const std::size_t wake_bytes = std::min(stream_wake_bytes, std::max<std::size_t>(state.buffer_limit / 2, 1));
    std::size_t direct = 0;
    // Writing into the reader's string is allowed only while nothing is buffered; otherwise newer
    // bytes would overtake older ones.
    if (state.direct != nullptr && state.direct_taken < state.direct_room && state.buffered() == 0) {
        direct = std::min(length, state.direct_room - state.direct_taken);
        state.direct->append(data, direct);
        state.direct_taken += direct;
        state.received += direct;
        if (state.direct_taken >= wake_bytes || state.direct_taken == state.direct_room) {
            state.changed.notify_all();
        } else {
            state.wake_later();
        }
        // What did not fit goes to the buffer below. With room for 100 and a piece of 150, the
        // reader gets 100 now and the next read finds the other 50.
        if (direct == length) return length;
    } else if (state.buffered() >= state.buffer_limit) {
        // libcurl keeps this data and offers it again after the resume.
        state.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // The consumed front is erased once it makes up about half of the string, so the bytes moved
    // are roughly no more than those already read, and a long stream costs linear time.
    if (state.buffer_offset > 0 && state.buffer_offset >= state.buffer.size() / 2) {
        state.buffer.erase(0, state.buffer_offset);
        state.buffer_offset = 0;
    }
    // The whole piece is stored even if it crosses the limit: fullness is tested before a piece,
    // so the buffer can exceed buffer_limit by at most one piece.
    state.buffer.append(data + direct, length - direct);
    state.received += length - direct;
    if (state.buffered() >= wake_bytes) {
        state.changed.notify_all();
    } else {
        state.wake_later();
    }
    return length;
}

}  // namespace

Result<void> check_method(std::string_view method) {
    // The length is limited as well as the characters, and the message quotes no more than 32 of
    // them.
    if (method.size() > 32 || !is_token(method)) {
        return fail("invalid method {}", method.substr(0, 32));
    }
    return {};
}

Result<void> check_headers(const std::vector<Header>& headers) {
    if (headers.size() > max_request_headers) {
        return fail("too many request headers: at most {}", max_request_headers);
    }
    std::size_t bytes = 0;
    for (const auto& [name, value] : headers) {
        bytes += name.size() + value.size() + 4;
        if (bytes > max_request_header_bytes) {
            return fail("request headers exceed {} bytes", max_request_header_bytes);
        }
        if (!is_token(name)) return fail("invalid header name {}", name);
        if (is_framing_header(name)) return fail("header {} is set by the client", name);
        // A line break in a value would start another header line, and a NUL would cut the value
        // short in the C string given to libcurl. The explicit length of 3 keeps the NUL in the
        // search set.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return fail("invalid value of header {}", name);
        }
    }
    return {};
}

namespace {

// The request's header lines on the exchange's list; sensitive values are
// wiped from the request once copied.
Result<void> add_request_headers(ExchangeState& exchange, Request& request) {
    // Expects headers that passed check_headers(), and the body already moved into the exchange,
    // because the check for an empty body below reads it there.
    for (auto& [name, value] : request.headers) {
        // libcurl sends "Name;" as a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(exchange.header_list, line.c_str());
        // curl_slist_append has made its own copy, which the state's destructor wipes. The
        // temporary line is wiped before the result is tested, so running out of memory leaves no
        // copy behind either.
        explicit_bzero(line.data(), line.size());
        const bool sensitive =
            is_sensitive_header(name) || std::any_of(request.sensitive_headers.begin(), request.sensitive_headers.end(),
                                                     [&](const std::string& marked) { return ieq(marked, name); });
        // The log line describes it redacted: its text is not needed again.
        if (sensitive) explicit_bzero(value.data(), value.size());
        // On failure the old list is untouched and still belongs to the exchange, which frees it.
        // Assigning the null result would lose it.
        if (grown == nullptr) return fail("failed to start the request: out of memory");
        exchange.header_list = grown;
    }
    // A POST without a body claims no content type (libcurl would name a form).
    if (exchange.body.empty() && request.method == "POST" &&
        std::none_of(request.headers.begin(), request.headers.end(),
                     [](const Header& h) { return ieq(h.first, "content-type"); })) {
        // To libcurl a name with a colon and nothing after it means that its own header of that
        // name is left out. The "Expect:" line below works the same way.
        curl_slist* bare = curl_slist_append(exchange.header_list, "Content-Type:");
        if (bare == nullptr) return fail("failed to start the request: out of memory");
        exchange.header_list = bare;
    }
    // No 100-continue round trip before a body.
    curl_slist* grown = curl_slist_append(exchange.header_list, "Expect:");
    if (grown == nullptr) return fail("failed to start the request: out of memory");
    exchange.header_list = grown;
    return {};
}

// Everything libcurl needs to know of the exchange.
void set_easy_options(CURL* h, const std::shared_ptr<ExchangeState>& state, const Request& request,
                      const detail::Engine& engine) {
    // libcurl reads this URL handle during the transfer without copying it, hence its place in the
    // shared state. The same goes for the error buffer, the header list and the body given below.
    curl_easy_setopt(h, CURLOPT_CURLU, static_cast<CURLU*>(state->url->handle()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a 3xx answer reaches the caller like any other response.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeouts, which would not work in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 is offered only over TLS, where the handshake settles it; plain http stays at
    // HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, state->error_text);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // A request without its own total timeout takes the client's. If that is zero as well, libcurl
    // sets no limit on the whole transfer.
    const auto total = request.total_timeout.count() > 0 ? request.total_timeout : engine.options.total_timeout;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    if (request.stall_timeout.count() > 0) {
        // Less than 1 byte per second over the whole stall period ends the transfer. libcurl
        // reports it with the timeout code, so finish() calls it "request timed out" too.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, engine.options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, state->header_list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, state.get());
    if (engine.connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, engine.connect_to);
    // The client's own store stands for libcurl's reading of the system's
    // bundle on every connection, and for its cache of an earlier store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &install_trust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, state.get());

    // HEAD must be declared as having no body, or libcurl would wait for one that the server does
    // not send.
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!state->body.empty() || request.method == "POST") {
        // The pointer is not copied, so the body stays in the shared state, and the size is given
        // separately because the bytes may contain NUL. This option implies POST: a PUT with a
        // body has its method put back below, and an empty POST still goes out as one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, state->body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state->body.size()));
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

Result<void> check_request(const Request& request) {
    BC_TRY(check_method(request.method));
    return check_headers(request.headers);
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ieq(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// Redacts by the same test that add_request_headers() wipes by, so a wiped value is never printed
// as a run of NUL bytes.
std::string describe_headers(const Request& request) {
    std::string out;
    for (const auto& [name, value] : request.headers) {
        if (!out.empty()) out += ", ";
        out += name;
        out += ": ";
        bool sensitive = is_sensitive_header(name);
        for (const auto& extra : request.sensitive_headers) sensitive = sensitive || ieq(name, extra);
        out += sensitive ? std::string_view("[redacted]") : std::string_view(value);
    }
    return out;
}

bool is_sensitive_header(std::string_view name) {
    return ieq(name, "authorization") || ieq(name, "cookie") || ieq(name, "set-cookie") ||
           ieq(name, "proxy-authorization");
}

// Fails the exchange if it is still running, then waits until no sink call is in progress. A sink
// must therefore not destroy its own exchange, since that wait would never end.
Exchange::~Exchange() {
    cancel();
    // The sink's owner may go right after this.
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return !m_state->in_sink; });
}

const Url& Exchange::url() const { return *m_state->url; }

// True when read_into() would return without waiting, be it with bytes, the end or a failure. An
// arrived head alone does not count.
bool Exchange::ready() const {
    ExchangeState& state = *m_state;
    std::lock_guard lock(state.mutex);
    return state.buffered() > 0 || state.finished || state.failure.has_value();
}

bool Exchange::oversized() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->oversized;
}

// Blocks until the final headers are complete. A failure takes precedence even if the head had
// arrived. The pointer leads into the shared state and is good as long as this exchange exists.
Result<const ResponseHead*> Exchange::head() {
    ExchangeState& state = *m_state;
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.head_ready || state.failure || state.finished; });
    if (state.failure) return fail(*state.failure);
    if (!state.head_ready) return fail("failed to reach {}: no response", state.url->origin());
    return &state.head;
}

// An empty optional marks the end of the body; a returned string always holds at least one byte.
Result<std::optional<std::string>> Exchange::read(std::size_t max_bytes) {
    std::string chunk;
    if (BC_TRY(read_into(chunk, max_bytes)) == 0) return std::optional<std::string>();
    return std::optional<std::string>(std::move(chunk));
}

Result<std::size_t> Exchange::read_into(std::string& out, std::size_t max_bytes) {
    ExchangeState& state = *m_state;
    // A return of 0 means the end, so a request for 0 bytes is raised to 1 to keep the two apart.
    max_bytes = std::max<std::size_t>(max_bytes, 1);
    std::unique_lock lock(state.mutex);
    if (state.buffered() == 0 && !state.failure && !state.finished) {
        // Nothing waits: the transfer fills `out` itself while this waits,
        // as far as it would fill its own buffer.
        const std::size_t start = out.size();
        // One slot for one reader: reads of the same exchange must not overlap. The string belongs
        // to the transfer until the pointer is cleared under the mutex.
        state.direct = &out;
        state.direct_room = std::min(max_bytes, state.buffer_limit);
        state.direct_taken = 0;
        state.changed.wait(lock, [&] { return state.direct_taken > 0 || state.failure || state.finished; });
        state.direct = nullptr;
        if (state.failure) {
            // Bytes appended before the failure are dropped again, so on an error the caller's
            // string is as it was before the call.
            out.resize(start);
            return fail(*state.failure);
        }
        if (state.direct_taken > 0) return state.direct_taken;
    }
    state.changed.wait(lock, [&] { return state.buffered() > 0 || state.failure || state.finished; });
    if (state.failure) return fail(*state.failure);
    if (state.buffered() == 0) return 0;
    const std::size_t take = std::min(max_bytes, state.buffered());
    out.append(state.buffer, state.buffer_offset, take);
    state.buffer_offset += take;
    if (state.buffer_offset == state.buffer.size()) {
        state.buffer.clear();
        state.buffer_offset = 0;
    }
    // Resuming only at half the limit or below avoids a pause and a resume for every small read.
    // With a limit of 100 and 130 buffered, reads must bring it down to 50 first.
    const bool resume = state.paused && !state.resume_posted && state.buffered() <= state.buffer_limit / 2;
    if (resume) state.resume_posted = true;
    auto engine = state.engine.lock();
    // Released before posting, which takes the engine's mutex.
    lock.unlock();
    if (resume && engine) (void)engine->post(detail::Engine::Op::Resume, m_state);  // a stopped client failed it
    return take;
}

// Hands the rest of the body to the sink and returns when the transfer ends. Buffered bytes go to
// it on the caller's thread, later ones on the client's thread, and the two do not overlap,
// because state.sink is set only after the buffer is empty.
Result<void> Exchange::stream_to(std::function<Result<void>(std::string_view)> sink) {
    ExchangeState& state = *m_state;
    std::unique_lock lock(state.mutex);
    // What waits is handed over first; the transfer keeps buffering after
    // it meanwhile, so the order holds.
    while (!state.failure && state.buffered() > 0) {
        std::string piece = std::move(state.buffer);
        piece.erase(0, state.buffer_offset);
        state.buffer.clear();
        state.buffer_offset = 0;
        state.in_sink = true;
        // Unlocked for the call, so the transfer can go on filling the buffer; the loop then takes
        // that too before the sink is installed.
        lock.unlock();
        auto taken = sink(piece);
        lock.lock();
        state.in_sink = false;
        if (!taken) state.fail_locked(std::move(taken.error()));
    }
    // A sink that refused what was buffered ends the transfer too.
    const bool stop = state.failure.has_value();
    if (!stop) state.sink = std::move(sink);
    // A transfer that had paused on a full buffer needs this push, since no read_into() will
    // follow to send it.
    const bool resume = !stop && state.paused && !state.resume_posted;
    if (resume) state.resume_posted = true;
    auto engine = state.engine.lock();
    lock.unlock();
    // A stopped client failed or removed it already.
    if (engine && stop) (void)engine->post(detail::Engine::Op::Remove, m_state);
    if (engine && resume) (void)engine->post(detail::Engine::Op::Resume, m_state);
    lock.lock();
    // Waiting for in_sink as well matters after a cancel from another thread: the failure is set
    // at once, while the client's thread may still be inside the sink.
    state.changed.wait(lock, [&] { return (state.failure || state.finished) && !state.in_sink; });
    // Nothing calls it again; what it refers to may go now.
    state.sink = nullptr;
    if (state.failure) return fail(*state.failure);
    return {};
}

// May be called repeatedly and from other threads. Waiting readers fail at once; the transfer
// itself leaves the multi handle when the client's thread takes the Remove, and the command keeps
// the state alive until then.
void Exchange::cancel() {
    ExchangeState& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        // The transfer has already left the multi handle, so a complete answer stays readable.
        if (state.finished) return;
        state.fail_locked(Failure("request cancelled"));
    }
    if (auto engine = state.engine.lock()) {
        (void)engine->post(detail::Engine::Op::Remove, m_state);  // a stopped client removed it already
    }
}

Result<std::unique_ptr<Client>> Client::make(ClientOptions options) {
    // Global set-up has to happen once before other libcurl use, however many clients are made and
    // on whichever threads.
    std::call_once(g_http_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto engine = std::make_shared<detail::Engine>();
    std::shared_ptr<const detail::CertList> extra;
    if (!options.extra_ca_pem.empty()) extra = BC_TRY(detail::read_certificates(options.extra_ca_pem));
    engine->trust.emplace(std::move(extra));
    for (const auto& entry : options.connect_to) {
        curl_slist* grown = curl_slist_append(engine->connect_to, entry.c_str());
        if (grown == nullptr) return fail("failed to make the HTTP client: out of memory");
        engine->connect_to = grown;
    }
    engine->multi = curl_multi_init();
    if (engine->multi == nullptr) return fail("failed to make the HTTP client: out of memory");
    // Moved last, since the certificates and the connect list above are read from it. The thread
    // is not started here but by the first post().
    engine->options = std::move(options);
    return std::unique_ptr<Client>(new Client(std::move(engine)));
}

// Exchanges may outlive the client. They hold only a weak reference to the engine, and stop() has
// failed those still running, so their readers return instead of waiting for ever.
Client::~Client() { m_engine->stop(); }

Result<std::unique_ptr<Exchange>> Client::start(Request request) {
    // Checked before anything is allocated or queued, so an invalid request never reaches the
    // network.
    BC_TRY(check_request(request));
    auto state = std::make_shared<ExchangeState>();
    state->engine = m_engine;
    state->owner = m_engine.get();
    state->max_body_bytes = request.max_body_bytes;
    state->buffer_limit = std::max<std::size_t>(m_engine->options.buffer_bytes, 1);
    state->body = std::move(request.body);
    state->url.emplace(std::move(request.url));

    BC_TRY(add_request_headers(*state, request));

    CURL* h = curl_easy_init();
    if (h == nullptr) return fail("failed to start the request: out of memory");
    state->easy = h;
    // All of the state's set-up must be done before the Add is posted. From then on the client's
    // thread uses these fields without the mutex, and the queue's lock makes the earlier writes
    // visible to it.
    set_easy_options(h, state, request, *m_engine);

    log::debug(http_target, "{} {} [{}]", request.method, state->url->loggable(), describe_headers(request));
    if (!m_engine->post(detail::Engine::Op::Add, state)) {
        return fail("request cancelled");
    }
    return std::unique_ptr<Exchange>(new Exchange(std::move(state)));
}

// Sorts failures into three kinds: Refused when the request could not be started, Oversized when
// the answer broke a size or header limit, and NoAnswer for the rest, which includes a body that
// breaks off halfway.
std::expected<Response, FetchFailure> Client::fetch_classified(Request request) {
    auto started = start(std::move(request));
    if (!started) return std::unexpected(FetchFailure{FetchFailureKind::Refused, std::move(started.error())});
    auto& exchange = **started;
    auto classify = [&](Failure failure) {
        // The client's thread writes the flag under this mutex, so it is read the same way. No
        // exchange method is holding the lock at this point.
        std::lock_guard lock(exchange.m_state->mutex);
        const auto kind = exchange.m_state->oversized ? FetchFailureKind::Oversized : FetchFailureKind::NoAnswer;
        return std::unexpected(FetchFailure{kind, std::move(failure)});
    };
    Response response;
    auto head = exchange.head();
    if (!head) return classify(std::move(head.error()));
    response.head = **head;
    for (;;) {
        // Appends to the body in place. When nothing is buffered, the transfer writes directly
        // into this string and skips a copy.
        auto read = exchange.read_into(response.body, 256 * 1024);
        if (!read) return classify(std::move(read.error()));
        if (*read == 0) break;
    }
    return response;
}

Result<Response> Client::fetch(Request request) {
    auto exchange = BC_TRY(start(std::move(request)));
    Response response;
    response.head = *BC_TRY(exchange->head());
    // Ends at the first read that returns 0. An error returns early, which drops the partial body
    // and destroys the exchange.
    while (BC_TRY(exchange->read_into(response.body, 256 * 1024)) > 0) {}
    return response;
}

std::size_t open_exchanges() { return detail::open_count().load(std::memory_order_relaxed); }

}  // namespace bc::net::http
