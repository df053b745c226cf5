/*
 * Matches DevTools commands sent to one Chromium process with their answers and passes its events
 * on. send() enters a command in m_pending and writes it to the pipe; the process thread later
 * removes the entry and calls its handler from on_message, answer_detached, on_tick or on_end,
 * whichever comes first. Removal under m_mutex keeps a handler from being called twice, and
 * handlers run after the lock is released so that they can send again. open() uses the same path
 * for its first question, Browser.getVersion. Pass-through messages are checked but never enter
 * m_pending.
 */
#include "platform/cef/chromium/connection.hpp"

#include <cassert>
#include <utility>
#include <vector>

#include "platform/cef/chromium/pipe_framing.hpp"
#include "platform/cef/chromium/profile_lock.hpp"
#include "runtime/oneshot.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::chromium {

namespace {

constexpr std::string_view k_connection_log_target = "brindlecourt_lib::platform::cef::chromium";

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string connection_string_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Moves the result out of `message`, which must not be read for it afterwards. An "error" member
// of whatever type makes the command fail; if it is not an object, the code stays 0 and the text
// empty.
DevToolsResult connection_reply_result(Json& message) {
    auto error = message.find("error");
    if (error != message.end()) {
        DevToolsError out;
        if (error->is_object()) {
            auto code = error->find("code");
            if (code != error->end() && code->is_number_integer()) out.code = code->get<int>();
            out.message = connection_string_member(*error, "message");
        }
        return std::unexpected(std::move(out));
    }
    auto result = message.find("result");
    // An answer with neither member counts as success with an empty object.
    if (result == message.end()) return Json::object();
    return std::move(*result);
}

// Only a JSON integer counts: "7" as a string or 7.0 gives nullopt.
std::optional<std::int64_t> connection_integer_id(const Json& message) {
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return std::nullopt;
    return id->get<std::int64_t>();
}

// Why the first question (Browser.getVersion) got no answer.
Failure connection_version_failure(const DevToolsError& error, std::chrono::milliseconds timeout) {
    switch (error.kind) {
        case DevToolsFailure::Timeout:
            return Failure(fmt::format("no answer to Browser.getVersion within {} ms", timeout.count()));
        case DevToolsFailure::Ended: return Failure(error.message);
        case DevToolsFailure::Protocol:
            return Failure(fmt::format("Browser.getVersion failed: {} ({})", error.message, error.code));
    }
    return Failure(error.message);
}

// Fields Chromium leaves out become empty strings; they do not make open() fail.
BrowserVersion connection_browser_version(const Json& v) {
    return BrowserVersion{
        .protocol_version = connection_string_member(v, "protocolVersion"),
        .product = connection_string_member(v, "product"),
        .revision = connection_string_member(v, "revision"),
        .user_agent = connection_string_member(v, "userAgent"),
        .js_version = connection_string_member(v, "jsVersion"),
    };
}

}  // namespace

