#pragma once

// Error reporting to a server that speaks the Sentry protocol, only with the
// user's statistics consent.
//
// One process-wide client, made current by init() and kept until the process
// exits (its Guard is never dropped in a run; tests drop theirs). Events are
// produced on any thread: the producing thread fills in the standard fields,
// runs before_send() and queues the event (at most 100 are queued; further
// ones are dropped). One background thread, "sentry-sender", owns the
// connection and sends queued events as envelopes. Send failures are dropped
// quietly (a debug record).
//
// The endpoint is three settings read from the environment when init() runs:
// BRINDLECOURT_SENTRY_KEY (public key), BRINDLECOURT_SENTRY_HOST (host, with a
// port if needed; "http://" is accepted only for 127.0.0.1, localhost or
// [::1]) and BRINDLECOURT_SENTRY_PROJECT (numeric project id). There is no
// built-in endpoint: without all three (an empty value counts as unset)
// reporting is off and every reporting operation does nothing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/consent.hpp"
#include "lib/monitoring/dsn.hpp"
#include "lib/monitoring/event.hpp"
#include "util/log.hpp"

namespace bc::monitoring::sentry_client {

inline constexpr std::string_view log_target = "brindlecourt_lib::monitoring::sentry_client";
// Records of this target are panics, which the panic hook reports itself.
inline constexpr std::string_view panic_target = "panic";
// The consent marker: an event with this tag is sent whatever the consent.
inline constexpr std::string_view consent_tag = "own_consent";
inline constexpr std::string_view environment_name = "release";
inline constexpr std::chrono::milliseconds flush_timeout{3000};
inline constexpr std::size_t default_queue_capacity = 100;

inline constexpr const char* key_variable = "BRINDLECOURT_SENTRY_KEY";
inline constexpr const char* host_variable = "BRINDLECOURT_SENTRY_HOST";
inline constexpr const char* project_variable = "BRINDLECOURT_SENTRY_PROJECT";

// getenv-like: the variable's value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// "brindlecourt@<application version>".
std::string release_name();

struct ClientOptions {
    Dsn dsn;
    std::string release = release_name();
    std::string environment = std::string(environment_name);
    // How long dropping the guard waits for queued events.
    std::chrono::milliseconds shutdown_timeout = flush_timeout;
    std::size_t queue_capacity = default_queue_capacity;
};

class Client;

// Keeps the client current. Dropping it (tests only) stops being current,
// waits up to the shutdown timeout for queued events, then stops the sender.
class Guard {
public:
    explicit Guard(std::shared_ptr<Client> client);
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

private:
    void release() noexcept;
    std::shared_ptr<Client> m_client;
};

// The DSN text from the three settings, or nullopt when one is unset or empty.
std::optional<std::string> dsn_text_from_settings(const EnvLookup& env);

// Configures the client from the process environment and makes it current;
// no guard (reporting off) when the settings are missing or do not parse.
std::optional<Guard> init();
std::optional<Guard> init(const EnvLookup& env);
std::optional<Guard> init(ClientOptions options);

// Whether a client is current.
bool is_active();

// One record, target log_target: info "[monitoring] error reports (Sentry) are
// on: release=<r>, environment=<e>" with a client; else a warning that the DSN
// in BRINDLECOURT_SENTRY_* does not parse when the three settings are there;
// else info that no BRINDLECOURT_SENTRY_* setting is set.
void log_state();
void log_state(const EnvLookup& env);

// The filter every event passes before it is queued, on the producing thread:
// 1. removes the tag "own_consent", noting whether it was there;
// 2. without it, drops the event unless the consent is Granted;
// 3. removes the server name;
// 4. with a known installation id, replaces the user by {"id": <id>};
// 5. redacts credentials (redaction.hpp) in the message, exception values,
//    breadcrumb messages, tag values and extra strings.
// Reads the consent (acquire) and the installation id; takes no lock.
std::optional<Event> before_send(Event event);
// The same with the consent and installation id given (empty: unknown).
std::optional<Event> filter_event(Event event, analytics::consent::Consent consent, std::string_view installation_id);

// The error-level bridge: a logger that passes every record on to `inner`
// and, in addition, reports each error-level record whose target is not
// "panic" and which `inner` accepts. Accepts what `inner` accepts; flushing
// flushes `inner`.
std::shared_ptr<log::Logger> wrap_logger(std::shared_ptr<log::Logger> inner);

// Sets the installation id once (first writer wins; empty ids are ignored
// entirely), then rewrites the crash key "sentry".
void set_installation_id(std::string_view id);
// Empty until set.
std::string_view installation_id();

// The crash-report scope: compact JSON, keys in byte order, "environment"
// and "release" (null when absent) and, with an id, "user": {"id": <id>}.
std::string minidump_scope_json(const std::optional<std::string>& environment,
                                const std::optional<std::string>& release, std::string_view installation_id);
// Writes the current client's scope to the crash key "sentry"; nothing
// without a client.
void sync_minidump_scope();

// Captures an event through the current client: standard fields (id, time,
// release, environment, server name, contexts) are filled in where empty,
// then before_send decides. Whether the event was queued.
bool capture_event(Event event);
// The most bytes of a log record's message a report carries.
inline constexpr std::size_t max_report_message_bytes = 16'384;
// A log record as an exception report (type: the target, value: the message
// as util::text::log_excerpt gives it within max_report_message_bytes, so a
// record that quotes a flood of a value queues no flood).
bool capture_log_record(const log::Record& record);
// A panic as a fatal exception report with its stack.
bool capture_panic(std::string_view message, std::vector<Frame> frames);

// Waits until every queued event has been sent (or dropped by a failed send),
// at most `timeout`. Whether the queue emptied; false at once without a client.
bool flush(std::chrono::milliseconds timeout = flush_timeout);

namespace testing {
// Forgets the installation id. Only for tests, with no other thread reading it.
void reset_installation_id();
}  // namespace testing

}  // namespace bc::monitoring::sentry_client
