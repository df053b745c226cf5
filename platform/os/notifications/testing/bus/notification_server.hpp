#pragma once

// For tests: a notification server of our own on a test bus. It owns
// org.freedesktop.Notifications, answers Notify (ids from 1, a replaced id
// kept), CloseNotification (then NotificationClosed with reason 3),
// GetCapabilities (the test's list) and GetServerInformation, and records
// every call. On order it holds the replies of a method, answers a method
// with an error, emits NotificationClosed, or drops its connection.
//
// Threads: a thread of its own owns the connection; the orders below may be
// called from any thread and return once the server thread has taken them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::os::notifications::testing {

struct ServerCall {
    std::string member;
    // Notify's arguments.
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // the string-valued ones
    std::int32_t expire_timeout = 0;
    // Notify: the id it answers (or will, when held); CloseNotification: the id.
    std::uint32_t id = 0;
};

class NotificationServer {
public:
    static Result<std::unique_ptr<NotificationServer>> start(const std::string& bus_address,
                                                             std::vector<std::string> capabilities);
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;
    ~NotificationServer();

    // While on, calls of `member` are recorded but not answered; off answers
    // the held ones.
    void hold(const std::string& member, bool on);
    // Answers every call of `member` with this error; an empty name stops it.
    void answer_error(const std::string& member, const std::string& error_name, const std::string& message);
    void emit_closed(std::uint32_t id, std::uint32_t reason);
    // Closes the connection without answering what is held: the name goes.
    void drop_connection();

    // The connection's unique name (":1.N").
    const std::string& unique_name() const;

    std::vector<ServerCall> calls() const;
    std::vector<ServerCall> calls_of(const std::string& member) const;
    // Ids shown and not closed since.
    std::set<std::uint32_t> open() const;
    std::size_t held() const;
    // Waits (at most `limit`) until `done` holds for the calls.
    bool wait_for(const std::function<bool(const std::vector<ServerCall>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until `count` calls of `member` have arrived.
    bool wait_for_calls(const std::string& member, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Notify calls answered so far (for the benchmark).
    std::uint64_t answered_notifies() const;
    bool wait_answered_notifies(std::uint64_t count, std::chrono::milliseconds limit) const;

private:
    struct State;
    NotificationServer() = default;
    std::shared_ptr<State> m_state;
    std::string m_unique_name;
};

}  // namespace bc::platform::os::notifications::testing