Result<std::unique_ptr<DevToolsConnection>> DevToolsConnection::open(const ChromiumLaunch& launch, Handlers handlers,
                                                                     const std::function<bool()>& cancelled) {
    std::error_code ec;
    const std::string context =
        fmt::format("failed to start Chromium on {}", std::filesystem::absolute(launch.user_data_dir, ec).string());
    std::unique_ptr<DevToolsConnection> connection(new DevToolsConnection());
    // Must be set before the process starts: its thread may deliver messages at once, and
    // ignored_events is copied from here below.
    connection->m_handlers = std::move(handlers);
    // The callbacks keep this raw pointer. It stays valid when the unique_ptr is moved to the
    // caller, because the object itself does not move.
    DevToolsConnection* self = connection.get();
    ChromiumProcess::Handlers process_handlers{
        .on_message = [self](Json message) { self->on_message(std::move(message)); },
        .on_picture_message =
            [self](PictureMessage message) { self->on_message(std::move(message.value), std::move(message.picture)); },
        .on_unreadable = [self](const PipeMessage& message) { self->on_unreadable(message); },
        .on_tick = [self](ChromiumProcess::TimePoint now) { return self->on_tick(now); },
        .on_end = [self](const ChromiumEnd& end) { self->on_end(end); },
        .ignored_events = connection->m_handlers.ignored_events,
    };
    const auto started_at = std::chrono::steady_clock::now();
    auto process = ChromiumProcess::start(launch, std::move(process_handlers));
    if (!process) return fail(std::move(process).error().context(context));
    connection->m_process = std::move(*process);

    auto [tx, rx] = runtime::oneshot<DevToolsResult>();
    auto sent = connection->send(
        "Browser.getVersion", nullptr, std::nullopt,
        [self, tx = std::move(tx)](DevToolsResult reply) mutable {
            // Set here, on the process thread, so that on_end sees it.
            if (reply) self->m_opened = true;
            (void)std::move(tx).send(std::move(reply));
        },
        launch.start_timeout);
    std::optional<Failure> failure;
    if (!sent) {
        failure = std::move(sent).error();
    } else {
        // The handler always answers (timeout or end); the margin only guards
        // our own bugs. The wait is sliced so that a shutdown need not wait
        // for a Chromium that is slow or stopped before its first answer.
        const auto deadline = std::chrono::steady_clock::now() + launch.start_timeout + std::chrono::seconds(5);
        decltype(rx)::Outcome reply = std::unexpected(runtime::RecvError::Timeout);
        bool was_cancelled = false;
        for (;;) {
            reply = rx.wait_for(std::chrono::milliseconds(20));
            // An answer is looked at before cancellation, so one that has arrived wins over a
            // shutdown asked for in the same slice.
            if (reply || reply.error() != runtime::RecvError::Timeout) break;
            was_cancelled = cancelled && cancelled();
            if (was_cancelled || std::chrono::steady_clock::now() >= deadline) break;
        }
        if (was_cancelled) {
            failure = Failure("the engine shut down before Chromium answered");
        } else if (!reply) {
            failure =
                Failure(fmt::format("no answer to Browser.getVersion within {} ms", launch.start_timeout.count()));
        } else if (!*reply) {
            failure = connection_version_failure(reply->error(), launch.start_timeout);
        } else {
            connection->m_version = connection_browser_version(**reply);
        }
    }
    if (failure) {
        // Zero grace, since there is no working session to close politely. Without this the
        // destructor would find the process running and spend k_exit_grace on it.
        connection->m_process->stop({}, std::chrono::milliseconds(0));
        return fail(std::move(*failure).context(context));
    }
    const auto ready_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
    log::info(k_connection_log_target, "Chromium {} (protocol {}, pid {}) runs on {}; it answered after {} ms",
              connection->m_version.product, connection->m_version.protocol_version, connection->pid(),
              connection->user_data_dir().string(), ready_ms);
    return connection;
}

DevToolsConnection::~DevToolsConnection() {
    // m_process is null when the start itself failed in open(). close() waits for the process
    // thread, hence the ban on destroying the connection from a handler.
    if (m_process && !m_process->ended()) close(k_exit_grace);
    // Members are destroyed in reverse order of declaration, so m_pending and m_mutex would go
    // before m_process, whose callbacks use them through a raw pointer. The explicit reset makes
    // the process go first.
    m_process.reset();
}

