#pragma once

// Our client of the PostHog capture protocol, the settings it is built from,
// and the installation's stable identity (analytics/installation.json under
// the local data folder). Logs under the target "analytics::client"; never
// logs an event, a property, an id or the configured host.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::analytics::client {

// A finished event as it is queued and sent. The timestamp (RFC 3339 UTC
// with milliseconds) and the uuid (version 4) are stamped at capture.
struct ClientEvent {
    std::string event;
    std::string distinct_id;
    Json properties = Json::object();
    std::string timestamp;
    std::string uuid;
};

// "2026-12-18T00:49:45.123Z".
std::string rfc3339_now();

struct ClientOptions {
    std::string api_key;
    // Scheme, host, port and path, without a trailing "/": events go to
    // "{host}/batch/".
    std::string host;
    std::chrono::milliseconds request_timeout{3000};
    // What shutdown() may take to deliver what the client still holds.
    std::chrono::milliseconds shutdown_timeout{2000};
    // A batch leaves when this many wait, or `flush_interval` after the
    // oldest of them was captured.
    std::size_t batch_size = 100;
    std::chrono::milliseconds flush_interval{2000};
    // Events held at most; a full buffer drops the new event.
    std::size_t buffer_capacity = 1000;
    // Waits before the retries of a batch answered 5xx or not answered.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(2)};
    // PEM certificates trusted besides the system's (the tests' authority).
    std::string extra_ca_pem;
};

// Checks the host: https, or http on a loopback address (127.0.0.0/8, ::1,
// "localhost"); no user name, password, query or fragment. The reason names
// the rule, never the text, so no secret in it reaches a log.
Result<void> check_host(std::string_view host);

// The request body of one batch: {"api_key","batch":[{"event","distinct_id",
// "properties","timestamp","uuid"}, ...]}.
std::string batch_body(std::string_view api_key, const std::vector<ClientEvent>& events);

namespace detail {
struct Sender;
}

class Client {
public:
    // Refuses a host that check_host refuses, an empty key, and a broken
    // extra authority; starts the thread "analytics-send".
    static Result<std::unique_ptr<Client>> make(ClientOptions options);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Shuts down (see shutdown()).
    ~Client();

    // Hands the event to the sender without waiting: never blocks on the
    // network. False when the buffer is full or the client is shut down
    // (the event is dropped). Any thread.
    bool capture(ClientEvent event);
    // Delivers what the client holds within `shutdown_timeout`, aborts the
    // transfer in flight at the deadline, drops the rest and joins the
    // sender. Idempotent; any thread but the sender's.
    void shutdown();
    // Events waiting in the buffer (not the batch in flight).
    std::size_t buffered() const;

private:
    explicit Client(std::shared_ptr<detail::Sender> sender) : m_sender(std::move(sender)) {}
    std::shared_ptr<detail::Sender> m_sender;
};

// The client's key and host from the environment and the built-in settings.
struct Settings {
    // getenv-like: the variable's value or nullptr.
    std::function<const char*(const char*)> getenv;
    std::optional<std::string> built_in_key;
    std::optional<std::string> built_in_host;
    std::string extra_ca_pem;
};

// The process environment and the build's settings (both empty in the
// shipped build).
Settings process_settings();

// The client, or none when the key or the host is not configured (a set but
// blank variable counts as not configured), or when the options are refused
// (warning "[analytics] invalid PostHog configuration: {reason}").
std::unique_ptr<Client> analytics_client(const Settings& settings);
std::unique_ptr<Client> analytics_client();

struct Installation {
    std::string id;
    bool first_launch = false;
};

// The most installation.json may hold; a larger file is invalid.
inline constexpr std::size_t max_installation_file_bytes = 64 * 1024;

// The installation id from `<local data folder>/analytics/installation.json`,
// or a new UUID v4 written there atomically (first launch). Without a
// folder (nullopt): an ephemeral id. Never fails; warnings
// "[analytics] app_local_data_dir unavailable; using ephemeral distinct_id"
// and "[analytics] failed to persist distinct_id: {}".
Installation resolve_installation(const std::optional<std::filesystem::path>& local_data_folder);

// Reads an installation file's text: an object whose `installation_id` is a
// string (the key once; other keys skipped), or an array of that one string;
// only white space around it. Nothing (no reason) otherwise.
std::optional<std::string> read_installation_file(std::string_view text);

// The bytes the file is written with.
std::string installation_file_text(std::string_view id);

}  // namespace bc::analytics::client
