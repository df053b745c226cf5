#pragma once

// Toasts as notifications of the desktop's server on the session bus
// (org.freedesktop.Notifications).
//
// Threads: one thread, "notify-bus", owns the bus connection and every sd-bus
// object; nothing of sd-bus leaves it. Callers post into a bounded queue (256
// shows; closes merged into a set) and wake the thread through an eventfd;
// they never wait on the bus, except `flush`, which waits at most its limit.
//
// Ordering: each post is stamped from one counter. A close or retain raises the
// stamp past every show posted before it, and the bus thread drops a show
// older than the last close of its identifier: in the queue, waiting behind a
// call of the same identifier, or on the screen once its Notify answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/notifications/toast_backend.hpp"
#include "runtime/thread_name.hpp"
#include "util/failure.hpp"

namespace bc::platform::os::notifications {

struct DbusOptions {
    // The session bus; none: toasts stay off (one warning).
    std::optional<std::string> address;
    // Notify's application name and the "desktop-entry" hint.
    std::string app_name;
    std::string desktop_entry;
    // Every call ends with an error after this (sd-bus would wait 25 s).
    std::chrono::milliseconds call_timeout{2000};
    // Reconnecting after a drop waits first_retry, then twice that each time
    // it fails, at most last_retry.
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds last_retry{30000};
};

// The session bus address: DBUS_SESSION_BUS_ADDRESS when set and not empty,
// else unix:path=$XDG_RUNTIME_DIR/bus, else none.
std::optional<std::string> session_bus_address(const char* bus_address, const char* runtime_dir);
std::optional<std::string> session_bus_address_from_environment();

// The wait before the next connection attempt after `failures` failed ones.
std::chrono::milliseconds reconnect_delay(unsigned failures, std::chrono::milliseconds first,
                                          std::chrono::milliseconds last);

// "&", "<" and ">" as entities, for servers that read bodies as markup.
std::string escape_markup(std::string_view text);
// A file: URI of an absolute path, bytes outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& path);

class DbusBackend final : public ToastBackend {
public:
    static constexpr std::size_t k_queued_shows = 256;
    static constexpr std::size_t k_tracked_toasts = 1024;
    // Notify calls in flight at once; more wait in the queue.
    static constexpr std::size_t k_calls_in_flight = 16;

    struct Stats {
        std::size_t queued_shows = 0;
        std::size_t tracked = 0;
        std::size_t notify_in_flight = 0;
        std::uint64_t dropped_shows = 0;
        // The server's capabilities are settled: shows flow.
        bool server_ready = false;
    };

    // Starts the bus thread, which connects in the background.
    static Result<std::shared_ptr<DbusBackend>> start(DbusOptions options);
    // Stops the bus thread and closes the connection; unsent calls are lost
    // (the exit flushes first).
    ~DbusBackend() override;
    DbusBackend(const DbusBackend&) = delete;
    DbusBackend& operator=(const DbusBackend&) = delete;

    void show(Toast toast) override;
    void close(std::vector<std::string> identifiers) override;
    void retain(std::vector<std::string> kept_groups) override;
    void flush(std::chrono::milliseconds limit) override;
    bool available() const override;

    // For tests and diagnostics: a snapshot.
    Stats stats() const;

    struct Shared;
    struct Bus;

private:
    DbusBackend() = default;
    std::shared_ptr<Shared> m_shared;
    runtime::NamedThread m_thread;
};

// What the application installs at set-up, before anything can publish:
//   install(make_dbus_backend({session_bus_address_from_environment(), app name, app identifier}))
// It connects in the background, so the first publication already knows
// whether a server is there. The exit retains nothing, flushes (500 ms) and
// installs null, which stops the bus thread.
Result<std::shared_ptr<ToastBackend>> make_dbus_backend(DbusOptions options);

}  // namespace bc::platform::os::notifications