// Also counts a Browser.close from request_close that has not been answered.
std::size_t DevToolsConnection::waiting_replies() {
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

std::int64_t DevToolsConnection::allocate_id() {
    for (;;) {
        std::int64_t id = m_next_id;
        // After 999999 comes 1, as 1000000 already belongs to the caller's ids. After a wrap, an
        // old command may still hold an id, so the loop goes on to the next free one.
        m_next_id = m_next_id + 1 >= k_first_pass_through_id ? 1 : m_next_id + 1;
        if (!m_pending.contains(id)) return id;
    }
}

Result<std::int64_t> DevToolsConnection::send(std::string_view method, Json params,
                                              std::optional<std::string> session_id, ReplyHandler on_reply,
                                              std::optional<std::chrono::milliseconds> timeout) {
    std::int64_t id;
    {
        std::lock_guard lock(m_mutex);
        // Checked under the same lock that adds the entry. on_end sets m_ended and empties
        // m_pending in one locked step, so a command is either refused here or answered there,
        // never left waiting.
        if (m_ended) return fail(m_end_reason);
        id = allocate_id();
        Pending pending{std::move(on_reply), std::nullopt, session_id.value_or(std::string())};
        if (timeout) pending.deadline = std::chrono::steady_clock::now() + *timeout;
        // The entry must exist before the message is written: the reply can reach on_message
        // before m_process->send() returns, and would be dropped as unknown.
        m_pending.emplace(id, std::move(pending));
    }
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    if (!params.is_null()) message["params"] = std::move(params);
    if (session_id) message["sessionId"] = *session_id;
    // A deadline is watched by the process thread's tick: it must see this one.
    auto sent = m_process->send(json::dump(message), timeout.has_value());
    if (!sent) {
        // A closed pipe means the end is on its way (the process is reaped
        // after it): the end answers this command with its reason, which the
        // refusal cannot know yet.
        const bool ending = m_process->closed();
        std::lock_guard lock(m_mutex);
        // Already answered (Ended) when the end came in between: that answer stands.
        if (ending || !m_pending.contains(id)) return id;
        // Destroys on_reply uncalled: the caller learns of the refusal from the return value
        // alone.
        m_pending.erase(id);
        return fail(std::move(sent).error());
    }
    return id;
}

DevToolsResult DevToolsConnection::call(std::string_view method, Json params, std::optional<std::string> session_id,
                                        std::chrono::milliseconds timeout) {
    assert(!m_process->on_process_thread() && "call() would wait for its own thread");
    auto [tx, rx] = runtime::oneshot<DevToolsResult>();
    auto sent = send(
        method, std::move(params), std::move(session_id),
        [tx = std::move(tx)](DevToolsResult reply) mutable { (void)std::move(tx).send(std::move(reply)); }, timeout);
    if (!sent) return std::unexpected(DevToolsError{DevToolsFailure::Ended, 0, sent.error().to_string()});
    // Has no limit of its own. It relies on on_tick to expire the deadline given to send(), or on
    // on_end, and both run on the process thread; waiting there would block the very answer it
    // needs.
    auto reply = rx.wait();
    if (!reply) return std::unexpected(DevToolsError{DevToolsFailure::Ended, 0, "the Chromium process has ended"});
    return std::move(*reply);
}

// Nothing is recorded for these messages, so they have no deadline and get no Ended answer: a
// caller must treat on_end as the end of what it still waits for.
Result<void> DevToolsConnection::send_pass_through(std::string_view text, std::optional<std::string_view> session_id) {
    auto invalid = [](std::string_view why) { return fail("invalid pass-through DevTools message: {}", why); };
    if (text.size() > k_max_message_bytes) return invalid("longer than 67108864 bytes");
    // Parsed only to check it. What goes out is built from the original text, not from this value.
    auto parsed = parse_pipe_message(text);
    if (!parsed) return invalid(parsed.error().to_string());
    const Json& message = *parsed;
    auto id = connection_integer_id(message);
    // A lower id, such as 999999, could match one of our own waiting commands and hand its handler
    // a foreign reply.
    if (!id || *id < k_first_pass_through_id || *id > k_max_message_id) {
        return invalid("\"id\" must be an integer from 1000000 to 2147483647");
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return invalid("\"method\" must be a string");
    auto params = message.find("params");
    // An explicit "params":null is refused too; leave the member out instead.
    if (params != message.end() && !params->is_object()) return invalid("\"params\" must be an object");
    if (!session_id) return ended_reason(m_process->send(std::string(text)));
    // Appending ours would give the object two "sessionId" members.
    if (message.contains("sessionId")) return invalid("it names a session of its own");
    // The caller's bytes stay as they are; the session goes before the closing brace.
    std::string_view body = util::text::trim(text);
    // Trimming makes the closing brace the last byte, so cutting one byte is enough. The checks
    // above guarantee an "id", so the added comma always follows a member:
    // {"id":1000000,"method":"M"} with session S becomes
    // {"id":1000000,"method":"M","sessionId":"S"}.
    std::string wire(body.substr(0, body.size() - 1));
    wire += ",\"sessionId\":";
    wire += json::dump(Json(std::string(*session_id)));
    wire += '}';
    return ended_reason(m_process->send(std::move(wire)));
}

// Between the refusal and on_end the reason is not recorded yet; the pipe's own failure is then
// returned.
Result<void> DevToolsConnection::ended_reason(Result<void> sent) {
    if (sent) return sent;
    std::lock_guard lock(m_mutex);
    if (m_ended) return fail(m_end_reason);
    return sent;
}

void DevToolsConnection::request_close(std::chrono::milliseconds grace) {
    std::int64_t id;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        id = allocate_id();
        // Its answer, if any, is expected: nothing to do with it.
        m_pending.emplace(id, Pending{ReplyHandler([](DevToolsResult) {}), std::nullopt, {}});
    }
    Json message = Json::object();
    message["id"] = id;
    message["method"] = "Browser.close";
    m_process->request_stop(json::dump(message), grace);
}

void DevToolsConnection::close(std::chrono::milliseconds grace) {
    assert(!m_process->on_process_thread() && "close() would wait for its own thread");
    request_close(grace);
    // No message here, since request_close has already handed over Browser.close.
    m_process->stop({}, grace);
}

// Also takes the error replies that on_unreadable makes up. A message with an "id" is treated as a
// reply even if it names a method too.
void DevToolsConnection::on_message(Json message, PipePicture picture) {
    if (message.contains("id")) {
        auto id = connection_integer_id(message);
        if (!id) {
            log::warn(k_connection_log_target, "dropped a DevTools reply without an integer id");
            return;
        }
        if (*id >= k_first_pass_through_id) {
            if (m_handlers.on_pass_through_reply) m_handlers.on_pass_through_reply(message);
            return;
        }
        ReplyHandler handler;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_pending.find(*id);
            if (it == m_pending.end()) {
                log::debug(k_connection_log_target, "dropped a DevTools reply to {} (late or unknown)", *id);
                return;
            }
            // Moved out and erased under the lock, then called without it: a handler that calls
            // send() would otherwise lock m_mutex twice on one thread.
            handler = std::move(it->second.on_reply);
            m_pending.erase(it);
        }
        if (handler) handler(connection_reply_result(message));
        return;
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        log::warn(k_connection_log_target, "dropped a DevTools message with neither an id nor a method");
        return;
    }
    DevToolsEvent event;
    event.method = method->get<std::string>();
    event.session_id = connection_string_member(message, "sessionId");
    auto params = message.find("params");
    event.params = params != message.end() && params->is_object() ? std::move(*params) : Json::object();
    event.picture = std::move(picture);
    // Done before on_event, so a handler told of the detachment finds that session's waiting
    // commands already answered.
    if (event.method == "Target.detachedFromTarget") {
        const auto detached = event.params.find("sessionId");
        // An empty id stands for the browser's own session in m_pending, so letting it through
        // would fail every waiting browser command.
        if (detached != event.params.end() && detached->is_string() && !detached->get<std::string>().empty()) {
            answer_detached(detached->get<std::string>());
        }
    }
    if (m_handlers.on_event) m_handlers.on_event(std::move(event));
}

