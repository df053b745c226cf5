#include "lib/monitoring/event.hpp"

#include <array>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "context/identity.hpp"
#include "util/json_record.hpp"
#include "util/rfc3339.hpp"

namespace bc::monitoring {

// ---- wire records -----------------------------------------------------------

Json write_json(const Tags& tags) {
    Json out = Json::object();
    for (const auto& [key, value] : tags.entries) out[key] = value;
    return out;
}

constexpr auto json_enum(json::Tag<EventLevel>) {
    return json::enumeration<EventLevel>("EventLevel", {{EventLevel::Debug, "debug"},
                                                        {EventLevel::Info, "info"},
                                                        {EventLevel::Warning, "warning"},
                                                        {EventLevel::Error, "error"},
                                                        {EventLevel::Fatal, "fatal"}});
}

constexpr auto json_record(json::Tag<User>) {
    using namespace bc::json;
    return record<User>("User", Unknown::Ignore, field("id", &User::id).omit_if_absent(),
                        field("email", &User::email).omit_if_absent(),
                        field("username", &User::username).omit_if_absent(),
                        field("ip_address", &User::ip_address).omit_if_absent());
}

constexpr auto json_record(json::Tag<Mechanism>) {
    using namespace bc::json;
    return record<Mechanism>("Mechanism", Unknown::Ignore, field("type", &Mechanism::type),
                             field("handled", &Mechanism::handled));
}

constexpr auto json_record(json::Tag<Frame>) {
    using namespace bc::json;
    return record<Frame>("Frame", Unknown::Ignore, field("instruction_addr", &Frame::instruction_addr),
                         field("function", &Frame::function).omit_if_absent(),
                         field("package", &Frame::package).omit_if_absent());
}

constexpr auto json_record(json::Tag<Stacktrace>) {
    using namespace bc::json;
    return record<Stacktrace>("Stacktrace", Unknown::Ignore, field("frames", &Stacktrace::frames));
}

constexpr auto json_record(json::Tag<ExceptionValue>) {
    using namespace bc::json;
    return record<ExceptionValue>("ExceptionValue", Unknown::Ignore, field("type", &ExceptionValue::type),
                                  field("value", &ExceptionValue::value),
                                  field("module", &ExceptionValue::module).omit_if_absent(),
                                  field("mechanism", &ExceptionValue::mechanism),
                                  field("stacktrace", &ExceptionValue::stacktrace).omit_if_absent());
}

constexpr auto json_record(json::Tag<Breadcrumb>) {
    using namespace bc::json;
    return record<Breadcrumb>("Breadcrumb", Unknown::Ignore,
                              field("timestamp", &Breadcrumb::timestamp).omit_if_absent(),
                              field("category", &Breadcrumb::category).omit_if_absent(),
                              field("message", &Breadcrumb::message).omit_if_absent());
}

namespace {

struct EventLogEntry {
    std::string formatted;
};

struct EventExceptions {
    std::vector<ExceptionValue> values;
};

struct EventBreadcrumbs {
    std::vector<Breadcrumb> values;
};

struct EventSdk {
    std::string name;
    std::string version;
};

// The event as sent: protocol keys, empty parts left out.
struct EventWire {
    std::string event_id;
    std::string timestamp;
    EventLevel level;
    std::string platform;
    std::optional<std::string> logger;
    std::optional<EventLogEntry> message;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::optional<std::string> server_name;
    std::optional<Tags> tags;
    std::optional<User> user;
    std::optional<EventExceptions> exception;
    std::optional<EventBreadcrumbs> breadcrumbs;
    std::optional<Json> extra;
    std::optional<Json> contexts;
    EventSdk sdk;
};

struct EnvelopeHeader {
    std::string event_id;
    std::string dsn;
    std::string sent_at;
};

struct EnvelopeItemHeader {
    std::string type;
    std::uint64_t length;
};

constexpr auto json_record(json::Tag<EventLogEntry>) {
    using namespace bc::json;
    return record<EventLogEntry>("LogEntry", Unknown::Ignore, field("formatted", &EventLogEntry::formatted));
}

constexpr auto json_record(json::Tag<EventExceptions>) {
    using namespace bc::json;
    return record<EventExceptions>("Exceptions", Unknown::Ignore, field("values", &EventExceptions::values));
}

constexpr auto json_record(json::Tag<EventBreadcrumbs>) {
    using namespace bc::json;
    return record<EventBreadcrumbs>("Breadcrumbs", Unknown::Ignore, field("values", &EventBreadcrumbs::values));
}

constexpr auto json_record(json::Tag<EventSdk>) {
    using namespace bc::json;
    return record<EventSdk>("Sdk", Unknown::Ignore, field("name", &EventSdk::name),
                            field("version", &EventSdk::version));
}

constexpr auto json_record(json::Tag<EventWire>) {
    using namespace bc::json;
    return record<EventWire>(
        "Event", Unknown::Ignore, field("event_id", &EventWire::event_id), field("timestamp", &EventWire::timestamp),
        field("level", &EventWire::level), field("platform", &EventWire::platform),
        field("logger", &EventWire::logger).omit_if_absent(), field("message", &EventWire::message).omit_if_absent(),
        field("release", &EventWire::release).omit_if_absent(),
        field("environment", &EventWire::environment).omit_if_absent(),
        field("server_name", &EventWire::server_name).omit_if_absent(),
        field("tags", &EventWire::tags).omit_if_absent(), field("user", &EventWire::user).omit_if_absent(),
        field("exception", &EventWire::exception).omit_if_absent(),
        field("breadcrumbs", &EventWire::breadcrumbs).omit_if_absent(),
        field("extra", &EventWire::extra).omit_if_absent(), field("contexts", &EventWire::contexts).omit_if_absent(),
        field("sdk", &EventWire::sdk));
}

constexpr auto json_record(json::Tag<EnvelopeHeader>) {
    using namespace bc::json;
    return record<EnvelopeHeader>("EnvelopeHeader", Unknown::Ignore, field("event_id", &EnvelopeHeader::event_id),
                                  field("dsn", &EnvelopeHeader::dsn), field("sent_at", &EnvelopeHeader::sent_at));
}

constexpr auto json_record(json::Tag<EnvelopeItemHeader>) {
    using namespace bc::json;
    return record<EnvelopeItemHeader>("EnvelopeItemHeader", Unknown::Ignore, field("type", &EnvelopeItemHeader::type),
                                      field("length", &EnvelopeItemHeader::length));
}

bool event_json_is_empty_object(const Json& value) { return value.is_object() && value.empty(); }

}  // namespace

// ---- Tags -------------------------------------------------------------------

void Tags::set(std::string_view key, std::string_view value) {
    for (auto& entry : entries) {
        if (entry.first == key) {
            entry.second = std::string(value);
            return;
        }
    }
    entries.emplace_back(std::string(key), std::string(value));
}

bool Tags::remove(std::string_view key) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == key) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

