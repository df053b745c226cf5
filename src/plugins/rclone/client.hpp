#pragma once

// The remote-control client of one rclone daemon: JSON posts to its RC API on
// 127.0.0.1 with Basic credentials, and rclone's async jobs followed through
// "job/status". A client serves one daemon; a new port and password per start
// keep two daemons' jobs apart.
//
// Threads: every call blocks the calling thread (a runtime task or a blocking
// pool thread); a client is used by one thread at a time. Nothing here logs:
// RC replies echo their input (tokens included), so no body, job error or
// output ever reaches a log or an error text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http/client.hpp"
#include "plugins/rclone/cancel.hpp"
#include "plugins/rclone/secret.hpp"
#include "util/failure.hpp"

namespace bc::plugins::rclone::client {

// Request bodies: std::map keys, so members serialise in byte order ("_async"
// after upper-case keys).
using Body = nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class RcEndpoint : std::uint8_t {
    FscacheClear,
    OperationsStat,
    OperationsList,
    OperationsMkdir,
    OperationsCopyfile,
    SyncBisync,
    JobStatus,
    JobStop,
    CoreStats,
    CoreQuit,
    CoreVersion,
    CorePid,
    RcNoopauth,
    ConfigCreate,
};

std::string_view endpoint_path(RcEndpoint endpoint);
// 30 s for "job/status", 3 s for every other endpoint.
std::chrono::milliseconds endpoint_timeout(RcEndpoint endpoint);

// "503 Service Unavailable": the code and its standard reason phrase, from our
// own table ("599" alone for a code without one).
std::string status_text(long status);

// Marker failures, told apart with has_marker wherever they sit in a chain.
inline constexpr std::string_view unclean_job_marker = "rclone async job cleanup could not be confirmed";
inline constexpr std::string_view retryable_job_marker = "rclone job may be retried";
inline constexpr std::string_view reply_too_large_marker = "rclone RC reply exceeds 268435456 bytes";
inline constexpr std::uint64_t max_reply_bytes = 256ull * 1024 * 1024;
bool has_marker(const Failure& failure, std::string_view marker);
Failure marker(std::string_view marker);

// The RC address: always IPv4 127.0.0.1 with a non-zero port.
struct RcAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    friend bool operator==(const RcAddress&, const RcAddress&) = default;
};

// The settings of every RC client: no proxy at all (NOPROXY "*"), connect
// 1 s, stall 5 s, no redirects.
net::http::ClientOptions rc_client_options();

struct RawReply {
    long status = 0;
    std::string body;
};

// rclone 1.60 carries no executeId; the instance check runs only when both
// the job and the status have one.
struct AsyncJob {
    std::int64_t jobid = 0;
    std::optional<std::string> execute_id;
    friend bool operator==(const AsyncJob&, const AsyncJob&) = default;
};

struct JobStatus {
    std::optional<std::string> execute_id;
    bool finished = false;
    bool success = false;
    std::string group;
    nlohmann::json output;
};

struct JobStats {
    std::uint64_t errors = 0;
    bool retry_error = false;
    bool fatal_error = false;
};

// Takes a job's "output" as parse events instead of a tree, so a large output
// (a listing) is decoded straight into its records. `begin` is called before
// each status reply; the last reply's output is the one that counts. Every
// event answers true (a reply is always parsed whole).
class OutputSink : public nlohmann::json_sax<nlohmann::json> {
public:
    virtual void begin() = 0;
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

Result<AsyncJob> decode_async_job(std::string_view text);
// With a sink, `output` stays null and its events go to the sink.
Result<JobStatus> decode_job_status(std::string_view text, OutputSink* sink = nullptr);
Result<JobStats> decode_job_stats(std::string_view text);

enum class JobWaitOutcome : std::uint8_t { Succeeded, Failed, Cancelled, TimedOut };
enum class JobFailureClass : std::uint8_t { Retryable, Clean, Attention };

struct LongJobOutcome {
    enum class Kind : std::uint8_t { Completed, Failed, Cancelled, Unclean };
    Kind kind = Kind::Unclean;
    nlohmann::json output;
    JobFailureClass failure = JobFailureClass::Attention;
    // A status reply past the reply cap (a Retryable failure): a listing
    // reports it as too large.
    bool reply_too_large = false;
};

class RcloneClient {
public:
    // Fails only when the HTTP client cannot be built.
    static Result<std::unique_ptr<RcloneClient>> make(RcAddress address, const Secret& password);