void DevToolsConnection::answer_detached(const std::string& session) {
    // Collected first and called after the lock, since a handler may send and so change the map
    // being walked.
    std::vector<ReplyHandler> dropped;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->second.session != session) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second.on_reply));
            it = m_pending.erase(it);
        }
    }
    // Chromium's own answer to a command on a session it no longer has.
    constexpr int k_no_session = -32001;
    for (auto& handler : dropped) {
        if (handler) {
            handler(std::unexpected(
                DevToolsError{DevToolsFailure::Protocol, k_no_session, "the session was detached before it answered"}));
        }
    }
}

void DevToolsConnection::on_unreadable(const PipeMessage& message) {
    constexpr int k_server_error = -32000;
    // The parser's text quotes what it read, which may be long and is a page's
    // own text.
    constexpr std::size_t k_why_characters = 300;
    const MessageEnvelope& envelope = message.envelope;
    if (message.kind == PipeMessage::Kind::TooDeep && !envelope.id) {
        log::warn(k_connection_log_target, "dropped a DevTools event nested deeper than {} levels",
                  k_max_message_depth);
        return;
    }
    std::string why;
    if (message.kind == PipeMessage::Kind::TooDeep) {
        why = fmt::format("the answer is nested deeper than {} levels", k_max_message_depth);
    } else {
        const std::string detail =
            util::text::truncate_with_ellipsis(util::text::to_valid_utf8(message.why), k_why_characters);
        if (!envelope.id) {
            log::warn(k_connection_log_target, "dropped a DevTools message that could not be read: {}", detail);
            return;
        }
        why = "the answer could not be read: " + detail;
        log::warn(k_connection_log_target, "answered DevTools command {} with an error: {}", *envelope.id, why);
    }
    // Goes through on_message like a real reply, so the id picks the receiver: 7 reaches our
    // waiting handler as a Protocol error, 1000005 goes to on_pass_through_reply. An id no longer
    // waiting is dropped as late.
    Json reply = Json::object();
    reply["id"] = *envelope.id;
    reply["error"] = Json{{"code", k_server_error}, {"message", why}};
    if (!envelope.session_id.empty()) reply["sessionId"] = envelope.session_id;
    on_message(std::move(reply));
}

