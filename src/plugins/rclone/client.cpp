/*
 * Talks to an rclone remote-control server over HTTP, with JSON bodies, and follows the jobs it
 * starts there. Requests go out through post_raw; post_json_text adds the status and JSON checks,
 * and the decode functions turn the text into structs. Longer work is started as a job, then
 * polled through job/status at a slowing pace until it ends, is cancelled or runs out of time. A
 * job given up by wait_for_long_job is stopped and watched to its end, and reported as Unclean
 * when that end can't be confirmed. Markers in a Failure tell callers which kind of failure they
 * have.
 */
#include "plugins/rclone/client.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "plugins/rclone/strict_json.hpp"
#include "util/base64.hpp"

namespace bc::plugins::rclone::client {
namespace {

constexpr std::string_view user_name = "brindlecourt";
constexpr std::size_t read_chunk = 64 * 1024;

// An unlisted status gives an empty phrase, which status_text takes as the sign to print the
// number alone.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// A reply and a cancel that are both ready: either may win.
bool cancel_wins_tie() {
    // One generator per thread, so concurrent waits need no lock; the lowest bit decides.
    thread_local std::minstd_rand bits{std::random_device{}()};
    return (bits() & 1u) != 0;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Turns the parser's exception into a Failure; post_json_text calls it to get the wording of a
// syntax error.
Result<nlohmann::json> parse_reply(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// A key that is present but null still fails, as a type error: get<T>() throws for null with the
// number and bool types used here.
template <class T>
Result<T> required(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return fail("missing field `{}`", key);
    try {
        return it->get<T>();
    } catch (const std::exception&) {
        return fail("invalid type of field `{}`", key);
    }
}

// An absent key and an explicit null both give an empty optional; a value of another type is an
// error rather than being ignored.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail("invalid type of field `{}`", key);
    return std::optional<std::string>(it->get<std::string>());
}

// A mismatch needs both ids. With "a" in the job and "b" in the status the answer is false; with
// "a" and no id in the status it is true, so a server that sends no executeId still works.
bool same_instance(const AsyncJob& job, const JobStatus& status) {
    return !job.execute_id || !status.execute_id || *job.execute_id == *status.execute_id;
}

constexpr std::string_view other_instance = "rclone async job belongs to a different process instance";

// The pause before a job's status is asked again: most jobs (a folder made, a
// listing of a root) end within tens of milliseconds, so the first pauses are
// short, doubling up to one question a second for a long job.
class StatusPace {
public:
    // Returns the current pause and doubles the stored one: 20, 40, 80, 160, 320, 640 ms, then
    // 1000 ms, since 1280 is cut to the limit. The one-second pace is thus reached after 1.26 s of
    // pauses.
    Clock::duration next() {
        const auto pause = m_pause;
        m_pause = std::min<Clock::duration>(m_pause * 2, std::chrono::seconds(1));
        return pause;
    }

private:
    Clock::duration m_pause = std::chrono::milliseconds(20);
};

}  // namespace

// The path follows the host and port in the URL and also names the endpoint in error messages.
// There is no default case, so a new enumerator needs its own line here or it falls through to the
// empty path.
std::string_view endpoint_path(RcEndpoint endpoint) {
    switch (endpoint) {
        case RcEndpoint::FscacheClear: return "fscache/clear";
        case RcEndpoint::OperationsStat: return "operations/stat";
        case RcEndpoint::OperationsList: return "operations/list";
        case RcEndpoint::OperationsMkdir: return "operations/mkdir";
        case RcEndpoint::OperationsCopyfile: return "operations/copyfile";
        case RcEndpoint::SyncBisync: return "sync/bisync";
        case RcEndpoint::JobStatus: return "job/status";
        case RcEndpoint::JobStop: return "job/stop";
        case RcEndpoint::CoreStats: return "core/stats";
        case RcEndpoint::CoreQuit: return "core/quit";
        case RcEndpoint::CoreVersion: return "core/version";
        case RcEndpoint::CorePid: return "core/pid";
        case RcEndpoint::RcNoopauth: return "rc/noopauth";
        case RcEndpoint::ConfigCreate: return "config/create";
    }
    return "";
}

// Caps the whole request, not the job behind it. Starting a job just returns its number, so 3 s is
// enough there, while a job/status reply can carry the job's full output and gets 30 s.
std::chrono::milliseconds endpoint_timeout(RcEndpoint endpoint) {
    return endpoint == RcEndpoint::JobStatus ? std::chrono::seconds(30) : std::chrono::seconds(3);
}

// 404 gives "404 Not Found"; 299 has no phrase in the table and gives "299".
std::string status_text(long status) {
    const auto phrase = reason_phrase(status);
    return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

// Looks at the message and the contexts, so a marker is still found after post_raw has wrapped it.
// The whole text must be equal; a marker inside a longer sentence doesn't count.
bool has_marker(const Failure& failure, std::string_view text) {
    if (failure.message() == text) return true;
    return std::any_of(failure.contexts().begin(), failure.contexts().end(),
                       [&](const std::string& c) { return c == text; });
}

Failure marker(std::string_view text) { return Failure(std::string(text)); }

net::http::ClientOptions rc_client_options() {
    net::http::ClientOptions options;
    options.buffer_bytes = 1024 * 1024;
    return options;
}

// The jobid is required, as it is what later status and stop requests send; executeId may be
// missing, and same_instance then lets the job match.
Result<AsyncJob> decode_async_job(std::string_view text) {
    auto object = BC_TRY(parse_strict_object(text));
    AsyncJob job;
    job.jobid = BC_TRY(required<std::int64_t>(object, "jobid"));
    job.execute_id = BC_TRY(optional_text(object, "executeId"));
    return job;
}

Result<JobStatus> decode_job_status(std::string_view text, OutputSink* sink) {
    // wait_for_long_job passes the same sink for each poll, so begin() marks where a new reply
    // starts, ahead of the parse that feeds it.
    if (sink != nullptr) sink->begin();
    auto object = BC_TRY(parse_strict_object(text, "output", sink));
    JobStatus status;
    status.execute_id = BC_TRY(optional_text(object, "executeId"));
    status.finished = BC_TRY(required<bool>(object, "finished"));
    status.success = BC_TRY(required<bool>(object, "success"));
    // A missing group becomes "", for which classify_job_failure has no statistics to ask and
    // answers Attention.
    status.group = BC_TRY(optional_text(object, "group")).value_or("");
    if (auto it = object.find("output"); it != object.end()) status.output = std::move(*it);
    return status;
}

// The three fields are required: a reply lacking one is a decode error, which classify_job_failure
// treats as Attention, not as zero errors.
Result<JobStats> decode_job_stats(std::string_view text) {
    auto object = BC_TRY(parse_strict_object(text));
    JobStats stats;
    stats.errors = BC_TRY(required<std::uint64_t>(object, "errors"));
    stats.retry_error = BC_TRY(required<bool>(object, "retryError"));
    stats.fatal_error = BC_TRY(required<bool>(object, "fatalError"));
    return stats;
}

// The authorization header is built once here and reused by post_raw for each request.
Result<std::unique_ptr<RcloneClient>> RcloneClient::make(RcAddress address, const Secret& password) {
    auto http = BC_TRY(net::http::Client::make(rc_client_options()));
    std::string credentials = fmt::format("{}:{}", user_name, password.view());
    Secret authorization("Basic " + util::base64::encode(credentials));
    // The joined name and password sit in an ordinary string, so it is wiped as soon as the header
    // value exists.
    wipe_string(credentials);
    return std::unique_ptr<RcloneClient>(
        new RcloneClient(std::move(address), password.clone(), std::move(authorization), std::move(http)));
}

// A status outside 200 to 299 is not an error here: the reply comes back with that status and an
// empty body, and the caller must check it. Connection, size and read failures come back as a
// Failure naming the endpoint.
Result<RawReply> RcloneClient::post_raw(RcEndpoint endpoint, const std::optional<Body>& body,
                                        Clock::time_point deadline, CancelSlot* cancel) {
    const auto path = endpoint_path(endpoint);
    auto url = net::http::Url::parse(fmt::format("http://{}:{}/{}", m_address.host, m_address.port, path));
    if (!url) return fail(std::move(url).error().context(fmt::format("failed to call rclone RC endpoint {}", path)));
    net::http::Request request{.method = "POST", .url = std::move(*url)};
    if (body) {
        try {
            request.body = body->dump();
        } catch (const std::exception& e) {
            // dump() throws on strings that are not valid UTF-8, so such a body is refused before
            // anything is sent.
            return fail(Failure(e.what()).context(fmt::format("failed to encode rclone RC endpoint {}", path)));
        }
        request.headers.emplace_back("content-type", "application/json");
    }
    // The client wipes its copy of a sensitive header once it is sent.
    request.headers.emplace_back("Authorization", std::string(m_authorization.view()));
    request.no_proxy = true;
    request.connect_timeout = std::chrono::seconds(1);
    // Matters for job/status; the other endpoints reach their 3 s total before a 5 s stall can
    // count.
    request.stall_timeout = std::chrono::seconds(5);
    auto total = endpoint_timeout(endpoint);
    // time_point::max() means no deadline. Otherwise the shorter limit wins: job/status with 12 s
    // left gets 12 s, not 30. Time already past would give a negative limit, so it is raised to 1
    // ms.
    if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        total = std::max(std::chrono::milliseconds(1), std::min(total, left));
    }
    request.total_timeout = total;
    request.max_body_bytes = max_reply_bytes;

    const auto call_failed = [&](Failure f) {
        return fail(std::move(f).context(fmt::format("failed to call rclone RC endpoint {}", path)));
    };
    auto started = m_http->start(std::move(request));
    if (!started) return call_failed(std::move(started).error());
    auto exchange = std::move(*started);
    // Declared after exchange so that it is destroyed first. Its destructor removes the hook and
    // waits for one that is running, so the raw pointer in the hook can't outlive the exchange;
    // swapping the two declarations would break this.
    CancelSlot::HookGuard hook;
    if (cancel != nullptr) {
        auto* raw = exchange.get();
        // If the slot has already fired or is empty, the hook runs right here and the exchange is
        // cancelled before its head is read.
        hook = cancel->on_fire([raw] { raw->cancel(); });
    }
    auto head = exchange->head();
    if (!head) {
        // Going over max_body_bytes also shows up as a failed head or read, so oversized() is
        // asked before the plain error is passed on.
        if (exchange->oversized()) {
            return fail(
                marker(reply_too_large_marker).context(fmt::format("failed to read rclone RC endpoint {}", path)));
        }
        return call_failed(std::move(head).error());
    }
    RawReply reply;
    reply.status = (*head)->status;
    if (!is_2xx(reply.status)) return reply;
    for (;;) {
        auto chunk = exchange->read(read_chunk);
        if (!chunk) {
            auto why = exchange->oversized() ? marker(reply_too_large_marker) : std::move(chunk).error();
            return fail(std::move(why).context(fmt::format("failed to read rclone RC endpoint {}", path)));
        }
        // A chunk result has two layers: a failed result is a read error, while a good result
        // holding no chunk is the end of the body.
        if (!*chunk) break;
        reply.body += **chunk;
    }
    return reply;
}

// Returns the body as text once the status is 2xx and the JSON is well formed, leaving the choice
// of decoder to the caller.
Result<std::string> RcloneClient::post_json_text(RcEndpoint endpoint, const std::optional<Body>& body,
                                                 Clock::time_point deadline, CancelSlot* cancel) {
    const auto path = endpoint_path(endpoint);
    auto reply = BC_TRY(post_raw(endpoint, body, deadline, cancel));
    if (!is_2xx(reply.status)) {
        return fail("rclone RC endpoint {} returned HTTP {}", path, status_text(reply.status));
    }
    // Checked without a tree (a listing's would be large); the parse that
    // fails names the fault.
    if (!nlohmann::json::accept(reply.body)) {
        auto parsed = parse_reply(reply.body);
        auto why = parsed ? Failure("invalid JSON") : std::move(parsed).error();
        return fail(std::move(why).context(fmt::format("failed to decode rclone RC endpoint {}", path)));
    }
    // The body is a member of a local, which a plain return would copy.
    return std::move(reply.body);
}

namespace {
// A failed request passes through unchanged, since post_json_text has already named the endpoint;
// a decoder's failure gets that context here.
template <class F>
auto decode_reply(RcEndpoint endpoint, Result<std::string> text, F decode) -> decltype(decode(std::string_view{})) {
    if (!text) return std::unexpected(std::move(text).error());
    auto decoded = decode(*text);
    if (!decoded) {
        return fail(std::move(decoded).error().context(
            fmt::format("failed to decode rclone RC endpoint {}", endpoint_path(endpoint))));
    }
    return decoded;
}
}  // namespace

// Success means a 2xx reply with well-formed JSON; the content is dropped.
Result<void> RcloneClient::clear_cache() {
    BC_TRY(post_json_text(RcEndpoint::FscacheClear, Body::object()));
    return {};
}

Result<void> RcloneClient::config_create(const std::string& name, const std::string& type, const Body& parameters) {
    Body body = {{"name", name},
                 {"type", type},
                 {"parameters", parameters},
                 {"opt", {{"nonInteractive", true}, {"obscure", false}}}};
    BC_TRY(post_json_text(RcEndpoint::ConfigCreate, body));
    return {};
}

Result<JobStatus> RcloneClient::job_status(const AsyncJob& job, Clock::time_point deadline, CancelSlot* cancel,
                                           OutputSink* sink) {
    return decode_reply(RcEndpoint::JobStatus,
                        post_json_text(RcEndpoint::JobStatus, Body{{"jobid", job.jobid}}, deadline, cancel),
                        [sink](std::string_view text) { return decode_job_status(text, sink); });
}

// Takes no cancel slot: a start cut off midway could leave a job running whose number was never
// received.
Result<AsyncJob> RcloneClient::start_job(RcEndpoint endpoint, const Body& body) {
    return decode_reply(endpoint, post_json_text(endpoint, body), decode_async_job);
}

// Three results: a job, an empty optional when cancelled before the request was sent, or a Failure
// with unclean_job_marker, because after a failed start nobody can tell whether the job exists.
Result<std::optional<AsyncJob>> RcloneClient::start_operation(CancelSlot& cancel, RcEndpoint endpoint,
                                                              const Body& body) {
    if (cancel.cancellation_requested()) return std::optional<AsyncJob>{};
    auto job = start_job(endpoint, body);
    // The start's own error may echo the request (token included): dropped.
    if (!job) return fail(marker(unclean_job_marker));
    return std::optional<AsyncJob>(*job);
}

// Giving up here ends the waiting, not the job: after Cancelled or TimedOut it may still run, and
// the caller has to call stop_and_wait_for_job if it must end.
Result<JobWaitOutcome> RcloneClient::wait_for_job(const AsyncJob& job, Clock::time_point deadline, CancelSlot& cancel) {
    StatusPace pace;
    ++m_jobs_waited;
    for (;;) {
        if (cancel.cancellation_requested()) return JobWaitOutcome::Cancelled;
        if (Clock::now() >= deadline) return JobWaitOutcome::TimedOut;
        auto status = job_status(job, deadline, &cancel);
        // Asked again because a cancel during the request aborts it through the hook; without this
        // the abort would be reported as a request error.
        const bool cancelled = cancel.cancellation_requested();
        // When the reply wins the tie, a finished job still gives its real result. An unfinished
        // one goes on to wait_until, which returns true at once because the slot is now empty.
        if (cancelled && (!status || cancel_wins_tie())) return JobWaitOutcome::Cancelled;
        if (!status) {
            // The request's time limit is cut to the deadline, so a failure at that point counts
            // as a timeout.
            if (Clock::now() >= deadline) return JobWaitOutcome::TimedOut;
            return std::unexpected(std::move(status).error());
        }
        if (!same_instance(job, *status)) return fail(std::string(other_instance));
        if (status->finished) return status->success ? JobWaitOutcome::Succeeded : JobWaitOutcome::Failed;
        // Never sleeps past the deadline: with 300 ms left, a 640 ms pause becomes 300 ms.
        const auto pause = std::min(Clock::now() + pace.next(), deadline);
        if (cancel.wait_until(pause)) return JobWaitOutcome::Cancelled;
    }
}

// Has no overall deadline, so a job may run for hours; each status request keeps its own 30 s
// limit. Exits that leave the job possibly running go through cleanup_outcome.
LongJobOutcome RcloneClient::wait_for_long_job(const AsyncJob& job, CancelSlot& cancel, OutputSink* sink) {
    using Kind = LongJobOutcome::Kind;
    StatusPace pace;
    ++m_jobs_waited;
    for (;;) {
        if (cancel.cancellation_requested()) return cleanup_outcome(job, {Kind::Cancelled, {}, {}});
        auto status = job_status(job, Clock::time_point::max(), &cancel, sink);
        const bool cancelled = cancel.cancellation_requested();
        if (cancelled && (!status || cancel_wins_tie())) return cleanup_outcome(job, {Kind::Cancelled, {}, {}});
        if (!status) {
            // Kept apart from other failed status requests so the caller can tell that the reply's
            // size was the cause.
            const bool too_large = has_marker(status.error(), reply_too_large_marker);
            return cleanup_outcome(job, {Kind::Failed, {}, JobFailureClass::Retryable, too_large});
        }
        // No stop is sent here: the number would address a job of the other rclone process.
        if (!same_instance(job, *status)) return {Kind::Unclean, {}, {}};
        if (status->finished && status->success) return {Kind::Completed, std::move(status->output), {}};
        if (status->finished) return {Kind::Failed, {}, classify_job_failure(*status)};
        if (cancel.wait_until(Clock::now() + pace.next())) {
            return cleanup_outcome(job, {Kind::Cancelled, {}, {}});
        }
    }
}

// Asks for the statistics of the job's group, and the order of the tests decides: fatal comes
// before retry, retry before the error count. Two errors with retryError set give Retryable, two
// without it give Attention, and none give Clean. Missing statistics count as Attention.
JobFailureClass RcloneClient::classify_job_failure(const JobStatus& status) {
    if (status.group.empty()) return JobFailureClass::Attention;
    auto stats = decode_reply(RcEndpoint::CoreStats,
                              post_json_text(RcEndpoint::CoreStats, Body{{"group", status.group}, {"short", true}}),
                              decode_job_stats);
    if (!stats || stats->fatal_error) return JobFailureClass::Attention;
    if (stats->retry_error) return JobFailureClass::Retryable;
    return stats->errors > 0 ? JobFailureClass::Attention : JobFailureClass::Clean;
}

// The planned outcome stands only if the job is seen to finish within 5 s; otherwise it is
// replaced by Unclean, and its failure class and size flag are lost.
LongJobOutcome RcloneClient::cleanup_outcome(const AsyncJob& job, LongJobOutcome planned) {
    if (stop_and_wait_for_job(job, Clock::now() + std::chrono::seconds(5))) return planned;
    return {LongJobOutcome::Kind::Unclean, {}, {}};
}

// Succeeds once the job reports finished, whether or not the job itself succeeded. The wait takes
// no cancel slot, as it often runs after the slot has fired, and so sleeps plainly between polls.
Result<void> RcloneClient::stop_and_wait_for_job(const AsyncJob& job, Clock::time_point deadline) {
    const auto not_finished = [] { return fail("rclone remote job did not finish after stop"); };
    if (Clock::now() >= deadline) return not_finished();
    BC_TRY(post_json_text(RcEndpoint::JobStop, Body{{"jobid", job.jobid}}, deadline));
    StatusPace pace;
    for (;;) {
        if (Clock::now() >= deadline) return not_finished();
        auto status = job_status(job, deadline);
        if (!status) {
            if (Clock::now() >= deadline) return not_finished();
            return std::unexpected(std::move(status).error());
        }
        if (!same_instance(job, *status)) return fail(std::string(other_instance));
        if (status->finished) return {};
        const auto pause = std::min(Clock::now() + pace.next(), deadline);
        std::this_thread::sleep_until(pause);
    }
}

// True means done, false means cancelled, before or during the job. The body must make rclone
// answer with a job number, as mkdir and copy_file do with "_async".
Result<bool> RcloneClient::run_operation(CancelSlot& cancel, RcEndpoint endpoint, Body body) {
    auto job = BC_TRY(start_operation(cancel, endpoint, body));
    if (!job) return false;
    auto outcome = wait_for_long_job(*job, cancel);
    switch (outcome.kind) {
        case LongJobOutcome::Kind::Completed: return true;
        case LongJobOutcome::Kind::Cancelled: return false;
        case LongJobOutcome::Kind::Unclean: return fail(marker(unclean_job_marker));
        case LongJobOutcome::Kind::Failed:
            // Only Retryable gets a marker; a Clean failure ends in the same error as Attention.
            if (outcome.failure == JobFailureClass::Retryable) return fail(marker(retryable_job_marker));
            return fail("rclone RC operation requires attention");
    }
    return fail("rclone RC operation requires attention");
}

Result<bool> RcloneClient::mkdir(CancelSlot& cancel, const Body& fs, const std::string& remote) {
    return run_operation(cancel, RcEndpoint::OperationsMkdir, Body{{"_async", true}, {"fs", fs}, {"remote", remote}});
}

Result<bool> RcloneClient::copy_file(CancelSlot& cancel, const std::string& src_fs, const std::string& src_remote,
                                     const Body& dst_fs, const std::string& dst_remote) {
    return run_operation(cancel, RcEndpoint::OperationsCopyfile,
                         Body{{"_async", true},
                              {"dstFs", dst_fs},
                              {"dstRemote", dst_remote},
                              {"srcFs", src_fs},
                              {"srcRemote", src_remote}});
}

// Sends the body as given, so the caller puts "_async" in it and then waits for the returned job
// itself.
Result<std::optional<AsyncJob>> RcloneClient::start_bisync(CancelSlot& cancel, const Body& body) {
    return start_operation(cancel, RcEndpoint::SyncBisync, body);
}

}  // namespace bc::plugins::rclone::client