    // One request; a transport failure is "failed to call rclone RC endpoint
    // {}". A fired `cancel` aborts the exchange in flight; `deadline` cuts the
    // endpoint's own total time-out shorter.
    Result<RawReply> post_raw(RcEndpoint endpoint, const std::optional<Body>& body = std::nullopt,
                              Clock::time_point deadline = Clock::time_point::max(), CancelSlot* cancel = nullptr);
    // 2xx and a body that parses as JSON; "rclone RC endpoint {} returned HTTP
    // {}", "failed to read rclone RC endpoint {}", "failed to decode rclone RC
    // endpoint {}".
    Result<std::string> post_json_text(RcEndpoint endpoint, const std::optional<Body>& body = std::nullopt,
                                       Clock::time_point deadline = Clock::time_point::max(),
                                       CancelSlot* cancel = nullptr);

    Result<void> clear_cache();
    // "config/create" of a named remote held in the daemon's memory.
    Result<void> config_create(const std::string& name, const std::string& type, const Body& parameters);
    Result<JobStatus> job_status(const AsyncJob& job, Clock::time_point deadline = Clock::time_point::max(),
                                 CancelSlot* cancel = nullptr, OutputSink* sink = nullptr);
    Result<AsyncJob> start_job(RcEndpoint endpoint, const Body& body);
    // None when cancellation was already requested (nothing sent); every
    // failure is the UncleanJob marker.
    Result<std::optional<AsyncJob>> start_operation(CancelSlot& cancel, RcEndpoint endpoint, const Body& body);
    Result<JobWaitOutcome> wait_for_job(const AsyncJob& job, Clock::time_point deadline, CancelSlot& cancel);
    // With a sink, a Completed outcome's output is in the sink, not the tree.
    LongJobOutcome wait_for_long_job(const AsyncJob& job, CancelSlot& cancel, OutputSink* sink = nullptr);
    JobFailureClass classify_job_failure(const JobStatus& status);
    LongJobOutcome cleanup_outcome(const AsyncJob& job, LongJobOutcome planned);
    // Bounded by `deadline` (the callers give 5 s): past it, "rclone remote
    // job did not finish after stop".
    Result<void> stop_and_wait_for_job(const AsyncJob& job, Clock::time_point deadline);
    // True when the job completed, false when cancelled.
    Result<bool> run_operation(CancelSlot& cancel, RcEndpoint endpoint, Body body);
    Result<bool> mkdir(CancelSlot& cancel, const Body& fs, const std::string& remote);
    Result<bool> copy_file(CancelSlot& cancel, const std::string& src_fs, const std::string& src_remote,
                           const Body& dst_fs, const std::string& dst_remote);
    Result<std::optional<AsyncJob>> start_bisync(CancelSlot& cancel, const Body& body);

    const RcAddress& address() const { return m_address; }
    // The jobs this client has waited for through their status (wait_for_job
    // and wait_for_long_job), for counting what a cycle polls.
    std::uint64_t jobs_waited() const { return m_jobs_waited; }

private:
    RcloneClient(RcAddress address, Secret password, Secret authorization, std::unique_ptr<net::http::Client> http)
        : m_address(std::move(address)), m_password(std::move(password)), m_authorization(std::move(authorization)),
          m_http(std::move(http)) {}

    RcAddress m_address;
    Secret m_password;
    // "Basic ..." of the password, made once.
    Secret m_authorization;
    std::unique_ptr<net::http::Client> m_http;
    std::uint64_t m_jobs_waited = 0;
};

}  // namespace bc::plugins::rclone::client