// Expires commands whose deadline is at or before `now` and returns the earliest one left, or
// nullopt if none has a deadline. With now at 100 and deadlines at 90, 150 and 120, the first
// expires and 120 is returned.
std::optional<ChromiumProcess::TimePoint> DevToolsConnection::on_tick(ChromiumProcess::TimePoint now) {
    std::vector<std::pair<std::int64_t, ReplyHandler>> expired;
    std::optional<ChromiumProcess::TimePoint> next;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->second.deadline && *it->second.deadline <= now) {
                expired.emplace_back(it->first, std::move(it->second.on_reply));
                it = m_pending.erase(it);
                continue;
            }
            if (it->second.deadline && (!next || *it->second.deadline < *next)) next = it->second.deadline;
            ++it;
        }
    }
    for (auto& [id, handler] : expired) {
        if (handler) handler(std::unexpected(DevToolsError{DevToolsFailure::Timeout, 0, "no answer in time"}));
    }
    // Computed before the handlers ran, so it misses a command they sent with a timeout; send()
    // tells the process about that one itself.
    return next;
}

void DevToolsConnection::on_end(const ChromiumEnd& end) {
    std::string reason = end.reason;
    // Goes into m_end_reason and the Ended answers; on_end's receiver gets `end` without it.
    if (end.exit_code == k_exit_profile_in_use) reason += " (the profile is in use by another Chromium)";
    std::unordered_map<std::int64_t, Pending> pending;
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_end_reason = reason;
        // Taken whole, so that handlers run unlocked. A handler that calls send() now is refused
        // with m_end_reason rather than added to a map nobody will answer.
        pending.swap(m_pending);
    }
    for (auto& [id, p] : pending) {
        if (p.on_reply) p.on_reply(std::unexpected(DevToolsError{DevToolsFailure::Ended, 0, reason}));
    }
    // Runs after the loop, so the waiting commands have had their answers. If Browser.getVersion
    // never succeeded, the caller hears of the end only through open()'s failure.
    if (m_opened && m_handlers.on_end) m_handlers.on_end(end);
}

}  // namespace bc::platform::cef::chromium
