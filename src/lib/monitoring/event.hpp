#pragma once

// An error report as the Sentry protocol describes it, and its envelope.
// Plain values; the JSON forms are written in event.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace bc::monitoring {

enum class EventLevel : std::uint8_t { Debug, Info, Warning, Error, Fatal };

// An ordered text map ("tags"); a key is kept once.
struct Tags {
    std::vector<std::pair<std::string, std::string>> entries;

    void set(std::string_view key, std::string_view value);
    // Removes the key; whether it was there.
    bool remove(std::string_view key);
    const std::string* find(std::string_view key) const;
    bool empty() const { return entries.empty(); }
};

struct User {
    std::optional<std::string> id;
    std::optional<std::string> email;
    std::optional<std::string> username;
    std::optional<std::string> ip_address;

    friend bool operator==(const User&, const User&) = default;
};

struct Mechanism {
    std::string type;  // "log", "panic"
    bool handled = true;
};

struct Frame {
    std::string instruction_addr;  // "0x..."
    std::optional<std::string> function;
    std::optional<std::string> package;
};

struct Stacktrace {
    // Outermost caller first, as the protocol wants.
    std::vector<Frame> frames;
};

struct ExceptionValue {
    std::string type;
    std::string value;
    std::optional<std::string> module;
    Mechanism mechanism;
    std::optional<Stacktrace> stacktrace;
};

struct Breadcrumb {
    std::optional<std::string> timestamp;
    std::optional<std::string> category;
    std::optional<std::string> message;
};

struct Event {
    std::string event_id;   // 32 lower-case hexadecimal digits
    std::string timestamp;  // RFC 3339, UTC
    EventLevel level = EventLevel::Error;
    std::string platform = "native";
    std::optional<std::string> logger;
    std::optional<std::string> message;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::optional<std::string> server_name;
    Tags tags;
    std::optional<User> user;
    std::vector<ExceptionValue> exceptions;
    std::vector<Breadcrumb> breadcrumbs;
    // A JSON object of extra values.
    Json extra = Json::object();
    // A JSON object of contexts ("os", "device", ...).
    Json contexts = Json::object();
};

// "debug", "info", "warning", "error", "fatal".
std::string_view level_name(EventLevel level);

// The event's JSON form (empty parts left out).
Json event_json(const Event& event);

// An envelope with one event item:
//   {"event_id":..,"dsn":..,"sent_at":..}\n{"type":"event","length":N}\n<event>\n
std::string event_envelope(const Event& event, std::string_view dsn, std::string_view sent_at);

// A fresh event id (random, 32 hexadecimal digits).
std::string new_event_id();
// The current time, RFC 3339 with milliseconds: "2026-12-15T21:12:03.042Z".
std::string rfc3339_now();

}  // namespace bc::monitoring