const std::string* Tags::find(std::string_view key) const {
    for (const auto& entry : entries) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

// ---- forms ------------------------------------------------------------------

std::string_view level_name(EventLevel level) { return json::enum_name(level); }

Json event_json(const Event& event) {
    EventWire wire{
        .event_id = event.event_id,
        .timestamp = event.timestamp,
        .level = event.level,
        .platform = event.platform,
        .logger = event.logger,
        .message = event.message ? std::optional<EventLogEntry>(EventLogEntry{*event.message}) : std::nullopt,
        .release = event.release,
        .environment = event.environment,
        .server_name = event.server_name,
        .tags = event.tags.empty() ? std::nullopt : std::optional<Tags>(event.tags),
        .user = event.user,
        .exception =
            event.exceptions.empty() ? std::nullopt : std::optional<EventExceptions>(EventExceptions{event.exceptions}),
        .breadcrumbs = event.breadcrumbs.empty() ? std::nullopt
                                                 : std::optional<EventBreadcrumbs>(EventBreadcrumbs{event.breadcrumbs}),
        .extra = event_json_is_empty_object(event.extra) || event.extra.is_null() ? std::nullopt
                                                                                  : std::optional<Json>(event.extra),
        .contexts = event_json_is_empty_object(event.contexts) || event.contexts.is_null()
                        ? std::nullopt
                        : std::optional<Json>(event.contexts),
        .sdk = EventSdk{"brindlecourt.native", std::string(context::app_version)},
    };
    return json::write(wire);
}

std::string event_envelope(const Event& event, std::string_view dsn, std::string_view sent_at) {
    const std::string payload = json::dump(event_json(event));
    std::string out = json::dump(json::write(EnvelopeHeader{event.event_id, std::string(dsn), std::string(sent_at)}));
    out += '\n';
    out += json::dump(json::write(EnvelopeItemHeader{"event", payload.size()}));
    out += '\n';
    out += payload;
    out += '\n';
    return out;
}

std::string new_event_id() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    return fmt::format("{:016x}{:016x}", engine(), engine());
}

std::string rfc3339_now() {
    return util::rfc3339::format_millis(
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace bc::monitoring
